// SPDX-License-Identifier: Apache-2.0
// PluginFuzz: libFuzzer target. An input scripts the scanners (how many,
// image sizes, tapping), the SDK's answers (failing entry points, buffer
// sizes of 0, negative or overflowing, entry delays, detach mid-capture) and
// a sequence of host calls, run against the capture manager with the
// simulator reset per input. Each input stays short: only the monitor's
// first pass after each initialize is used, never its 5 s wait.
//
// Traps (a crash for libFuzzer) on: a result outside an operation's table,
// a callback after finalize returned, FINGER_PLACED / FINGER_REMOVED out of
// turn, an image whose bytes differ from what the simulator served.
// Sanitizer reports and hangs (-timeout) count as crashes too.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/KvCaptureSuprema.h"
#include "simulator/ufsim.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
  bool more() const { return p < end; }
  uint8_t byte() { return p < end ? *p++ : 0; }
  int16_t i16() { return static_cast<int16_t>(byte() | byte() << 8); }

 private:
  const uint8_t* p;
  const uint8_t* end;
};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "PluginFuzz: %s\n", what);
    __builtin_trap();
  }
}

KvCaptureSuprema* manager = nullptr;
std::atomic<bool> live{false};  // between initialize and finalize's return
std::atomic<int> plugged{0};
std::atomic<int> callbackAction{0};  // what callbacks do when called
std::mutex stateLock;
std::map<const void*, int> lastFinger;  // per sensor: last finger event
std::map<std::string, uint32_t> handleOf;

bool in(int32_t r, std::initializer_list<int32_t> table) {
  for (int32_t t : table)
    if (r == t) return true;
  return false;
}

void callBack(const char* sensor) {
  switch (callbackAction.load()) {
    case 1:
      check(manager->finalize() == ERR_WRONG_THREAD, "finalize in a callback");
      check(manager->initialize(nullptr) == ERR_ALREADY_INITIALIZED,
            "initialize in a callback");
      break;
    case 2:
      check(in(manager->stopCapture(sensor),
               {ERR_WRONG_THREAD, ERR_NOT_CAPTURING, ERR_UNKNOWN_SENSOR, 0}),
            "own stop in a callback");
      break;
    case 3: {
      const char* id = nullptr;
      check(in(manager->getScannerId(sensor, &id), {0, ERR_UNKNOWN_SENSOR}),
            "getScannerId in a callback");
      break;
    }
    default:
      break;
  }
}

void onFinger(const char* sensor, int32_t event) {
  check(live, "finger event after finalize");
  {
    std::lock_guard<std::mutex> lock(stateLock);
    int& last = lastFinger[sensor];
    if (event == EVENT_FINGER_PLACED)
      check(last != EVENT_FINGER_PLACED, "PLACED twice");
    else
      check(event == EVENT_FINGER_REMOVED && last == EVENT_FINGER_PLACED,
            "REMOVED without PLACED");
    last = event;
  }
  callBack(sensor);
}

void onImage(const char* sensor, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xr, int32_t yr) {
  check(live, "image after finalize");
  check(width > 0 && height > 0 && pixels && xr == yr, "image arguments");
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    // (No order check against finger events here: a start may pass a null
    // event callback; the stress test checks that order.)
    auto it = handleOf.find(sensor);
    if (it != handleOf.end()) handle = it->second;
  }
  if (handle) {
    std::vector<unsigned char> served(static_cast<size_t>(width) * height);
    int w = 0, h = 0;
    if (ufsim_last_image(handle, served.data(), static_cast<int>(served.size()),
                         &w, &h) == UFSIM_OK)
      check(w == width && h == height &&
                memcmp(served.data(), pixels, served.size()) == 0,
            "image bytes differ from what was served");
  }
  callBack(sensor);
}

void onHostEvent(const char* sensor, int32_t event) {
  check(live, "sensor event after finalize");
  check(event == EVENT_SENSOR_PLUGGED || event == EVENT_SENSOR_UNPLUGGED,
        "host event code");
  if (event == EVENT_SENSOR_PLUGGED) ++plugged;
  callBack(sensor);
}

struct Scanner {
  uint32_t handle;
  std::string name;
  bool attached;
};

