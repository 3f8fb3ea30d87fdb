// SPDX-License-Identifier: Apache-2.0
// StressTest: the built plug-in, loaded as a host loads it, under load and
// SDK faults for a bounded time (KV_STRESS_SECONDS, default 60; KV_STRESS_SEED
// to replay a seed).
//
// Host threads call the per-sensor operations on random sensors all the time,
// across cycles. A chaos thread attaches, detaches, places and lifts at
// random and injects SDK faults (failing entry points, unusable buffer sizes,
// entry delays). Callbacks call back in: stop another sensor, start one, read
// IDs, stop their own sensor and finalize (both must answer
// ERR_WRONG_THREAD), initialize (ERR_ALREADY_INITIALIZED). The main thread runs
// cycles of initialize ... finalize; most are short (the monitor's first pass
// comes at once), some last past a monitor period so plug and unplug are seen
// mid-cycle.
//
// Checked throughout: a watchdog bound on every host call and callback (a
// deadlock aborts with the stuck operation named), no callback once finalize
// has returned, PLACED / image / REMOVED in order per sensor, results inside
// each operation's table, and image bytes equal to what the simulator served.
// Every scanner ID is new, so a sensor name stands for one sensor.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// --- settings ---

int envInt(const char* name, int fallback) {
  const char* text = getenv(name);
  return text && *text ? atoi(text) : fallback;
}

// Bound on any single host call or callback. Generous: sanitizer builds on a
// loaded 2-core machine are slow, and a stop may wait for a 5 s monitor pass
// (the monitor's removal of a sensor holds it) plus a callback.
const std::chrono::seconds kWatchdog{envInt("KV_STRESS_WATCHDOG", 60)};
constexpr int kHostThreads = 3;
constexpr int kMaxScanners = 6;
constexpr int kPatternWidth = 40;
constexpr int kPatternHeight = 30;

// --- failures found on plug-in threads, reported by the main thread ---

std::mutex failureLock;
std::vector<std::string> failures;

void fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(failureLock);
  if (failures.size() < 50) failures.push_back(what);
}

bool inTable(int32_t result, std::initializer_list<int32_t> table) {
  return std::find(table.begin(), table.end(), result) != table.end();
}

void checkResult(const char* op, int32_t result,
                 std::initializer_list<int32_t> table) {
  if (!inTable(result, table))
    fail(std::string(op) + " answered " + std::to_string(result) +
         ", outside its table");
}

// --- watchdog: every host call and callback is registered while it runs ---

struct Slot {
  std::atomic<const char*> op{nullptr};
  std::atomic<int64_t> since{0};
};
constexpr int kSlots = 256;
Slot slots[kSlots];

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

class Watched {
 public:
  explicit Watched(const char* op) {
    for (int i = 0; i < kSlots; ++i) {
      const char* expected = nullptr;
      if (slots[i].op.compare_exchange_strong(expected, op)) {
        slots[i].since = nowMs();
        slot = &slots[i];
        return;
      }
    }
  }
  ~Watched() {
    if (slot) slot->op = nullptr;
  }

 private:
  Slot* slot = nullptr;
};

std::atomic<bool> watchdogStop{false};

void watchdog() {
  while (!watchdogStop) {
    std::this_thread::sleep_for(200ms);
    const int64_t now = nowMs();
    for (Slot& s : slots) {
      const char* op = s.op.load();
      if (op && now - s.since.load() > kWatchdog.count() * 1000) {
        fprintf(stderr,
                "StressTest: DEADLOCK: %s has not returned for over %lld s\n",
                op, static_cast<long long>(kWatchdog.count()));
        fflush(stderr);
        // KV_STRESS_HOLD=1 keeps the process for a debugger instead.
        while (envInt("KV_STRESS_HOLD", 0)) sleep(60);
        // Every thread's stack, when gdb is at hand and may attach.
        if (access("/usr/bin/gdb", X_OK) == 0) {
          char command[160];
          snprintf(
              command, sizeof command,
              "gdb -p %d -batch -ex 'thread apply all bt' 1>&2 2>/dev/null",
              static_cast<int>(getpid()));
          if (system(command) != 0) fprintf(stderr, "(no stacks)\n");
        }
        _exit(3);  // a hang must fail, and fail fast
      }
    }
  }
}

