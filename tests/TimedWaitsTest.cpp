// SPDX-License-Identifier: Apache-2.0
// The plug-in's timed waits, counted or stretched rather than timed. The
// binary links the plug-in's code (kv_core) with
// -Wl,--wrap=pthread_cond_timedwait, so every timed wait of that code comes
// through the wrapper below (the simulator, a library of its own, is not
// wrapped). A wake-up still ends a wait at once, as before.
//   MonitorStepsTest: each wait is cut to at most 1 ms, and each that runs
//     out is counted against the pass it follows (the scanner counts the
//     SDK has been asked for). A pass comes after 50 steps of 100 ms, each
//     ending in one wait that runs out: exactly 50 between two passes,
//     however busy the machine.
//   DyingWakeTest: the waits of one thread last 30 s, so a wake-up that
//     never comes shows as a wait far beyond the test's bound.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "plugin/KvCaptureSuprema.h"
#include "simulator/ufsim.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> quick{false};
// Every timed wait of this thread lasts 30 s unless woken (0: none).
std::atomic<pthread_t> slowThread{0};
std::mutex countsLock;
// Per thread: the scanner counts asked for so far, and how many timed waits
// ran out while that was the number.
std::map<pthread_t, std::map<long, int>> ranOut;

}  // namespace

extern "C" {
int __real_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*,
                                  const timespec*);

int __wrap_pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                  const timespec* deadline) {
  if (slowThread != 0 && pthread_equal(slowThread, pthread_self())) {
    timespec late;
    clock_gettime(CLOCK_MONOTONIC, &late);
    late.tv_sec += 30;
    return __real_pthread_cond_timedwait(cond, mutex, &late);
  }
  if (!quick) return __real_pthread_cond_timedwait(cond, mutex, deadline);
  timespec soon;  // the plug-in's conditions follow the monotonic clock
  clock_gettime(CLOCK_MONOTONIC, &soon);
  soon.tv_nsec += 1000000L;
  if (soon.tv_nsec >= 1000000000L) {
    soon.tv_sec += 1;
    soon.tv_nsec -= 1000000000L;
  }
  const bool sooner =
      deadline->tv_sec < soon.tv_sec ||
      (deadline->tv_sec == soon.tv_sec && deadline->tv_nsec < soon.tv_nsec);
  const int rc =
      __real_pthread_cond_timedwait(cond, mutex, sooner ? deadline : &soon);
  if (rc == ETIMEDOUT) {
    const long passes = ufsim_call_count(UFSIM_GET_SCANNER_NUMBER);
    std::lock_guard<std::mutex> g(countsLock);
    ++ranOut[pthread_self()][passes];
  }
  return rc;
}
}  // extern "C"

namespace {

void onEvent(const char*, int32_t) {}

TEST(MonitorStepsTest, APassFollowsFiftyStepsOfAHundredMilliseconds) {
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  uint32_t scanner = 0;
  ASSERT_EQ(ufsim_attach("SIM-A00001", &scanner), UFSIM_OK);
  auto* plugin = new KvCaptureSuprema();
  quick = true;
  ASSERT_EQ(plugin->initialize(&onEvent), 0);
  // Five passes: about 250 waits of 1 ms; bounded far beyond that.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (ufsim_call_count(UFSIM_GET_SCANNER_NUMBER) < 5 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(plugin->finalize(), 0);
  quick = false;
  delete plugin;
  ASSERT_GE(ufsim_call_count(UFSIM_GET_SCANNER_NUMBER), 5);

  // The monitor is the thread whose waits ran out most (with no capture it
  // is the only one that waits at all).
  std::lock_guard<std::mutex> g(countsLock);
  ASSERT_FALSE(ranOut.empty());
  const auto monitor = std::max_element(
      ranOut.begin(), ranOut.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
      });
  const std::map<long, int>& steps = monitor->second;
  // Every whole interval: from the first pass to the last one but the
  // finalize's (cut short).
  ASSERT_GE(steps.size(), 3u);
  for (auto it = steps.begin(); std::next(it) != steps.end(); ++it)
    EXPECT_EQ(it->second, 50)
        << "between pass " << it->first << " and the next";
}

// A stop waits for a capture thread held in its image callback, in steps
// that this test stretches to 30 s; the callback then destroys the manager.
// The destructor marks the manager dying and wakes the stop, which gives
// up at once instead of at the end of its step.
struct Dying {
  KvCaptureSuprema* plugin = nullptr;
  std::atomic<int> plugged{0};
  std::atomic<bool> inImage{false}, go{false}, deleted{false};
} dying;

void onDyingEvent(const char*, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED) ++dying.plugged;
}

void onDyingImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
                  int32_t) {
  if (dying.inImage.exchange(true)) return;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!dying.go && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  delete dying.plugin;
  dying.deleted = true;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(DyingWakeTest, ADestroyFromACallbackWakesAStopWaitingForThatThread) {
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  uint32_t scanner = 0;
  ASSERT_EQ(ufsim_attach("SIM-A00001", &scanner), UFSIM_OK);
  dying.plugin = new KvCaptureSuprema();
  ASSERT_EQ(dying.plugin->initialize(&onDyingEvent), 0);
  ASSERT_TRUE(within(30s, [] { return dying.plugged > 0; }));
  ASSERT_EQ(
      dying.plugin->startCapture("SuprA00001", &onDyingEvent, &onDyingImage, 0),
      0);
  ASSERT_EQ(ufsim_place_finger(scanner, 0), UFSIM_OK);
  ASSERT_TRUE(within(30s, [] { return dying.inImage.load(); }));

  const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
  std::atomic<bool> stopped{false};
  std::thread host([&] {
    slowThread = pthread_self();
    dying.plugin->stopCapture("SuprA00001");
    stopped = true;
  });
  // Once it has aborted the capture, the stop waits for the held thread.
  const bool waiting = within(
      30s, [&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; });
  dying.go = true;
  // Woken: at once. Left to its step: 30 s.
  const bool woken = within(10s, [&] { return stopped.load(); });
  host.join();  // within the 30 s step in any case
  slowThread = 0;
  EXPECT_TRUE(within(30s, [] { return dying.deleted.load(); }));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(woken) << "the stop waited out its step";
}

}  // namespace
