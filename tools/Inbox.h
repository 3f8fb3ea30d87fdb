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
  };
  Kind kind = Signal;
  double t = 0;  // seconds since the start of the run
  std::string sensor;
  std::string scannerId;  // SensorEvent plugged only
  int32_t code = 0;       // event code, or signal number
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
  std::vector<unsigned char> pixels;
  std::string text;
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