// --- the simulated scanners ---

struct Scanner {
  uint32_t handle;
  std::string id;
  std::string name;  // sensor name the plug-in gives it
  bool tapping;
};

std::mutex scannerLock;
std::vector<Scanner> scanners;            // attached now
std::map<std::string, uint32_t> handles;  // every name ever, to its handle
int nextId = 0;

std::string sensorNameOf(const std::string& id) {
  return "Supr" + id.substr(id.size() > 6 ? id.size() - 6 : 0);
}

// A placement image that carries its own check: the first four bytes hold a
// serial, every further byte follows from it.
std::vector<unsigned char> patternImage(uint32_t serial) {
  std::vector<unsigned char> pixels(kPatternWidth * kPatternHeight);
  memcpy(pixels.data(), &serial, sizeof serial);
  uint32_t x = serial * 2654435761u + 1;
  for (size_t i = sizeof serial; i < pixels.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    pixels[i] = static_cast<unsigned char>(x >> 24);
  }
  return pixels;
}

bool isPattern(const unsigned char* pixels, int width, int height) {
  if (width != kPatternWidth || height != kPatternHeight) return false;
  uint32_t serial;
  memcpy(&serial, pixels, sizeof serial);
  const auto expected = patternImage(serial);
  return memcmp(expected.data(), pixels, expected.size()) == 0;
}

// --- the host's view of the plug-in ---

KvCaptureBase* plugin = nullptr;  // the one manager of the run
// Odd while a cycle runs (from just before initialize until finalize has
// returned), even outside: a callback must never see it even.
std::atomic<long> phase{0};
bool finalizedNow() { return phase.load() % 2 == 0; }
std::atomic<long> images{0}, placedEvents{0}, plugEvents{0}, unplugEvents{0};
std::atomic<long> wrongThreadChecks{0};

enum class Last { kNone, kPlaced, kImage, kRemoved };
std::mutex stateLock;
// Keyed by the name pointer a sensor passes: its own name field, unique
// among live sensors even when two names are equal (an unreadable ID gives
// "Supr"). A sensor always ends on REMOVED, so a reused address starts clean.
std::map<const void*, Last> fingerState;  // guarded by stateLock
std::vector<std::string> listed;          // names the host heard plugged

std::string randomListed(std::mt19937& rng) {
  std::lock_guard<std::mutex> lock(stateLock);
  if (listed.empty() || rng() % 8 == 0) return "SuprNOSUCH";
  return listed[rng() % listed.size()];
}

thread_local std::mt19937 callbackRng{std::random_device{}()};

void onHostEvent(const char* sensor, int32_t event);
void onFinger(const char* sensor, int32_t event);
void onImage(const char* sensor, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xResolution,
             int32_t yResolution);

