// SPDX-License-Identifier: Apache-2.0
// Inbox: the controller's queue of messages from the plug-in's callbacks, the
// writer thread and the signal thread. post() takes the lock for a push only,
// so the plug-in's threads never wait on anything slow; pop() and tryPop()
// are for the main thread.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Pixels copied out of an image callback. Every copy alive counts against one
// budget for the whole tool, so images queued for a writer that falls behind
// cannot grow without bound: a copy that does not fit is not made, and the
// caller reports the image as not kept. Never waits. Any thread.
class Pixels {
 public:
  static constexpr size_t kBudget = size_t{256} << 20;  // bytes

  Pixels() = default;
  ~Pixels() { release(); }
  Pixels(Pixels&& other) noexcept;
  Pixels& operator=(Pixels&& other) noexcept;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  // Copies size bytes if they fit in what is left of the budget (always when
  // no other copy is alive); false, copying nothing, when they do not. May
  // throw std::bad_alloc, holding nothing then.
  bool copy(const unsigned char* pixels, size_t size);
  // Holds other's bytes instead (an image's encoded file, say), counted
  // against the budget in place of the old ones, which are freed. Never
  // fails: a replacement is no new copy.
  void replaceWith(std::vector<unsigned char>&& other) noexcept;
  const unsigned char* data() const { return bytes.data(); }
  size_t size() const { return bytes.size(); }

 private:
  void release() noexcept;
  std::vector<unsigned char> bytes;
};

// What a callback, the writer or the signal thread tells the controller.
struct Message {
  enum Kind {
    SensorEvent,  // plug, unplug or any other code through initialize's
                  // callback
    FingerEvent,  // placed, removed or any other code through startCapture's
    Image,
    ImageDropped,  // text says why
    Saved,         // the writer saved file text
    SaveFailed,    // text: the writer's error
    PageFailed,    // text: the writer's error
    Signal,
    Control,  // the live page: code 1 restarts the sensor's capture, 0 stops
  };
  Kind kind = Signal;
  double t = 0;  // seconds since the start of the run
  std::chrono::system_clock::time_point captured{};  // Image: date and time
  std::string sensor;
  std::string scannerId;  // SensorEvent plugged only
  int32_t code = 0;       // event code, or signal number
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
  Pixels pixels;
  std::string text;
  std::string file;      // Saved, SaveFailed: the file
  bool notKept = false;  // ImageDropped: the copy did not fit in the budget
};

class Inbox {
 public:
  void post(Message&& m);
  // Waits for a message until the deadline (none: no limit); false on timeout.
  bool pop(Message& m, std::optional<Clock::time_point> until);
  // Takes a message if one is queued; never waits.
  bool tryPop(Message& m);

 private:
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Message> queue;  // guarded by lock
};