void initialize(const std::vector<Scanner>& scanners) {
  plugged = 0;
  live = true;
  const int32_t r = manager->initialize(onHostEvent);
  check(in(r, {0, ERR_START_FAILED, ERR_ALREADY_INITIALIZED}),
        "initialize result");
  if (r == ERR_START_FAILED) {
    live = false;
    return;
  }
  // The first pass comes at once; wait for it briefly, never for the next.
  int expected = 0;
  for (const Scanner& s : scanners) expected += s.attached;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (plugged < expected && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void finalize() {
  const int32_t r = manager->finalize();
  check(in(r, {0, ERR_NOT_INITIALIZED}), "finalize result");
  live = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ufsim_reset();
  {
    std::lock_guard<std::mutex> lock(stateLock);
    lastFinger.clear();
    handleOf.clear();
  }
  callbackAction = 0;

  std::vector<Scanner> scanners;
  const int count = in.byte() % 5;
  for (int i = 0; i < count; ++i) {
    char id[16];
    snprintf(id, sizeof id, "FUZZ%02d", i);
    uint32_t handle = 0;
    if (ufsim_attach(id, &handle) != UFSIM_OK) continue;
    ufsim_set_timing(handle, 0, 0);
    ufsim_set_image_size(handle, 8 + in.byte() % 57, 8 + in.byte() % 57);
    const uint8_t mode = in.byte();
    if (mode & 1) ufsim_set_tapping(handle, 0, mode >> 5);
    scanners.push_back({handle, std::string("Supr") + id, true});
    std::lock_guard<std::mutex> lock(stateLock);
    handleOf[scanners.back().name] = handle;
  }
  auto sensor = [&](uint8_t b) -> std::string {
    if (scanners.empty() || b >= 0xf0) return "SuprNOSUCH";
    return scanners[b % scanners.size()].name;
  };

  manager = new KvCaptureSuprema;
  initialize(scanners);
  int steps = 0;
  while (in.more() && steps++ < 64) {
    const uint8_t op = in.byte() % 13;
    switch (op) {
      case 0: {
        const std::string name = sensor(in.byte());
        const uint8_t which = in.byte();
        check(::in(manager->startCapture(name.c_str(),
                                         which & 1 ? onFinger : nullptr,
                                         which & 2 ? onImage : nullptr, which),
                   {0, ERR_UNKNOWN_SENSOR, ERR_ALREADY_CAPTURING,
                    ERR_START_FAILED}),
              "startCapture result");
        break;
      }
      case 1:
        check(::in(manager->stopCapture(sensor(in.byte()).c_str()),
                   {0, ERR_UNKNOWN_SENSOR, ERR_NOT_CAPTURING}),
              "stopCapture result");
        break;
      case 2: {
        const char* id = nullptr;
        check(::in(manager->getScannerId(sensor(in.byte()).c_str(), &id),
                   {0, ERR_UNKNOWN_SENSOR}),
              "getScannerId result");
        break;
      }
      case 3:
        check(::in(manager->reserved9(sensor(in.byte()).c_str(), in.i16()),
                   {ERR_NOT_SUPPORTED, ERR_UNKNOWN_SENSOR}),
              "reserved result");
        break;
      case 4:
        if (!scanners.empty()) {
          Scanner& s = scanners[in.byte() % scanners.size()];
          const int w = 1 + in.byte() % 64, h = 1 + in.byte() % 64;
          std::vector<unsigned char> px(static_cast<size_t>(w) * h, in.byte());
          ufsim_place_image(s.handle, w, h, px.data());
        }
        break;
      case 5:
        if (!scanners.empty())
          ufsim_lift_finger(scanners[in.byte() % scanners.size()].handle);
        break;
      case 6:
        if (!scanners.empty()) {
          Scanner& s = scanners[in.byte() % scanners.size()];
          if (s.attached) ufsim_detach(s.handle);
          s.attached = false;
        }
        break;
      case 7: {
        auto entry = static_cast<ufsim_entry>(in.byte() % UFSIM_ENTRY_COUNT);
        ufsim_fail(entry, -1 - in.byte(), 1 + in.byte() % 4);
        break;
      }
      case 8: {
        // Sizes a capture must not use (a valid size would fill the buffer
        // with the simulator's overlap rule, which the byte check does not
        // model): a side <= 0, or a product beyond INT32_MAX.
        const int16_t a = in.i16();
        const uint8_t kind = in.byte() % 3;
        const int w = kind == 0 ? -(a & 0x7fff) : kind == 1 ? a : 0x7fffffff;
        const int h = kind == 0   ? a
                      : kind == 1 ? -(a & 0x7fff)
                                  : 2 + (a & 0xff);
        ufsim_set_buffer_info(w, h, 500, 1 + in.byte() % 3);
        break;
      }
      case 9:
        ufsim_set_entry_delay(
            static_cast<ufsim_entry>(in.byte() % UFSIM_ENTRY_COUNT),
            in.byte() % 3);
        break;
      case 10:
        std::this_thread::sleep_for(std::chrono::microseconds(in.byte() * 20));
        break;
      case 11:
        finalize();
        initialize(scanners);
        break;
      default:
        callbackAction = in.byte() % 4;
        break;
    }
  }
  finalize();
  delete manager;
  manager = nullptr;
  ufsim_reset();
  return 0;
}