void callBackIn(const char* own) {
  std::mt19937& rng = callbackRng;
  switch (rng() % 8) {
    case 0: {  // stop another sensor: works, or refuses a cycle of waits
      const std::string other = randomListed(rng);
      Watched w("stopCapture from a callback");
      checkResult("stopCapture in callback", plugin->stopCapture(other.c_str()),
                  {0, ERR_UNKNOWN_SENSOR, ERR_NOT_CAPTURING, ERR_WRONG_THREAD});
      break;
    }
    case 1: {
      const std::string other = randomListed(rng);
      Watched w("startCapture from a callback");
      checkResult(
          "startCapture in callback",
          plugin->startCapture(other.c_str(), onFinger, onImage, 7),
          {0, ERR_UNKNOWN_SENSOR, ERR_ALREADY_CAPTURING, ERR_START_FAILED});
      break;
    }
    case 2: {
      const char* id = nullptr;
      Watched w("getScannerId from a callback");
      const int32_t result = plugin->getScannerId(own, &id);
      checkResult("getScannerId in callback", result, {0, ERR_UNKNOWN_SENSOR});
      if (result == 0 && strcmp(own, "Supr") != 0 &&
          (!id || sensorNameOf(id) != own))
        fail(std::string("getScannerId of ") + own + " gave a foreign ID");
      break;
    }
    case 3: {
      Watched w("finalize from a callback");
      const int32_t result = plugin->finalize();
      if (result != ERR_WRONG_THREAD)
        fail("finalize in a callback answered " + std::to_string(result));
      ++wrongThreadChecks;
      // Also while the main thread finalizes: nothing new may start.
      Watched w2("initialize from a callback");
      const int32_t again = plugin->initialize(onHostEvent);
      if (again != ERR_ALREADY_INITIALIZED)
        fail("initialize in a callback answered " + std::to_string(again));
      break;
    }
    case 4: {
      Watched w("reserved14 from a callback");
      checkResult("reserved14 in callback", plugin->reserved14(own, 3),
                  {ERR_NOT_SUPPORTED, ERR_UNKNOWN_SENSOR});
      break;
    }
    default:
      break;
  }
}

void onFinger(const char* sensor, int32_t event) {
  Watched w(event == EVENT_FINGER_PLACED ? "FINGER_PLACED callback"
                                         : "FINGER_REMOVED callback");
  if (finalizedNow())
    fail(std::string("finger event after finalize for ") + sensor);
  {
    std::lock_guard<std::mutex> lock(stateLock);
    Last& last = fingerState[sensor];
    if (event == EVENT_FINGER_PLACED) {
      if (last == Last::kPlaced || last == Last::kImage)
        fail(std::string("two FINGER_PLACED without REMOVED for ") + sensor);
      last = Last::kPlaced;
      ++placedEvents;
    } else if (event == EVENT_FINGER_REMOVED) {
      if (last != Last::kPlaced && last != Last::kImage)
        fail(std::string("FINGER_REMOVED without FINGER_PLACED for ") + sensor);
      last = Last::kRemoved;
    } else {
      fail("finger callback got event " + std::to_string(event));
    }
  }
  if (event == EVENT_FINGER_REMOVED) {
    // Our own capture thread: both must refuse.
    if (callbackRng() % 4 == 0) {
      Watched w2("stopCapture of the own sensor from its callback");
      // Refused; or already stopped by another thread; or unlisted by the
      // monitor. "Supr" (an unreadable ID) may name another sensor.
      const int32_t result = plugin->stopCapture(sensor);
      if (strcmp(sensor, "Supr") != 0 &&
          !inTable(result,
                   {ERR_WRONG_THREAD, ERR_NOT_CAPTURING, ERR_UNKNOWN_SENSOR}))
        fail(std::string("own stopCapture in a callback answered ") +
             std::to_string(result));
      ++wrongThreadChecks;
    }
  }
  callBackIn(sensor);
}

