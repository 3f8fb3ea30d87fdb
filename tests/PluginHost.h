// SPDX-License-Identifier: Apache-2.0
// PluginHost: what the end-to-end tests need to act as a host: the built
// plug-in loaded with dlopen and obtained through getVesksEx, a recorder of
// every callback, and hooks that let a test call back into the plug-in from
// inside a callback. Callbacks carry no context, so the recorder is global.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugin/KvCaptureBase.h"

namespace kvtest {

using namespace std::chrono_literals;

struct Event {
  std::string sensor;
  int32_t code;  // an EVENT_* code, or kImage for an image callback
  std::thread::id thread;
  std::vector<unsigned char> pixels;  // images only
  int32_t width = 0, height = 0, xResolution = 0, yResolution = 0;
};
constexpr int32_t kImage = 0;

// Hooks run inside the callbacks, on the plug-in's threads.
using EventHook = std::function<void(const char* sensor, int32_t event)>;
using ImageHook = std::function<void(const char* sensor)>;

class Recorder {
 public:
  // Never destroyed: a plug-in thread that outlives its manager (destroyed
  // from a callback) may still be leaving a callback at exit.
  static Recorder& instance() {
    static Recorder* recorder = new Recorder;
    return *recorder;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    eventHook = nullptr;
    imageHook = nullptr;
  }
  void setEventHook(EventHook hook) {
    std::lock_guard<std::mutex> lock(mutex);
    eventHook = std::move(hook);
  }
  void setImageHook(ImageHook hook) {
    std::lock_guard<std::mutex> lock(mutex);
    imageHook = std::move(hook);
  }
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  size_t count(const std::string& sensor, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    return countLocked(sensor, code);
  }
  // Waits until `sensor` has had `n` events of `code`; false on timeout.
  bool waitFor(const std::string& sensor, int32_t code, size_t n = 1,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return countLocked(sensor, code) >= n; });
  }

  // An event is recorded once its hook has returned, so a test that waits
  // for the event also sees what the hook did.
  static void onEvent(const char* sensor, int32_t event) {
    Recorder& self = instance();
    Event record{sensor,
                 event,
                 std::this_thread::get_id(),
                 {}};  // the text may go with the hook
    EventHook hook;
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      hook = self.eventHook;
    }
    if (hook) hook(sensor, event);
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      self.events.push_back(std::move(record));
    }
    self.changed.notify_all();
  }
  static void onImage(const char* sensor, int32_t width, int32_t height,
                      const unsigned char* pixels, int32_t xResolution,
                      int32_t yResolution) {
    Recorder& self = instance();
    Event image{sensor, kImage, std::this_thread::get_id(), {}};
    image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
    image.width = width;
    image.height = height;
    image.xResolution = xResolution;
    image.yResolution = yResolution;
    ImageHook hook;
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      self.events.push_back(std::move(image));
      hook = self.imageHook;
    }
    self.changed.notify_all();
    if (hook) hook(sensor);
  }

 private:
  size_t countLocked(const std::string& sensor, int32_t code) {
    size_t n = 0;
    for (const Event& e : events)
      if (e.code == code && (sensor.empty() || e.sensor == sensor)) ++n;
    return n;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  EventHook eventHook;
  ImageHook imageHook;
};

// The built plug-in, loaded as a host loads it.
class PluginLibrary {
 public:
  explicit PluginLibrary(const char* path = KV_PLUGIN_PATH)
      : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    getVesks =
        reinterpret_cast<KvCaptureBase** (*)(void)>(dlsym(handle, "getVesks"));
    getVesksEx = reinterpret_cast<KvCaptureBase** (*)(int32_t, int32_t)>(
        dlsym(handle, "getVesksEx"));
  }
  ~PluginLibrary() {
    if (handle) dlclose(handle);
  }
  KvCaptureBase* create() {
    KvCaptureBase** list = getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND);
    return list ? list[0] : nullptr;
  }
  void* handle;
  KvCaptureBase** (*getVesks)(void) = nullptr;
  KvCaptureBase** (*getVesksEx)(int32_t, int32_t) = nullptr;
};

// A gate a callback can be held at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return opened; });
  }
  void arrive() {
    std::lock_guard<std::mutex> lock(mutex);
    ++arrived;
    changed.notify_all();
  }
  bool waitArrived(int n = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return arrived >= n; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  int arrived = 0;
};

// Polls `condition` until it holds or `timeout` passes; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `body` on a host thread that nobody joins, created detached. Never
// std::thread(...).detach() in these tests: the Windows build's thread
// library (winpthreads) recycles the record of a thread detached after it
// has ended while that thread's exit callback still uses it, and the
// callback then ends the next thread created, before its body has run
// (DetachedThreadTest shows it). A thread created detached gives up its
// record itself before its exit callbacks run.
inline void startDetached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<std::function<void()>> run(
            static_cast<std::function<void()>*>(argument));
        (*run)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_create");
  owned.release();  // the thread's now
}

// Runs `call` on a host thread of its own and waits for it at most
// `timeout`; a call still running then is a deadlock, reported by the
// caller, and its thread is left to itself so the test can fail.
template <typename Result>
bool callWithin(std::function<Result()> call, Result* result,
                std::chrono::milliseconds timeout = 10s) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Result value{};
  };
  auto shared = std::make_shared<Shared>();
  startDetached([shared, call] {
    Result value = call();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->value = value;
    shared->finished = true;
    shared->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->finished; }))
    return false;
  *result = shared->value;
  return true;
}

}  // namespace kvtest
