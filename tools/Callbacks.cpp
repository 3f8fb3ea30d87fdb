// SPDX-License-Identifier: Apache-2.0
// Callbacks: copy, post, return.
#include "tools/Callbacks.h"

#include <cstddef>
#include <utility>

namespace {

// The largest image the tool copies out of a callback (bytes); anything
// larger is reported as dropped instead of risking the allocation there.
constexpr size_t kMaxImageBytes = size_t{256} << 20;

}  // namespace

Inbox g_inbox;
Clock::time_point g_start;
std::atomic<KvCaptureBase*> g_plugin{nullptr};
std::atomic<unsigned> g_lostMessages{0};

double secondsSinceStart() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// Queuing can throw when the deque has to grow, and noexcept would turn an escaping exception into
// termination, so it ends here as a count that the summary reports.
void postFromCallback(Message&& m) noexcept {
  try {
    g_inbox.post(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

// The outer try covers the string copies made before posting, which can also run out of memory. A
// failure while posting is counted in postFromCallback and does not reach this catch, so one event
// is not counted twice.
void onSensorEvent(const char* sensorName, int32_t event) noexcept {
  try {
    Message m;
    m.kind = Message::SensorEvent;
    m.t = secondsSinceStart();
    m.sensor = sensorName ? sensorName : "";
    m.code = event;
    // Loaded once, so the null test and the call below use the same pointer.
    KvCaptureBase* plugin = g_plugin.load();
    if (event == EVENT_SENSOR_PLUGGED && plugin && sensorName) {
      const char* id = nullptr;
      // If the lookup fails, scannerId stays empty and the plug event is still posted.
      if (plugin->getScannerId(sensorName, &id) == 0 && id) m.scannerId = id;
    }
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

void onFingerEvent(const char* sensorName, int32_t event) noexcept {
  try {
    Message m;
    m.kind = Message::FingerEvent;
    m.t = secondsSinceStart();
    m.sensor = sensorName ? sensorName : "";
    m.code = event;
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

void onImage(const char* sensorName, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xResolution,
             int32_t yResolution) noexcept {
  try {
    Message m;
    m.kind = Message::Image;
    m.t = secondsSinceStart();
    m.captured = std::chrono::system_clock::now();
    m.sensor = sensorName ? sensorName : "";
    m.width = width;
    m.height = height;
    m.xDpi = xResolution;
    m.yDpi = yResolution;
    // This test must come first: a negative size cast to uint64_t below would become a huge
    // number.
    if (width <= 0 || height <= 0 || !pixels) {
      m.kind = Message::ImageDropped;
      m.text = pixels ? "image has no pixels" : "image without a pixel buffer";
    } else if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) >
               kMaxImageBytes) {
      // The product is taken in 64 bits, as two int32_t sizes can overflow 32. 16384 x 16384 is
      // exactly 268435456 bytes and passes; one more row is dropped.
      m.kind = Message::ImageDropped;
      m.text = "image too large to copy";
    } else {
      const size_t bytes = static_cast<size_t>(width) * height;
      // One byte per pixel. A false return means the budget is full and still posts a message; a
      // failed allocation throws instead and is counted as lost.
      if (!m.pixels.copy(pixels, bytes)) {
        m.kind = Message::ImageDropped;
        m.notKept = true;
        m.text =
            "not kept: the images waiting to be saved fill the memory set "
            "aside for them";
      }
    }
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}