void onImage(const char* sensor, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xResolution,
             int32_t yResolution) {
  Watched w("image callback");
  if (finalizedNow()) fail(std::string("image after finalize for ") + sensor);
  ++images;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    Last& last = fingerState[sensor];
    if (last != Last::kPlaced)
      fail(std::string("image not right after FINGER_PLACED for ") + sensor);
    last = Last::kImage;
  }
  if (width <= 0 || height <= 0 || !pixels || xResolution != yResolution) {
    fail(std::string("bad image arguments for ") + sensor);
    return;
  }
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(scannerLock);
    auto it = handles.find(sensor);
    if (it == handles.end()) {
      // An unreadable ID names the sensor "Supr"; its bytes cannot be
      // matched to a scanner, the pattern check below still applies.
      if (strcmp(sensor, "Supr") != 0)
        fail(std::string("image from a sensor never attached: ") + sensor);
    } else {
      handle = it->second;
    }
  }
  if (handle) {
    // What the simulator served this capture: the held image, or once the
    // scanner is detached, the one it last served; the same either way.
    std::vector<unsigned char> served(static_cast<size_t>(width) * height);
    int servedWidth = 0, servedHeight = 0;
    const int rc =
        ufsim_last_image(handle, served.data(), static_cast<int>(served.size()),
                         &servedWidth, &servedHeight);
    if (rc == UFSIM_OK) {
      if (servedWidth != width || servedHeight != height ||
          memcmp(served.data(), pixels, served.size()) != 0)
        fail(std::string("image bytes differ from what was served on ") +
             sensor);
    } else if (rc == UFSIM_ERR_BAD_ARGUMENT) {
      fail(std::string("image smaller than what was served on ") + sensor);
    }
  }
  if (width == kPatternWidth && height == kPatternHeight &&
      !isPattern(pixels, width, height))
    fail(std::string("placed image corrupted on ") + sensor);
  callBackIn(sensor);
}

void onHostEvent(const char* sensor, int32_t event) {
  Watched w(event == EVENT_SENSOR_PLUGGED ? "SENSOR_PLUGGED callback"
                                          : "SENSOR_UNPLUGGED callback");
  if (finalizedNow())
    fail(std::string("sensor event after finalize for ") + sensor);
  if (strncmp(sensor, "Supr", 4) != 0 || strlen(sensor) > 10)
    fail(std::string("bad sensor name ") + sensor);
  if (event == EVENT_SENSOR_PLUGGED) {
    ++plugEvents;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      listed.push_back(sensor);
    }
    if (callbackRng() % 4 != 0) {
      Watched w2("startCapture from SENSOR_PLUGGED");
      checkResult("startCapture in plug callback",
                  plugin->startCapture(sensor, onFinger, onImage, 1),
                  {0, ERR_ALREADY_CAPTURING, ERR_START_FAILED});
    }
  } else if (event == EVENT_SENSOR_UNPLUGGED) {
    ++unplugEvents;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      listed.erase(std::remove(listed.begin(), listed.end(), sensor),
                   listed.end());
    }
  } else {
    fail("host callback got event " + std::to_string(event));
  }
  if (callbackRng() % 3 == 0) {
    Watched w2("finalize from a monitor callback");
    const int32_t result = plugin->finalize();
    if (result != ERR_WRONG_THREAD)
      fail("finalize in a monitor callback answered " + std::to_string(result));
    ++wrongThreadChecks;
  }
  callBackIn(sensor);
}

// --- the threads ---

std::atomic<bool> running{true};

void hostThread(unsigned seed) {
  std::mt19937 rng(seed);
  while (running) {
    const std::string name = randomListed(rng);
    const long before = phase;
    int32_t result = 0;
    const char* op = "";
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        Watched w(op = "startCapture");
        result = plugin->startCapture(name.c_str(), onFinger,
                                      rng() % 5 ? onImage : nullptr, 5);
        checkResult(
            op, result,
            {0, ERR_UNKNOWN_SENSOR, ERR_ALREADY_CAPTURING, ERR_START_FAILED});
        break;
      }
      case 3:
      case 4:
      case 5: {
        Watched w(op = "stopCapture");
        result = plugin->stopCapture(name.c_str());
        checkResult(op, result, {0, ERR_UNKNOWN_SENSOR, ERR_NOT_CAPTURING});
        break;
      }
      case 6:
      case 7: {
        const char* id = nullptr;
        Watched w(op = "getScannerId");
        result = plugin->getScannerId(name.c_str(), &id);
        checkResult(op, result, {0, ERR_UNKNOWN_SENSOR});
        // The text lives as long as the sensor, which the monitor or
        // finalize may destroy at any moment now: only its presence counts.
        if (result == 0 && !id) fail("getScannerId of " + name + " gave no ID");
        break;
      }
      case 8: {
        Watched w(op = "reserved7");
        result = plugin->reserved7(name.c_str());
        checkResult(op, result, {ERR_NOT_SUPPORTED, ERR_UNKNOWN_SENSOR});
        break;
      }
      default: {
        Watched w(op = "reserved21");
        result =
            plugin->reserved21(name.c_str(), static_cast<int32_t>(rng()), -1);
        checkResult(op, result, {ERR_NOT_SUPPORTED, ERR_UNKNOWN_SENSOR});
        break;
      }
    }
    // Made wholly after finalize returned: nothing is listed.
    if (before % 2 == 0 && phase == before && result != ERR_UNKNOWN_SENSOR)
      fail(std::string(op) + " after finalize answered " +
           std::to_string(result));
    if (rng() % 4 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
}

void attachOne(std::mt19937& rng) {
  char id[32];
  snprintf(id, sizeof id, "STRESS-%06d", nextId++);
  // Known by name before the attach: the monitor may list the scanner, and
  // its capture deliver images, before this thread records the handle.
  {
    std::lock_guard<std::mutex> lock(scannerLock);
    handles[sensorNameOf(id)] = 0;
  }
  uint32_t handle = 0;
  if (ufsim_attach(id, &handle) != UFSIM_OK) {
    std::lock_guard<std::mutex> lock(scannerLock);
    handles.erase(sensorNameOf(id));
    return;
  }
  ufsim_set_timing(handle, static_cast<int>(rng() % 3), 0);
  ufsim_set_image_size(handle, 48 + static_cast<int>(rng() % 32),
                       40 + static_cast<int>(rng() % 32));
  const bool tapping = rng() % 2 == 0;
  if (tapping) ufsim_set_tapping(handle, 0, static_cast<int>(rng() % 4));
  std::lock_guard<std::mutex> lock(scannerLock);
  scanners.push_back({handle, id, sensorNameOf(id), tapping});
  handles[sensorNameOf(id)] = handle;
}

void chaosThread(unsigned seed) {
  std::mt19937 rng(seed);
  uint32_t serial = 0;
  while (running) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    std::vector<Scanner> now;
    {
      std::lock_guard<std::mutex> lock(scannerLock);
      now = scanners;
    }
    const unsigned pick = rng() % 100;
    if (pick < 8 && now.size() < kMaxScanners) {
      attachOne(rng);
    } else if (pick < 14 && now.size() > 1) {
      // Pulled out, possibly mid-capture.
      const Scanner gone = now[rng() % now.size()];
      ufsim_detach(gone.handle);
      std::lock_guard<std::mutex> lock(scannerLock);
      scanners.erase(std::remove_if(scanners.begin(), scanners.end(),
                                    [&](const Scanner& s) {
                                      return s.handle == gone.handle;
                                    }),
                     scanners.end());
    } else if (pick < 55 && !now.empty()) {
      const Scanner& s = now[rng() % now.size()];
      if (!s.tapping) {
        const auto pixels = patternImage(serial++);
        ufsim_place_image(s.handle, kPatternWidth, kPatternHeight,
                          pixels.data());
      }
    } else if (pick < 80 && !now.empty()) {
      ufsim_lift_finger(now[rng() % now.size()].handle);
    } else if (pick < 88) {
      // Any entry point failing now and then; UFS_Init and UFS_Uninit too.
      auto entry = static_cast<ufsim_entry>(rng() % UFSIM_ENTRY_COUNT);
      // A failing UFS_Init costs a whole cycle: rarer.
      if (entry == UFSIM_INIT && rng() % 4) entry = UFSIM_CAPTURE_SINGLE_IMAGE;
      // The monitor reads the count once a pass: a fault queued here would
      // wait for it and skip nearly every pass, so that no scanner is ever
      // seen gone. The main loop fails it now and then instead.
      if (entry == UFSIM_GET_SCANNER_NUMBER) entry = UFSIM_GET_SCANNER_HANDLE;
      ufsim_fail(entry, -1 - static_cast<int>(rng() % 200),
                 1 + static_cast<int>(rng() % 3));
    } else if (pick < 93) {
      // Sizes the plug-in must not use: 0, negative, an overflowing product.
      static const int sizes[][2] = {
          {0, 40}, {40, 0},        {-8, 30},        {30, -1},
          {0, 0},  {65536, 65536}, {2147483647, 2}, {-2147483647 - 1, -2}};
      const auto& size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
      ufsim_set_buffer_info(size[0], size[1], 500,
                            1 + static_cast<int>(rng() % 2));
    } else if (pick < 97) {
      // Entry delays widen the window between the stop's abort and the
      // capture's entry.
      static const ufsim_entry delayed[] = {
          UFSIM_CAPTURE_SINGLE_IMAGE, UFSIM_IS_FINGER_ON, UFSIM_ABORT_CAPTURING,
          UFSIM_GET_CAPTURE_IMAGE_BUFFER};
      ufsim_set_entry_delay(delayed[rng() % 4], static_cast<int>(rng() % 4));
    } else {
      for (int e = 0; e < UFSIM_ENTRY_COUNT; ++e)
        ufsim_set_entry_delay(static_cast<ufsim_entry>(e), 0);
    }
  }
}

void clearFaults() {
  for (int e = 0; e < UFSIM_ENTRY_COUNT; ++e) {
    ufsim_fail(static_cast<ufsim_entry>(e), 0, 0);
    ufsim_set_entry_delay(static_cast<ufsim_entry>(e), 0);
  }
  ufsim_set_buffer_info(0, 0, 0, 0);
}

// The run's own time limit, which follows the requested duration: the
// watchdog bounds each operation, and this bounds the whole run however it
// hangs (ctest sets no limit of its own, so that KV_STRESS_SECONDS can ask for
// any length). A detached thread of its own, blocked on nothing the plug-in
// holds, ends the process when the time is up.
void limitRun(int seconds) {
  const auto limit =
      std::chrono::seconds(seconds) + kWatchdog + std::chrono::seconds(120);
  startDetached([limit] {
    std::this_thread::sleep_for(limit);
    fputs(
        "StressTest: DEADLOCK: the run went on far past its requested "
        "duration\n",
        stderr);
    _exit(3);
  });
}

TEST(StressTest, CyclesOfInitializeAndFinalizeUnderLoadAndFaults) {
  const int seconds = envInt("KV_STRESS_SECONDS", 60);
  limitRun(seconds);
  const unsigned seed = static_cast<unsigned>(envInt(
      "KV_STRESS_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  printf("StressTest: %d s, seed %u (KV_STRESS_SEED replays it)\n", seconds,
         seed);
  std::mt19937 rng(seed);

  PluginLibrary library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  plugin = library.create();
  ASSERT_NE(plugin, nullptr);
  for (int i = 0; i < 3; ++i) attachOne(rng);

  std::thread dog(watchdog);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHostThreads; ++i)
    threads.emplace_back(hostThread, seed + 1 + i);
  threads.emplace_back(chaosThread, seed + 100);

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long cycles = 0, initFailures = 0, longCycles = 0;
  while (Clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      listed.clear();
      fingerState.clear();
    }
    ++phase;  // odd: callbacks may come
    int32_t result;
    {
      Watched w("initialize");
      result = plugin->initialize(onHostEvent);
    }
    if (result != 0) {
      // UFS_Init failing on request: ERR_START_FAILED, and nothing runs.
      checkResult("initialize", result, {ERR_START_FAILED});
      ++phase;
      ++initFailures;
      continue;
    }
    {
      Watched w("second initialize");
      checkResult("second initialize", plugin->initialize(onHostEvent),
                  {ERR_ALREADY_INITIALIZED});
    }
    // Mostly short cycles; one in ten outlives a monitor period, so scanners
    // come and go while the list is live. In one short cycle in ten the
    // first pass cannot read the count.
    const bool longCycle = rng() % 10 == 0 && Clock::now() + 7s < end;
    longCycles += longCycle;
    if (!longCycle && rng() % 10 == 0)
      ufsim_fail(UFSIM_GET_SCANNER_NUMBER, -1, 1);
    std::this_thread::sleep_for(
        longCycle ? std::chrono::milliseconds(6500)
                  : std::chrono::milliseconds(50 + rng() % 400));
    {
      Watched w("finalize");
      result = plugin->finalize();
    }
    if (result != 0) {
      ADD_FAILURE() << "finalize on the host thread answered " << result;
      break;
    }
    ++phase;  // even: no callback from here on
    {
      Watched w("finalize again");
      EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
    }
    ++cycles;
    // A plug-in thread left running would call back now and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    if (rng() % 8 == 0) clearFaults();
  }

  running = false;
  for (std::thread& t : threads) t.join();
  clearFaults();
  {
    Watched w("destroying the manager");
    delete plugin;
  }
  plugin = nullptr;
  std::this_thread::sleep_for(50ms);
  watchdogStop = true;
  dog.join();
  ufsim_reset();

  printf(
      "StressTest: %ld cycles (%ld long, %ld initialize refused by a fault), "
      "%ld plugged, %ld unplugged, %ld FINGER_PLACED, %ld images, "
      "%ld ERR_WRONG_THREAD checks\n",
      cycles, longCycles, initFailures, plugEvents.load(), unplugEvents.load(),
      placedEvents.load(), images.load(), wrongThreadChecks.load());
  std::lock_guard<std::mutex> lock(failureLock);
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(cycles, 0);
  EXPECT_GT(images.load(), 0) << "the load never reached a capture";
  // One long cycle holds a single later pass, which may well find nothing
  // gone; three make an unplug all but certain on a sound plug-in.
  if (longCycles >= 3) {
    EXPECT_GT(unplugEvents.load(), 0) << "no scanner was ever seen gone";
  }
}

// The regression tests of faults the stress test found: one scanner, the
// plug-in initialized with it listed.
class StressRegressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    recorder.clear();
    ASSERT_EQ(ufsim_attach("REGRESS-1", &handle), UFSIM_OK);
    ufsim_set_timing(handle, 0, 0);
    created = library.create();
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(created->initialize(&Recorder::onEvent), 0);
    ASSERT_TRUE(recorder.waitFor(kSensor, EVENT_SENSOR_PLUGGED));
  }
  void TearDown() override {
    recorder.clear();
    ufsim_reset();
  }

  PluginLibrary library;
  Recorder& recorder = Recorder::instance();
  uint32_t handle = 0;
  KvCaptureBase* created = nullptr;  // each test finalizes and deletes it
  static constexpr const char* kSensor = "SuprRESS-1";
};

// Found by the stress test. Two host threads stop the same sensor; the first
// is still inside a slow UFS_AbortCapturing when the second reaps the ended
// capture thread and returns, and the host at once starts capture again. The
// first stop must then return (or the new start be refused while it is still
// inside), not wait for the new capture, which nobody stops.
TEST_F(StressRegressionTest, StopStillInsideDoesNotWaitForARestartedCapture) {
  // Copies for threads that may outlive a failing test.
  KvCaptureBase* manager = created;
  const char* sensor = kSensor;
  auto gate = std::make_shared<Gate>();
  recorder.setImageHook([gate](const char*) {
    gate->arrive();
    gate->waitOpen();
  });
  ASSERT_EQ(
      manager->startCapture(sensor, &Recorder::onEvent, &Recorder::onImage, 0),
      0);
  const std::vector<unsigned char> pixels(16 * 8, 0x5a);
  ASSERT_EQ(ufsim_place_image(handle, 16, 8, pixels.data()), UFSIM_OK);
  ASSERT_TRUE(gate->waitArrived()) << "no image";

  // Every abort now takes 300 ms, with listLock released.
  ufsim_set_entry_delay(UFSIM_ABORT_CAPTURING, 300);
  auto first = std::make_shared<std::atomic<int32_t>>(1);
  auto second = std::make_shared<std::atomic<int32_t>>(1);
  startDetached(
      [manager, sensor, first] { *first = manager->stopCapture(sensor); });
  std::this_thread::sleep_for(50ms);
  startDetached(
      [manager, sensor, second] { *second = manager->stopCapture(sensor); });
  std::this_thread::sleep_for(50ms);
  gate->open();  // the capture thread ends; both stops are inside their abort

  const auto deadline = Clock::now() + 10s;
  while (*first == 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(*first, 1) << "the first stop did not return";
  recorder.setImageHook(nullptr);
  ufsim_set_entry_delay(UFSIM_ABORT_CAPTURING, 0);
  const int32_t restart =
      manager->startCapture(sensor, &Recorder::onEvent, nullptr, 0);
  EXPECT_TRUE(restart == 0 || restart == ERR_ALREADY_CAPTURING) << restart;
  const auto bound = Clock::now() + 5s;
  while (*second == 1 && Clock::now() < bound) std::this_thread::sleep_for(1ms);
  EXPECT_NE(*second, 1)
      << "a stop still inside waited for the capture started after it";
  EXPECT_TRUE(*first == 0 || *first == ERR_NOT_CAPTURING) << *first;

  // Frees a stop that hung, then tears down.
  int32_t result = 0;
  ASSERT_TRUE(callWithin<int32_t>(
      [manager, sensor] {
        manager->stopCapture(sensor);
        return manager->finalize();
      },
      &result));
  EXPECT_EQ(result, 0);
  while (*second == 1) std::this_thread::sleep_for(1ms);
  delete manager;
}

// Found by the stress test. The scanner is pulled out between the capture
// and UFS_GetCaptureImageBuffer, which then fails and writes nothing: the
// host must not get that unfilled buffer as an image.
TEST_F(StressRegressionTest, AnImageWhoseFetchFailedIsNotHandedToTheHost) {
  KvCaptureBase* manager = created;
  const char* sensor = kSensor;
  ASSERT_EQ(
      manager->startCapture(sensor, &Recorder::onEvent, &Recorder::onImage, 0),
      0);
  ufsim_set_entry_delay(UFSIM_GET_CAPTURE_IMAGE_BUFFER, 300);
  const auto pixels = patternImage(12345);
  ASSERT_EQ(
      ufsim_place_image(handle, kPatternWidth, kPatternHeight, pixels.data()),
      UFSIM_OK);
  // Pulled out while the fetch sleeps on entry.
  const auto deadline = Clock::now() + 5s;
  while (ufsim_call_count(UFSIM_GET_CAPTURE_IMAGE_BUFFER) == 0 &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ufsim_detach(handle), UFSIM_OK);
  std::this_thread::sleep_for(500ms);  // the fetch returned, the cycle ran on
  for (const Event& e : recorder.snapshot()) {
    if (e.code == kImage) {
      EXPECT_EQ(e.pixels, pixels)
          << "the host got a buffer the SDK never filled";
    }
  }
  ufsim_set_entry_delay(UFSIM_GET_CAPTURE_IMAGE_BUFFER, 0);
  int32_t result = 0;
  ASSERT_TRUE(
      callWithin<int32_t>([manager] { return manager->finalize(); }, &result));
  EXPECT_EQ(result, 0);
  delete manager;
}

}  // namespace
}  // namespace kvtest
