// SPDX-License-Identifier: Apache-2.0
// End to end: the built plug-in loaded with dlopen as a host loads it, the
// simulator (linked into this test, so the plug-in's load of
// "UFScannerC.dll" finds it) playing the scanners.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace kvtest {
namespace {

std::vector<unsigned char> pattern(int width, int height, int seed) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>((i * 7 + seed * 31) & 0xff);
  return pixels;
}

std::vector<ufsim_call> callLog() {
  std::vector<ufsim_call> calls(
      static_cast<size_t>(ufsim_call_log(nullptr, 0)));
  calls.resize(static_cast<size_t>(
      ufsim_call_log(calls.data(), static_cast<int>(calls.size()))));
  return calls;
}

std::vector<int32_t> codesOf(const std::string& sensor) {
  std::vector<int32_t> codes;
  for (const Event& e : Recorder::instance().snapshot())
    if (e.sensor == sensor) codes.push_back(e.code);
  return codes;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ufsim_reset();
    Recorder::instance().clear();
    plugin = library.create();
    ASSERT_NE(plugin, nullptr);
  }
  void TearDown() override {
    Recorder::instance().clear();
    if (plugin) {
      int32_t result = 0;
      KvCaptureBase* doomed = plugin;
      ASSERT_TRUE(callWithin<int32_t>(
          [doomed] {
            delete doomed;
            return 0;
          },
          &result, 40s))
          << "destroying the plug-in hung";
    }
    ufsim_reset();
  }
  uint32_t attach(const char* id) {
    uint32_t handle = 0;
    EXPECT_EQ(ufsim_attach(id, &handle), UFSIM_OK) << ufsim_last_error();
    ufsim_set_timing(handle, 0, 1);
    return handle;
  }
  void initialize() { ASSERT_EQ(plugin->initialize(&Recorder::onEvent), 0); }
  void startCapture(const char* sensor) {
    ASSERT_EQ(plugin->startCapture(sensor, &Recorder::onEvent,
                                   &Recorder::onImage, 42),
              0);
  }
  // Places a finger showing `pixels` and waits for its image.
  void tap(uint32_t handle, const char* sensor, int n, int seed = 1) {
    const auto pixels = pattern(64, 48, seed);
    ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
    ASSERT_TRUE(Recorder::instance().waitFor(sensor, kImage, n));
    ufsim_lift_finger(handle);
    ASSERT_TRUE(Recorder::instance().waitFor(sensor, EVENT_FINGER_REMOVED, n));
  }

  // Holds A's capture thread in its image callback, pulls the scanner out,
  // and once the monitor is removing the sensor (and so waits for that very
  // thread) lets the callback go on with `then`.
  void unplugWhileInImageCallback(std::function<void()> then) {
    const uint32_t handle = attach("SIM-A00001");
    initialize();
    ASSERT_TRUE(
        Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
    Gate inCallback, removing;
    Recorder::instance().setImageHook([&, then](const char*) {
      inCallback.arrive();
      removing.waitOpen(20s);
      then();
    });
    startCapture("SuprA00001");
    const auto pixels = pattern(64, 48, 1);
    ufsim_place_image(handle, 64, 48, pixels.data());
    ASSERT_TRUE(inCallback.waitArrived());
    const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
    ufsim_detach(handle);
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001",
                                             EVENT_SENSOR_UNPLUGGED, 1, 15s));
    // The removal's stop aborts the capture: the monitor now waits.
    EXPECT_TRUE(eventually(
        [&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; }));
    removing.open();
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED,
                                             1, 10s));
  }

  PluginLibrary library;
  KvCaptureBase* plugin = nullptr;
};

// --- the plug-in list and the uninitialized manager ---

// Read with nm from the ELF tables; the Windows build checks its DLL's PE
// tables instead (PeTablesTest).
#ifndef _WIN32
TEST(PluginListTest, ExportsExactlyTheTwoEntryPoints) {
  FILE* nm = popen("nm -D --defined-only " KV_PLUGIN_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    char address[64], type[8], name[256];
    if (sscanf(line, "%63s %7s %255s", address, type, name) == 3)
      names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, (std::set<std::string>{"getVesks", "getVesksEx"}));
}

// Loading the library runs nothing of ours: no static initializer function
// (the compiler names them _GLOBAL__sub_I_<file>) is in it.
TEST(PluginListTest, LoadingRunsNoStaticInitializerOfOurs) {
  FILE* nm = popen("nm " KV_PLUGIN_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> initializers;
  int symbols = 0;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    ++symbols;
    if (strstr(line, "_GLOBAL__sub_I")) initializers.push_back(line);
  }
  ASSERT_EQ(pclose(nm), 0);
  ASSERT_GT(symbols, 2) << "the library has no symbol table to look at";
  EXPECT_TRUE(initializers.empty()) << initializers.front();
}
#endif

TEST(PluginListTest, EveryAcceptedCallCreatesANewObjectInTheSameList) {
  PluginLibrary library;
  ASSERT_NE(library.handle, nullptr);
  KvCaptureBase** first = library.getVesks();
  KvCaptureBase* a = first[0];
  KvCaptureBase** second = library.getVesks();
  KvCaptureBase* b = second[0];
  EXPECT_EQ(first, second);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(second[1], nullptr);
  EXPECT_STREQ(a->getName(), "Supr");  // the first object still works
  delete a;
  delete b;
}

TEST(PluginListTest, GetVesksExAcceptsOnlyTheTwoPairs) {
  PluginLibrary library;
  ASSERT_NE(library.handle, nullptr);
  struct Case {
    int32_t first, second;
    bool accepted;
  } cases[] = {{-1, -1, true},
               // The pair as hosts know it, by value: "KvCA", "SUPR".
               {0x4B764341, 0x53555052, true},
               {KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND, true},
               {-1, 0, false},
               {0, -1, false},
               {0x53555052, 0x4B764341, false},
               {0x4B764341, -1, false},
               {0x4B764341, 0x53555053, false},
               {0, 0, false}};
  for (const Case& c : cases) {
    KvCaptureBase* before = library.getVesksEx(-1, -1)[0];  // a full list
    KvCaptureBase** list = library.getVesksEx(c.first, c.second);
    EXPECT_EQ(list[0] != nullptr, c.accepted) << c.first << "," << c.second;
    EXPECT_EQ(list[1], nullptr);
    if (c.accepted) {
      EXPECT_NE(list[0], before);
      EXPECT_STREQ(list[0]->getName(), "Supr");
      delete list[0];
    }
    delete before;
  }
}

TEST_F(CaptureTest,
       EveryPerSensorOperationAnswersUnknownSensorWhenNothingIsListed) {
  const char* id = "unchanged";
  std::vector<std::function<int32_t(const char*)>> operations = {
      [&](const char* s) {
        return plugin->startCapture(s, nullptr, nullptr, 0);
      },
      [&](const char* s) { return plugin->stopCapture(s); },
      [&](const char* s) { return plugin->getScannerId(s, &id); },
      [&](const char* s) { return plugin->reserved7(s); },
      [&](const char* s) { return plugin->reserved8(s, 1); },
      [&](const char* s) { return plugin->reserved9(s, 1); },
      [&](const char* s) { return plugin->reserved10(s, 1); },
      [&](const char* s) { return plugin->reserved11(s, 1); },
      [&](const char* s) { return plugin->reserved12(s, 1); },
      [&](const char* s) { return plugin->reserved13(s, 1); },
      [&](const char* s) { return plugin->reserved14(s, 1); },
      [&](const char* s) { return plugin->reserved15(s, 1); },
      [&](const char* s) { return plugin->reserved16(s, 1); },
      [&](const char* s) { return plugin->reserved17(s, 1); },
      [&](const char* s) { return plugin->reserved18(s, 1); },
      [&](const char* s) { return plugin->reserved19(s, 1); },
      [&](const char* s) { return plugin->reserved20(s, 1, 2); },
      [&](const char* s) { return plugin->reserved21(s, 1, 2); },
  };
  attach("SIM-A00001");
  for (int round = 0; round < 3; ++round) {  // before, after finalize
    for (auto& operation : operations) {
      EXPECT_EQ(operation("SuprA00001"), ERR_UNKNOWN_SENSOR);
      EXPECT_EQ(operation(nullptr), ERR_UNKNOWN_SENSOR);
    }
    EXPECT_STREQ(id, "unchanged");
    if (round == 0) {
      initialize();
      ASSERT_TRUE(
          Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
      ASSERT_EQ(plugin->finalize(), 0);
    }
  }
}

// --- one finger from placement to removal ---

TEST_F(CaptureTest, OneFingerArrivesAsPlacedImageRemovedWithTheServedPixels) {
  const uint32_t handle = attach("SIM-A00001");
  ufsim_set_resolution(handle, 508);
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 5);
  ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", kImage));
  // The finger stays: no removal until it is lifted.
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED), 0u);
  ufsim_lift_finger(handle);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED));

  std::vector<int32_t> expected = {EVENT_SENSOR_PLUGGED, EVENT_FINGER_PLACED,
                                   kImage, EVENT_FINGER_REMOVED};
  EXPECT_EQ(codesOf("SuprA00001"), expected);
  for (const Event& e : Recorder::instance().snapshot()) {
    if (e.code != kImage) continue;
    EXPECT_EQ(e.width, 64);
    EXPECT_EQ(e.height, 48);
    EXPECT_EQ(e.xResolution, 508);
    EXPECT_EQ(e.yResolution, 508);
    EXPECT_EQ(e.pixels, pixels);
  }
  ASSERT_EQ(plugin->stopCapture("SuprA00001"), 0);

  // The SDK saw: parameter 201 once, then per image capture, info, buffer,
  // finger polls, clear.
  std::vector<ufsim_entry> sequence;
  for (const ufsim_call& call : callLog()) {
    if (call.handle != handle) continue;
    if (call.entry == UFSIM_GET_SCANNER_ID ||
        call.entry == UFSIM_ABORT_CAPTURING)
      continue;
    if (call.entry == UFSIM_IS_FINGER_ON && !sequence.empty() &&
        sequence.back() == UFSIM_IS_FINGER_ON)
      continue;
    sequence.push_back(call.entry);
  }
  ASSERT_GE(sequence.size(), 6u);
  std::vector<ufsim_entry> firstCycle(sequence.begin(), sequence.begin() + 6);
  EXPECT_EQ(firstCycle, (std::vector<ufsim_entry>{
                            UFSIM_SET_PARAMETER, UFSIM_CAPTURE_SINGLE_IMAGE,
                            UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO,
                            UFSIM_GET_CAPTURE_IMAGE_BUFFER, UFSIM_IS_FINGER_ON,
                            UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER}));
  EXPECT_EQ(std::count(sequence.begin(), sequence.end(), UFSIM_SET_PARAMETER),
            1);
}

TEST_F(CaptureTest, GeneratedFingersReachTheHostAsServed) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  std::vector<std::vector<unsigned char>> served;
  std::mutex servedMutex;
  Recorder::instance().setImageHook([&](const char*) {
    int w = 0, h = 0;
    ufsim_last_image(handle, nullptr, 0, &w, &h);
    std::vector<unsigned char> copy(static_cast<size_t>(w) * h);
    ufsim_last_image(handle, copy.data(), static_cast<int>(copy.size()), &w,
                     &h);
    std::lock_guard<std::mutex> lock(servedMutex);
    served.push_back(std::move(copy));
  });
  startCapture("SuprA00001");
  for (int finger = 0; finger < 3; ++finger) {
    ASSERT_EQ(ufsim_place_finger(handle, finger), UFSIM_OK);
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", kImage, finger + 1));
    ufsim_lift_finger(handle);
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED,
                                             finger + 1));
  }
  ASSERT_EQ(plugin->stopCapture("SuprA00001"), 0);
  std::vector<std::vector<unsigned char>> delivered;
  for (const Event& e : Recorder::instance().snapshot())
    if (e.code == kImage) {
      EXPECT_EQ(e.width, UFSIM_DEFAULT_WIDTH);
      EXPECT_EQ(e.height, UFSIM_DEFAULT_HEIGHT);
      EXPECT_EQ(e.xResolution, UFSIM_DEFAULT_DPI);
      delivered.push_back(e.pixels);
    }
  std::lock_guard<std::mutex> lock(servedMutex);
  EXPECT_EQ(delivered, served);
  EXPECT_NE(delivered[0], delivered[1]);
}

TEST_F(CaptureTest, NullCallbacksStillCaptureAndReleaseEveryImage) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ASSERT_EQ(plugin->startCapture("SuprA00001", nullptr, nullptr, 0), 0);
  ASSERT_EQ(ufsim_set_tapping(handle, 1, 3), UFSIM_OK);
  EXPECT_TRUE(eventually(
      [] { return ufsim_call_count(UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER) >= 5; }));
  ASSERT_EQ(plugin->stopCapture("SuprA00001"), 0);
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_PLACED), 0u);
}

// --- start and stop ---

TEST_F(CaptureTest, StartAndStopResultsFollowTheSensorState) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  EXPECT_EQ(plugin->stopCapture("SuprA00001"), ERR_NOT_CAPTURING);
  startCapture("SuprA00001");
  EXPECT_EQ(plugin->startCapture("SuprA00001", nullptr, nullptr, 0),
            ERR_ALREADY_CAPTURING);
  EXPECT_EQ(plugin->stopCapture("SuprA00001"), 0);
  EXPECT_EQ(plugin->stopCapture("SuprA00001"), ERR_NOT_CAPTURING);
  // A new start runs a new thread, which sets the parameter again.
  const long before = ufsim_call_count(UFSIM_SET_PARAMETER);
  startCapture("SuprA00001");
  EXPECT_EQ(plugin->stopCapture("SuprA00001"), 0);
  EXPECT_EQ(ufsim_call_count(UFSIM_SET_PARAMETER), before + 1);
}

TEST_F(CaptureTest, StopReleasesACaptureWaitingForAFinger) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  eventually([] { return ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE) > 0; },
             5s);
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [&] { return plugin->stopCapture("SuprA00001"); }, &result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(codesOf("SuprA00001").size() == 1);  // only the plug event
}

// The capture thread tested the flag just before the stop and enters the
// SDK's capture only after the stop's first abort; the stop must not wait
// for a finger that never comes.
TEST_F(CaptureTest, StopDoesNotWaitForACaptureEnteredJustAfterTheAbort) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ufsim_set_entry_delay(UFSIM_CAPTURE_SINGLE_IMAGE, 300);
  startCapture("SuprA00001");
  eventually([] { return ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE) > 0; },
             5s);
  ASSERT_EQ(ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE),
            1);  // inside the delay
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [&] { return plugin->stopCapture("SuprA00001"); }, &result, 5s))
      << "the stop waits for a finger";
  EXPECT_EQ(result, 0);
  ufsim_set_entry_delay(UFSIM_CAPTURE_SINGLE_IMAGE, 0);
}

TEST_F(CaptureTest, StopDuringTheImageCallbackWaitsForItThenEndsTheCycle) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  Gate inCallback, release;
  std::atomic<bool> stopReturned{false};
  Recorder::instance().setImageHook([&](const char*) {
    inCallback.arrive();
    release.waitOpen();
  });
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(handle, 64, 48, pixels.data());  // the finger stays on
  ASSERT_TRUE(inCallback.waitArrived());
  std::thread stopper([&] {
    EXPECT_EQ(plugin->stopCapture("SuprA00001"), 0);
    stopReturned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopReturned)
      << "the stop returned while the host was inside the image callback";
  release.open();
  stopper.join();
  // Finger still on, yet the cycle ended with a removal and a clear.
  EXPECT_EQ(codesOf("SuprA00001"),
            (std::vector<int32_t>{EVENT_SENSOR_PLUGGED, EVENT_FINGER_PLACED,
                                  kImage, EVENT_FINGER_REMOVED}));
  EXPECT_EQ(ufsim_call_count(UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER), 1);
}

TEST_F(CaptureTest, AFailingCaptureIsRetriedWithoutEvents) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, 50);
  startCapture("SuprA00001");
  tap(handle, "SuprA00001", 1);
  EXPECT_GE(ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE), 51);
  EXPECT_EQ(codesOf("SuprA00001"),
            (std::vector<int32_t>{EVENT_SENSOR_PLUGGED, EVENT_FINGER_PLACED,
                                  kImage, EVENT_FINGER_REMOVED}));
}

TEST_F(CaptureTest, AFailingFingerPollEndsTheWaitWithARemoval) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ufsim_fail(UFSIM_IS_FINGER_ON, -1, 1);
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(handle, 64, 48, pixels.data());  // never lifted
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED));
}

// Image sizes the loop cannot use end the cycle like a failed capture: the
// SDK gets no buffer, the host no events, and the next finger arrives whole.
TEST_F(CaptureTest, UnusableImageSizesAreSkippedAndCaptureGoesOn) {
  struct Case {
    const char* what;
    int width, height;
    bool failInfo;
  } cases[] = {{"info call fails", 64, 48, true},
               {"zero width", 0, 48, false},
               {"zero height", 64, 0, false},
               {"negative", -64, 48, false},
               {"both negative", -64, -48, false},
               {"product beyond int", 65536, 65536, false},
               {"largest sides", INT_MAX, INT_MAX, false}};
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long buffers = ufsim_call_count(UFSIM_GET_CAPTURE_IMAGE_BUFFER);
    if (c.failInfo)
      ufsim_fail(UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO, -1, 1);
    else
      ufsim_set_buffer_info(c.width, c.height, 500, 1);
    // The bad cycle consumes the first placement; the second is delivered.
    const auto bad = pattern(64, 48, 9);
    ufsim_place_image(handle, 64, 48, bad.data());
    const long clears = static_cast<long>(2 * n + 1);
    EXPECT_TRUE(eventually(
        [&] {
          return ufsim_call_count(UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER) >= clears;
        },
        5s));
    EXPECT_EQ(ufsim_call_count(UFSIM_GET_CAPTURE_IMAGE_BUFFER), buffers);
    ++n;
    tap(handle, "SuprA00001", n, static_cast<int>(n));
  }
  // Pairs only, each with its image of the right size.
  std::vector<int32_t> codes = codesOf("SuprA00001");
  ASSERT_EQ(codes.size(), 1 + 3 * n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(codes[1 + 3 * i], EVENT_FINGER_PLACED);
    EXPECT_EQ(codes[2 + 3 * i], kImage);
    EXPECT_EQ(codes[3 + 3 * i], EVENT_FINGER_REMOVED);
  }
}

// --- the monitor ---

TEST_F(CaptureTest, PlugEventsFollowIndexOrderAndUnplugEventsListOrder) {
  attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  const uint32_t c = attach("SIM-C00003");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprC00003", EVENT_SENSOR_PLUGGED));
  // Detach both within one wait of the monitor: after the first pass's
  // handle reads (3 to add, then 3 + 2 + 1 to keep C, B and A).
  ASSERT_TRUE(eventually(
      [] { return ufsim_call_count(UFSIM_GET_SCANNER_HANDLE) >= 9; }));
  ufsim_detach(b);
  ufsim_detach(c);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_UNPLUGGED,
                                           1, 15s));
  ASSERT_TRUE(Recorder::instance().waitFor("SuprC00003", EVENT_SENSOR_UNPLUGGED,
                                           1, 15s));
  std::vector<std::string> order;
  for (const Event& e : Recorder::instance().snapshot())
    order.push_back(e.sensor + (e.code == EVENT_SENSOR_PLUGGED ? "+" : "-"));
  EXPECT_EQ(order, (std::vector<std::string>{"SuprA00001+", "SuprB00002+",
                                             "SuprC00003+", "SuprC00003-",
                                             "SuprB00002-"}));
  // Unlinked once the unplug event has returned.
  const char* id = nullptr;
  EXPECT_TRUE(eventually([&] {
    return plugin->getScannerId("SuprB00002", &id) == ERR_UNKNOWN_SENSOR;
  }));
  EXPECT_EQ(plugin->getScannerId("SuprA00001", &id), 0);
  EXPECT_STREQ(id, "SIM-A00001");
}

TEST_F(CaptureTest, SensorNamesTakeTheLastSixCharactersAndMatchExactly) {
  attach("AB");                  // shorter than six: whole ID
  attach("LONG-SERIAL-XYZ123");  // last six
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprXYZ123", EVENT_SENSOR_PLUGGED));
  ASSERT_TRUE(Recorder::instance().waitFor("SuprAB", EVENT_SENSOR_PLUGGED));
  const char* id = nullptr;
  EXPECT_EQ(plugin->getScannerId("SuprAB", &id), 0);
  EXPECT_STREQ(id, "AB");
  for (const char* near :
       {"suprxyz123", "SuprXYZ12", "SuprXYZ1234", "Supr", "", "SuprXYZ123 "})
    EXPECT_EQ(plugin->reserved14(near, 7), ERR_UNKNOWN_SENSOR) << near;
  EXPECT_EQ(plugin->reserved14("SuprXYZ123", 7), ERR_NOT_SUPPORTED);
  EXPECT_EQ(plugin->reserved21("SuprXYZ123", -1, INT_MAX), ERR_NOT_SUPPORTED);
  EXPECT_EQ(plugin->reserved7("SuprAB"), ERR_NOT_SUPPORTED);
  EXPECT_EQ(plugin->getScannerId("SuprAB", nullptr), ERR_UNKNOWN_SENSOR);
}

TEST_F(CaptureTest, AmongEqualNamesTheNewestSensorAnswers) {
  attach("FIRST-000777");
  attach("SECOND-000777");
  initialize();
  ASSERT_TRUE(
      Recorder::instance().waitFor("Supr000777", EVENT_SENSOR_PLUGGED, 2));
  const char* id = nullptr;
  EXPECT_EQ(plugin->getScannerId("Supr000777", &id), 0);
  EXPECT_STREQ(id, "SECOND-000777");
}

TEST_F(CaptureTest, UnpluggingACapturingSensorStopsItsCapture) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  // Stopping it from inside its unplug event still finds it.
  std::atomic<int32_t> stopResult{1};
  Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
    if (event == EVENT_SENSOR_UNPLUGGED)
      stopResult = plugin->stopCapture(sensor);
  });
  startCapture("SuprA00001");
  tap(handle, "SuprA00001", 1);
  ufsim_detach(handle);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_UNPLUGGED,
                                           1, 15s));
  EXPECT_EQ(stopResult, 0);
}

// --- initialize and finalize ---

TEST_F(CaptureTest, InitializeAndFinalizeResults) {
  EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
  initialize();
  EXPECT_EQ(plugin->initialize(&Recorder::onEvent), ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(plugin->finalize(), 0);
  EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
  EXPECT_EQ(ufsim_call_count(UFSIM_INIT), 1);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
}

TEST_F(CaptureTest, FailingSdkInitIsStartFailedWithoutUninit) {
  ufsim_fail(UFSIM_INIT, -1, 1);
  EXPECT_EQ(plugin->initialize(&Recorder::onEvent), ERR_START_FAILED);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 0);
  EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
  initialize();  // tried again, it works
}

TEST_F(CaptureTest, FinalizeStopsEveryCaptureBeforeUninitAndNoCallbackFollows) {
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  startCapture("SuprB00002");
  ufsim_set_tapping(a, 1, 2);
  ufsim_set_tapping(b, 2, 2);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED, 3));
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprB00002", EVENT_FINGER_REMOVED, 3));
  ASSERT_EQ(plugin->finalize(), 0);
  const size_t after = Recorder::instance().snapshot().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Recorder::instance().snapshot().size(), after)
      << "a callback after finalize";
  EXPECT_EQ(Recorder::instance().count("", EVENT_SENSOR_UNPLUGGED), 0u);
  for (const char* s : {"SuprA00001", "SuprB00002"})
    EXPECT_EQ(Recorder::instance().count(s, EVENT_FINGER_PLACED),
              Recorder::instance().count(s, EVENT_FINGER_REMOVED));
  // Nothing touched the SDK after UFS_Uninit.
  const auto calls = callLog();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().entry, UFSIM_UNINIT);
}

TEST_F(CaptureTest, InitializeAgainReportsAttachedScannersAgain) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ASSERT_EQ(plugin->finalize(), 0);
  initialize();
  EXPECT_TRUE(
      Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED, 2));
}

TEST_F(CaptureTest, FinalizeWhileTheMonitorWaitsReturnsPromptly) {
  initialize();
  std::this_thread::sleep_for(50ms);  // the first pass is over
  int32_t result = 1;
  ASSERT_TRUE(
      callWithin<int32_t>([&] { return plugin->finalize(); }, &result, 3s));
  EXPECT_EQ(result, 0);
}

// The monitor's wait between passes ends at once on a stop. Each round
// times a finalize from the plug event of the first pass, which ends right
// after it. A plain sleep makes that 100 ms or more in every round (the
// first 100 ms step runs out); the quickest of the rounds must be well
// under a third of that, which a loaded machine still gives in one round of
// five.
TEST_F(CaptureTest, AStopEndsTheMonitorsWaitAtOnce) {
  attach("SIM-A00001");
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> pluggedNs{0};
  Recorder::instance().setEventHook([&](const char*, int32_t event) {
    if (event == EVENT_SENSOR_PLUGGED)
      pluggedNs = Clock::now().time_since_epoch().count();
  });
  constexpr int kRounds = 5;
  auto quickest = Clock::duration::max();
  for (int round = 1; round <= kRounds; ++round) {
    initialize();
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED,
                                             static_cast<size_t>(round)));
    int32_t result = 1;
    ASSERT_TRUE(
        callWithin<int32_t>([&] { return plugin->finalize(); }, &result, 5s));
    ASSERT_EQ(result, 0);
    const auto since =
        Clock::now().time_since_epoch() - Clock::duration(pluggedNs.load());
    quickest = std::min(quickest, since);
  }
  EXPECT_LT(quickest, 33ms) << "finalize waited out the monitor";
}

// The passes keep their schedule: the second follows the first after the
// 50 waits of 100 ms, not sooner, and not three times later.
TEST_F(CaptureTest, PassesFollowEveryFiveSeconds) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(eventually(
      [] { return ufsim_call_count(UFSIM_GET_SCANNER_NUMBER) >= 2; }, 20s));
  std::vector<uint64_t> passes;
  for (const ufsim_call& call : callLog())
    if (call.entry == UFSIM_GET_SCANNER_NUMBER) passes.push_back(call.time_ns);
  ASSERT_GE(passes.size(), 2u);
  const double seconds = static_cast<double>(passes[1] - passes[0]) / 1e9;
  EXPECT_GE(seconds, 4.999);  // 50 timed waits of 100 ms: never less
  EXPECT_LT(seconds, 15.0);
}

// --- calls from inside callbacks ---

// The first pass may run before initialize has returned on the host thread;
// a finalize from its plug event is refused all the same.
TEST_F(CaptureTest, CallsFromInsidePlugAndUnplugEvents) {
  const uint32_t handle = attach("SIM-A00001");
  std::atomic<int32_t> finalizeResult{1}, initializeResult{1}, startResult{1};
  std::atomic<int32_t> unplugFinalize{1};
  Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
    if (event == EVENT_SENSOR_PLUGGED) {
      finalizeResult = plugin->finalize();
      initializeResult = plugin->initialize(&Recorder::onEvent);
      startResult = plugin->startCapture(sensor, &Recorder::onEvent,
                                         &Recorder::onImage, 0);
    } else if (event == EVENT_SENSOR_UNPLUGGED) {
      unplugFinalize = plugin->finalize();
    }
  });
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  tap(handle, "SuprA00001", 1);
  EXPECT_EQ(finalizeResult, ERR_WRONG_THREAD);
  EXPECT_EQ(initializeResult, ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(startResult, 0);
  ufsim_detach(handle);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_UNPLUGGED,
                                           1, 15s));
  EXPECT_EQ(unplugFinalize, ERR_WRONG_THREAD);
}

TEST_F(CaptureTest, CallsFromInsideFingerCallbacks) {
  const uint32_t a = attach("SIM-A00001");
  attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  std::atomic<int32_t> ownStop{1}, finalizeResult{1}, idResult{1}, otherStop{1};
  Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
    if (event != EVENT_FINGER_PLACED || strcmp(sensor, "SuprA00001") != 0)
      return;
    ownStop = plugin->stopCapture(sensor);
    finalizeResult = plugin->finalize();
    const char* id = nullptr;
    idResult = plugin->getScannerId(sensor, &id);
    otherStop = plugin->stopCapture("SuprB00002");
  });
  startCapture("SuprA00001");
  startCapture("SuprB00002");
  tap(a, "SuprA00001", 1);
  EXPECT_EQ(ownStop, ERR_WRONG_THREAD);
  EXPECT_EQ(finalizeResult, ERR_WRONG_THREAD);
  EXPECT_EQ(idResult, 0);
  EXPECT_EQ(otherStop, 0);
  tap(a, "SuprA00001", 2);  // capture went on
}

// A host thread stops a sensor while that sensor's callback calls back into
// the manager: the callback's calls are served, and the stop returns once
// the callback has.
TEST_F(CaptureTest, StopWaitsForACallbackThatCallsBackIn) {
  const uint32_t handle = attach("SIM-A00001");
  attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  Gate inCallback, stopStarted;
  std::atomic<int> served{0};
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprA00001") != 0) return;
    inCallback.arrive();
    stopStarted.waitOpen();
    const char* id = nullptr;
    if (plugin->getScannerId(sensor, &id) == 0) ++served;
    if (plugin->reserved9(sensor, 1) == ERR_NOT_SUPPORTED) ++served;
    if (plugin->startCapture("SuprB00002", nullptr, nullptr, 0) == 0) ++served;
    if (plugin->stopCapture("SuprB00002") == 0) ++served;
    if (plugin->startCapture(sensor, nullptr, nullptr, 0) ==
        ERR_ALREADY_CAPTURING)
      ++served;
    if (plugin->finalize() == ERR_WRONG_THREAD) ++served;
  });
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(handle, 64, 48, pixels.data());
  ASSERT_TRUE(inCallback.waitArrived());
  const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
  std::thread opener([&] {
    // Open the gate once the stop has begun (its abort reached the SDK).
    eventually([&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; },
               5s);
    stopStarted.open();
  });
  int32_t result = 1;
  const bool returned = callWithin<int32_t>(
      [&] { return plugin->stopCapture("SuprA00001"); }, &result);
  opener.join();
  ASSERT_TRUE(returned) << "stop and callback wait for each other";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(served, 6);
}

// Two capture threads stop each other from their callbacks at the same
// time: one waits for the other, which is refused instead of waiting back.
TEST_F(CaptureTest, MutualStopsFromCallbacksDoNotDeadlock) {
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  Gate both;
  std::mutex resultsMutex;
  std::vector<int32_t> results;
  Recorder::instance().setImageHook([&](const char* sensor) {
    both.arrive();
    both.waitArrived(2, 5s);
    const char* other =
        strcmp(sensor, "SuprA00001") == 0 ? "SuprB00002" : "SuprA00001";
    const int32_t r = plugin->stopCapture(other);
    std::lock_guard<std::mutex> lock(resultsMutex);
    results.push_back(r);
  });
  startCapture("SuprA00001");
  startCapture("SuprB00002");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(a, 64, 48, pixels.data());
  ufsim_place_image(b, 64, 48, pixels.data());
  // The refused one's capture was stopped: it ends with its removal; then
  // the other's stop returns and its capture goes on until the finger lifts.
  const bool first =
      Recorder::instance().waitFor("", EVENT_FINGER_REMOVED, 1, 10s);
  ufsim_lift_finger(a);
  ufsim_lift_finger(b);
  ASSERT_TRUE(first) << "the two stops wait for each other";
  ASSERT_TRUE(Recorder::instance().waitFor("", EVENT_FINGER_REMOVED, 2, 10s));
  std::lock_guard<std::mutex> lock(resultsMutex);
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<int32_t>{ERR_WRONG_THREAD, 0}));
}

// A capture callback calls finalize while the monitor is removing its
// sensor (so it is no longer listed) and waits for this very thread.
TEST_F(CaptureTest, FinalizeFromACallbackOfASensorBeingRemovedIsRefused) {
  std::atomic<int32_t> finalizeResult{1};
  unplugWhileInImageCallback([&] { finalizeResult = plugin->finalize(); });
  EXPECT_EQ(finalizeResult, ERR_WRONG_THREAD);
}

// --- initialize and finalize from several threads at once ---

// A capture callback calls initialize while a host thread is finalizing (its
// sensor is being stopped): refused, and nothing new is started.
TEST_F(CaptureTest, InitializeFromACallbackWhileTheHostFinalizesIsRefused) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  Gate inCallback, finalizing;
  std::atomic<int32_t> initializeResult{1};
  Recorder::instance().setImageHook([&](const char*) {
    inCallback.arrive();
    finalizing.waitOpen();
    initializeResult = plugin->initialize(&Recorder::onEvent);
  });
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(handle, 64, 48, pixels.data());
  ASSERT_TRUE(inCallback.waitArrived());
  const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
  std::thread opener([&] {
    // The finalize is stopping the sensor: the monitor is gone already.
    eventually(
        [&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; });
    finalizing.open();
  });
  int32_t result = 1;
  const bool returned =
      callWithin<int32_t>([&] { return plugin->finalize(); }, &result);
  opener.join();
  ASSERT_TRUE(returned) << "finalize hung";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(initializeResult, ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(ufsim_call_count(UFSIM_INIT), 1);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
  const size_t after = Recorder::instance().snapshot().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Recorder::instance().snapshot().size(), after)
      << "a callback after finalize";
  EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
}

// Two host threads make the same lifecycle call at once: one does the work,
// the other answers as it would after it.
TEST_F(CaptureTest, InitializeOrFinalizeOnTwoThreadsAtOnceOneWins) {
  attach("SIM-A00001");
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    for (bool initializing : {true, false}) {
      std::atomic<int> ready{0};
      int32_t results[2] = {1, 1};
      std::vector<std::thread> callers;
      for (int32_t& r : results)
        callers.emplace_back([&, initializing] {
          ++ready;
          while (ready < 2) std::this_thread::yield();
          r = initializing ? plugin->initialize(&Recorder::onEvent)
                           : plugin->finalize();
        });
      for (std::thread& t : callers) t.join();
      std::sort(results, results + 2);
      const int32_t loser =
          initializing ? ERR_ALREADY_INITIALIZED : ERR_NOT_INITIALIZED;
      ASSERT_EQ(results[0], loser) << "round " << round;
      ASSERT_EQ(results[1], 0) << "round " << round;
    }
  }
  EXPECT_EQ(ufsim_call_count(UFSIM_INIT), kRounds);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), kRounds);
}

// finalize waits for a monitor that is inside a host callback or a slow SDK
// call; neither is cut short.
TEST_F(CaptureTest, FinalizeLetsTheMonitorFinishItsCallbackOrSdkCall) {
  for (bool inCallback : {true, false}) {
    SCOPED_TRACE(inCallback ? "in a plug callback" : "in a slow SDK call");
    ufsim_reset();
    Recorder::instance().clear();
    attach("SIM-A00001");
    Gate arrived, release;
    std::atomic<bool> callbackEnded{false};
    if (inCallback) {
      Recorder::instance().setEventHook([&](const char*, int32_t event) {
        if (event != EVENT_SENSOR_PLUGGED) return;
        arrived.arrive();
        release.waitOpen();
        std::this_thread::sleep_for(50ms);
        callbackEnded = true;
      });
    } else {
      ufsim_set_entry_delay(UFSIM_GET_SCANNER_NUMBER, 300);
    }
    initialize();
    if (inCallback) {
      ASSERT_TRUE(arrived.waitArrived());
    } else {
      ASSERT_TRUE(eventually(
          [] { return ufsim_call_count(UFSIM_GET_SCANNER_NUMBER) > 0; }));
    }
    std::atomic<bool> finalized{false};
    std::thread finalizer([&] {
      EXPECT_EQ(plugin->finalize(), 0);
      finalized = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(finalized) << "finalize did not wait for the monitor";
    release.open();
    ASSERT_TRUE(eventually([&] { return finalized.load(); }))
        << "finalize hung";
    finalizer.join();
    ufsim_set_entry_delay(UFSIM_GET_SCANNER_NUMBER, 0);
    if (inCallback) {
      EXPECT_TRUE(callbackEnded) << "the callback was cut short";
    } else {
      // The slow call returned (it was not cancelled), and the pass went on
      // to report the scanner before the SDK was released.
      const auto calls = callLog();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().entry, UFSIM_UNINIT);
      for (const ufsim_call& call : calls)
        EXPECT_NE(call.result, UFSIM_CALL_PENDING)
            << ufsim_entry_name(call.entry);
      EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_SENSOR_PLUGGED),
                1u);
    }
  }
}

// --- a scanner pulled out and plugged back in ---

// Between two passes the scanner comes back with a new handle and the same
// name: the host hears of the old sensor's end before the new one's start
// (the name leads to the old one until its unplug event has returned), and
// then the name reaches the new sensor.
TEST_F(CaptureTest, AScannerPluggedBackInIsReportedGoneBeforeItIsNew) {
  const uint32_t first = attach("SIM-A00001");
  attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  // During the old sensor's unplug event the name still leads to it.
  std::atomic<int32_t> stopInUnplug{1};
  Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
    if (event == EVENT_SENSOR_UNPLUGGED)
      stopInUnplug = plugin->stopCapture(sensor);
  });
  ufsim_detach(first);
  const uint32_t second = attach("SIM-A00001");
  ASSERT_NE(second, first);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED, 2, 15s));
  EXPECT_EQ(stopInUnplug, 0) << "the stop did not reach the capturing sensor";
  EXPECT_EQ(codesOf("SuprA00001"),
            (std::vector<int32_t>{EVENT_SENSOR_PLUGGED, EVENT_SENSOR_UNPLUGGED,
                                  EVENT_SENSOR_PLUGGED}));
  EXPECT_EQ(codesOf("SuprB00002"),
            (std::vector<int32_t>{EVENT_SENSOR_PLUGGED}));
  // The name now leads to the new, idle sensor.
  startCapture("SuprA00001");
  tap(second, "SuprA00001", 1);
}

// --- failing cycles ---

// A pulled scanner's capture fails until the monitor removes the sensor:
// after the first immediate retry the loop backs off instead of spinning,
// and a stop still ends the wait.
TEST_F(CaptureTest, AFailingCaptureBacksOffAndAStopEndsTheWait) {
  attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, UFSIM_ERR_SCANNER_GONE, -1);
  startCapture("SuprA00001");
  std::this_thread::sleep_for(1s);
  // Waits of 1, 2, 4 ... 100 ms: about 15 tries in a second; back to back
  // they would be many thousands.
  const long tries = ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE);
  EXPECT_GE(tries, 2);
  EXPECT_LE(tries, 100);
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [&] { return plugin->stopCapture("SuprA00001"); }, &result));
  EXPECT_EQ(result, 0);
  ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, 0, 0);
  EXPECT_EQ(codesOf("SuprA00001"),
            (std::vector<int32_t>{EVENT_SENSOR_PLUGGED}));
}

// A single failed capture is tried again at once: the back-off begins with
// the second failure in a row. After each of these images the next capture
// fails once. A wait before the retry, even the shortest (1 ms), puts 1 ms
// or more between the failed capture and the next in every round; the
// quickest round must be well under a third of that.
TEST_F(CaptureTest, ASingleFailedCaptureIsRetriedAtOnce) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  Recorder::instance().setImageHook(
      [](const char*) { ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, 1); });
  startCapture("SuprA00001");
  constexpr int kRounds = 20;
  for (int n = 1; n <= kRounds; ++n) tap(handle, "SuprA00001", n, n);
  ASSERT_TRUE(eventually([&] { return ufsim_waiting(handle) == 1; }));
  std::vector<ufsim_call> captures;
  for (const ufsim_call& call : callLog())
    if (call.entry == UFSIM_CAPTURE_SINGLE_IMAGE) captures.push_back(call);
  int failures = 0;
  uint64_t quickestNs = UINT64_MAX;
  for (size_t i = 0; i + 1 < captures.size(); ++i) {
    if (captures[i].result == 0) continue;
    ++failures;
    quickestNs =
        std::min(quickestNs, captures[i + 1].time_ns - captures[i].time_ns);
  }
  EXPECT_EQ(failures, kRounds);
  EXPECT_LT(quickestNs, 1000000u / 3) << "the retry waited";
}

// After an image, failures start afresh with an immediate retry and short
// waits of 1, 2 and 4 ms. Kept at the longest wait, the loop would put
// 100 ms or more before each of the three tries after the retry, in every
// round; the shortest of those gaps in three rounds must be well under a
// third of that.
TEST_F(CaptureTest, AnImageStartsTheBackOffAfresh) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  std::atomic<bool> armed{false};
  Recorder::instance().setImageHook([&](const char*) {
    if (armed.exchange(false)) ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, 4);
  });
  startCapture("SuprA00001");
  constexpr int kRounds = 3;
  int images = 0;
  uint64_t shortestNs = UINT64_MAX;
  for (int round = 0; round < kRounds; ++round) {
    // Every capture fails (after the finger waited for by the last round's
    // fifth capture): the back-off grows to its longest.
    ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, -1);
    if (round > 0) tap(handle, "SuprA00001", ++images);
    std::this_thread::sleep_for(500ms);
    // The next finger is captured; from its image callback on, four
    // captures fail, and the fifth waits for a finger.
    armed = true;
    ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, 0, 0);
    tap(handle, "SuprA00001", ++images);
    ASSERT_TRUE(eventually([&] { return ufsim_waiting(handle) == 1; }));
    std::vector<uint64_t> starts;
    for (const ufsim_call& call : callLog())
      if (call.entry == UFSIM_CAPTURE_SINGLE_IMAGE)
        starts.push_back(call.time_ns);
    ASSERT_GE(starts.size(), 5u);
    // starts: ..., failure 1, the retry (failure 2), failures 3 and 4 after
    // waits, the fifth capture after a wait.
    for (size_t i = starts.size() - 3; i < starts.size(); ++i)
      shortestNs = std::min(shortestNs, starts[i] - starts[i - 1]);
  }
  EXPECT_LT(shortestNs, 100000000u / 3)
      << "the back-off went on after the image";
}

// --- stops ---

// A second stop while the first still waits for the capture thread (held
// in the image callback) waits for it too, then answers that capture is not
// running.
TEST_F(CaptureTest, ASecondStopDuringAStopWaitsForItThenAnswersNotCapturing) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  Gate inCallback, release;
  Recorder::instance().setImageHook([&](const char*) {
    inCallback.arrive();
    release.waitOpen();
  });
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(handle, 64, 48, pixels.data());
  ASSERT_TRUE(inCallback.waitArrived());
  const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
  std::atomic<int32_t> first{1}, second{1};
  std::atomic<size_t> removalsSeenBySecond{99};
  std::thread firstStop([&] { first = plugin->stopCapture("SuprA00001"); });
  ASSERT_TRUE(eventually(
      [&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; }));
  std::thread secondStop([&] {
    second = plugin->stopCapture("SuprA00001");
    removalsSeenBySecond =
        Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second, 1) << "the second stop returned during the first";
  release.open();
  firstStop.join();
  secondStop.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, ERR_NOT_CAPTURING);
  EXPECT_EQ(removalsSeenBySecond, 1u) << "returned before the thread ended";
}

// A capture started again waits in the SDK for a finger; its stop releases
// it like the first one's.
TEST_F(CaptureTest, ARestartedCaptureWaitingInTheSdkIsReleasedByItsStop) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    startCapture("SuprA00001");
    ASSERT_TRUE(eventually([&] { return ufsim_waiting(handle) == 1; }));
    int32_t result = 1;
    ASSERT_TRUE(callWithin<int32_t>(
        [&] { return plugin->stopCapture("SuprA00001"); }, &result, 5s))
        << "the stop waits for a finger";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ufsim_waiting(handle), 0);
  }
}

// Parameter 201 is set to 0, "no timeout": a capture waits for a finger
// however long it takes, with no time-out and no second call.
TEST_F(CaptureTest, ACaptureWaitsForAFingerWithoutATimeout) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  startCapture("SuprA00001");
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(ufsim_call_count(UFSIM_SET_PARAMETER), 1);
  EXPECT_EQ(ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE), 1);
  EXPECT_EQ(ufsim_waiting(handle), 1);
  tap(handle, "SuprA00001", 1);
}

// --- two plug-in objects in one process ---

// The capture callbacks of two managers stop each other's sensors at the
// same time: one stop waits for the other thread, the other is refused.
TEST_F(CaptureTest, MutualStopsAcrossTwoPluginObjectsDoNotDeadlock) {
  KvCaptureBase* other = library.create();
  ASSERT_NE(other, nullptr);
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  initialize();
  ASSERT_EQ(other->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED, 2));
  Gate both;
  std::mutex resultsMutex;
  std::vector<int32_t> results;
  // A captures through `plugin`, B through `other`; each stops the other.
  Recorder::instance().setImageHook([&](const char* sensor) {
    both.arrive();
    both.waitArrived(2, 5s);
    const bool isA = strcmp(sensor, "SuprA00001") == 0;
    const int32_t r = isA ? other->stopCapture("SuprB00002")
                          : plugin->stopCapture("SuprA00001");
    std::lock_guard<std::mutex> lock(resultsMutex);
    results.push_back(r);
  });
  startCapture("SuprA00001");
  ASSERT_EQ(other->startCapture("SuprB00002", &Recorder::onEvent,
                                &Recorder::onImage, 0),
            0);
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(a, 64, 48, pixels.data());
  ufsim_place_image(b, 64, 48, pixels.data());
  const bool first =
      Recorder::instance().waitFor("", EVENT_FINGER_REMOVED, 1, 10s);
  ufsim_lift_finger(a);
  ufsim_lift_finger(b);
  ASSERT_TRUE(first) << "the two stops wait for each other";
  ASSERT_TRUE(Recorder::instance().waitFor("", EVENT_FINGER_REMOVED, 2, 10s));
  {
    std::lock_guard<std::mutex> lock(resultsMutex);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int32_t>{ERR_WRONG_THREAD, 0}));
  }
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [other] {
        delete other;
        return 0;
      },
      &result));
}

// --- the host destroys the manager from inside its own callbacks ---

bool waitUntilUninit(long expected) {
  return eventually([&] { return ufsim_call_count(UFSIM_UNINIT) >= expected; });
}

// Threads of this process, from /proc/self/task.
int threadCount() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* task = readdir(tasks))
      if (task->d_name[0] != '.') ++n;
    closedir(tasks);
  }
  return n;
}

// Threads before the test starts the plug-in. One thread is started and
// joined first: a sanitizer's runtime may start a helper thread of its own
// at the first thread creation.
int threadsBefore() {
  std::thread([] {}).join();
  return threadCount();
}

// The thread the manager was destroyed on goes on until its callback and
// its cleanup are done; it must then end, and the library may be unloaded
// (the fixture does) only after that.
bool pluginThreadsEnd(int baseline) {
  return eventually([&] { return threadCount() <= baseline; });
}

TEST_F(CaptureTest, DestroyedFromAPlugEventTearsDownAndReleasesTheSdk) {
  const uint32_t a = attach("SIM-A00001");
  attach("SIM-B00002");
  ufsim_set_tapping(a, 1, 1);
  // A starts capturing from its plug event; the manager is destroyed from
  // B's, which follows on the monitor thread.
  Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
    if (event != EVENT_SENSOR_PLUGGED) return;
    if (strcmp(sensor, "SuprA00001") == 0) {
      plugin->startCapture(sensor, &Recorder::onEvent, &Recorder::onImage, 0);
      Recorder::instance().waitFor(sensor, EVENT_FINGER_REMOVED, 2, 5s);
    } else {
      KvCaptureBase* doomed = plugin;
      plugin = nullptr;
      delete doomed;
    }
  });
  const int threads = threadsBefore();
  initialize();
  EXPECT_TRUE(waitUntilUninit(1)) << "the SDK was not released";
  EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left running";
  EXPECT_EQ(plugin, nullptr);
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_PLACED),
            Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED));
}

TEST_F(CaptureTest, DestroyedFromAFingerCallbackLetsThatThreadCleanUp) {
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  const int threads = threadsBefore();
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  startCapture("SuprB00002");
  ufsim_set_tapping(b, 2, 1);  // B captures all along
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_FINGER_REMOVED));
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprA00001") != 0 || !plugin) return;
    KvCaptureBase* doomed = plugin;
    plugin = nullptr;
    delete doomed;
  });
  startCapture("SuprA00001");
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(a, 64, 48, pixels.data());
  EXPECT_TRUE(waitUntilUninit(1)) << "the SDK was not released";
  EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left running";
  // The destroying thread's cycle still ended with its removal.
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED));
  const size_t after = Recorder::instance().snapshot().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Recorder::instance().snapshot().size(), after);
}

// The entry being removed is taken over by the teardown together with the
// one listed behind it (B), each destroyed once.
TEST_F(CaptureTest, DestroyedFromACallbackWhileTheMonitorRemovesThatSensor) {
  attach("SIM-B00002");
  const int threads = threadsBefore();
  unplugWhileInImageCallback([&] {
    KvCaptureBase* doomed = plugin;
    plugin = nullptr;
    delete doomed;
  });
  EXPECT_TRUE(waitUntilUninit(1)) << "the SDK was not released";
  EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left running";
}

// The name given to a plug or unplug callback is the host's to read until
// the callback returns, also after it destroyed the manager.
TEST_F(CaptureTest, DestroyedFromAMonitorCallbackTheNameStaysValid) {
  for (int32_t destroyOn : {EVENT_SENSOR_PLUGGED, EVENT_SENSOR_UNPLUGGED}) {
    SCOPED_TRACE(destroyOn);
    ufsim_reset();
    Recorder::instance().clear();
    if (!plugin) plugin = library.create();
    ASSERT_NE(plugin, nullptr);
    const uint32_t handle = attach("SIM-A00001");
    std::mutex readMutex;
    std::string readAfter;
    Recorder::instance().setEventHook([&](const char* sensor, int32_t event) {
      if (event != destroyOn || !plugin) return;
      KvCaptureBase* doomed = plugin;
      plugin = nullptr;
      delete doomed;
      std::lock_guard<std::mutex> lock(readMutex);
      readAfter = sensor;
    });
    const int threads = threadsBefore();
    initialize();
    ASSERT_TRUE(
        Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
    if (destroyOn == EVENT_SENSOR_UNPLUGGED) {
      ufsim_detach(handle);
      ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001",
                                               EVENT_SENSOR_UNPLUGGED, 1, 15s));
    }
    EXPECT_TRUE(waitUntilUninit(1)) << "the SDK was not released";
    EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left";
    std::lock_guard<std::mutex> lock(readMutex);
    EXPECT_EQ(readAfter, "SuprA00001");
  }
}

// --- two plug-in objects acting on each other from callbacks ---

// Each of two objects has a scanner of its own and captures; the host acts on
// the other object from a callback of each, both at once.
class TwoObjectsTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    other = library.create();
    ASSERT_NE(other, nullptr);
    a = attach("SIM-A00001");
    b = attach("SIM-B00002");
  }
  void TearDown() override {
    if (other) {
      int32_t result = 0;
      KvCaptureBase* doomed = other;
      EXPECT_TRUE(callWithin<int32_t>(
          [doomed] {
            delete doomed;
            return 0;
          },
          &result))
          << "destroying the other object hung";
    }
    CaptureTest::TearDown();
  }
  // Both objects initialized, A capturing on `plugin`, B on `other`, and a
  // finger placed on each.
  void captureOnBoth() {
    initialize();
    ASSERT_EQ(other->initialize(&Recorder::onEvent), 0);
    ASSERT_TRUE(
        Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED, 2));
    startCapture("SuprA00001");
    ASSERT_EQ(other->startCapture("SuprB00002", &Recorder::onEvent,
                                  &Recorder::onImage, 0),
              0);
    const auto pixels = pattern(64, 48, 1);
    ufsim_place_image(a, 64, 48, pixels.data());
    ufsim_place_image(b, 64, 48, pixels.data());
  }
  // Waits for the two callbacks' results, sorted; fewer on a hang.
  std::vector<int32_t> results(size_t n = 2) {
    eventually(
        [&] {
          std::lock_guard<std::mutex> lock(resultsMutex);
          return resultList.size() >= n;
        },
        10s);
    std::lock_guard<std::mutex> lock(resultsMutex);
    std::vector<int32_t> sorted = resultList;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  void addResult(int32_t r) {
    std::lock_guard<std::mutex> lock(resultsMutex);
    resultList.push_back(r);
  }
  // Lifts both fingers, drops the image hook and finalizes both objects,
  // within the bounded wait.
  void liftAndFinalizeBoth() {
    ufsim_lift_finger(a);
    ufsim_lift_finger(b);
    Recorder::instance().setImageHook(nullptr);
    int32_t result = 1;
    ASSERT_TRUE(callWithin<int32_t>(
        [&] {
          plugin->finalize();
          other->finalize();
          return 0;
        },
        &result))
        << "finalizing both objects hung";
  }

  KvCaptureBase* other = nullptr;
  uint32_t a = 0, b = 0;
  Gate both;
  std::mutex resultsMutex;
  std::vector<int32_t> resultList;
};

// The image callbacks of A and B each finalize, or stop a sensor of, the
// other object: the wait that would close the cycle is refused, the other
// goes on.
TEST_F(TwoObjectsTest, MutualFinalizesAndStopsFromImageCallbacksDoNotHang) {
  struct Case {
    const char* what;
    bool aStopsInstead;  // A's callback stops B's sensor instead
  };
  for (const Case& c :
       {Case{"finalize / finalize", false}, Case{"stop / finalize", true}}) {
    SCOPED_TRACE(c.what);
    Recorder::instance().clear();
    {
      std::lock_guard<std::mutex> lock(resultsMutex);
      resultList.clear();
    }
    auto gate = std::make_shared<Gate>();
    Recorder::instance().setImageHook([&, c, gate](const char* sensor) {
      gate->arrive();
      gate->waitArrived(2, 5s);
      if (strcmp(sensor, "SuprA00001") == 0) {
        addResult(c.aStopsInstead ? other->stopCapture("SuprB00002")
                                  : other->finalize());
      } else {
        addResult(plugin->finalize());
      }
    });
    captureOnBoth();
    EXPECT_EQ(results(), (std::vector<int32_t>{ERR_WRONG_THREAD, 0}))
        << "the two waits hang each other";
    liftAndFinalizeBoth();
    if (HasFatalFailure()) return;
    EXPECT_EQ(Recorder::instance().count("", EVENT_FINGER_PLACED),
              Recorder::instance().count("", EVENT_FINGER_REMOVED));
  }
}

// A host thread finalizes B and waits for B's capture thread, which waits
// in a stop for A's capture thread; A's callback then finalizes or
// initializes B. It would wait behind that finalize for itself: refused at
// once, with the answer of a call on the object's own threads.
TEST_F(TwoObjectsTest, ACallWaitingBehindAFinalizeForTheCallerIsRefused) {
  struct Case {
    bool initialize;
    int32_t expected;
  };
  for (const Case& c :
       {Case{false, ERR_WRONG_THREAD}, Case{true, ERR_ALREADY_INITIALIZED}}) {
    SCOPED_TRACE(c.initialize ? "initialize" : "finalize");
    Recorder::instance().clear();
    {
      std::lock_guard<std::mutex> lock(resultsMutex);
      resultList.clear();
    }
    auto inA = std::make_shared<Gate>(), releaseA = std::make_shared<Gate>();
    std::atomic<int32_t> bStop{1};
    Recorder::instance().setImageHook([&, c, inA, releaseA](const char* s) {
      if (strcmp(s, "SuprA00001") == 0) {
        inA->arrive();
        releaseA->waitOpen(10s);
        addResult(c.initialize ? other->initialize(&Recorder::onEvent)
                               : other->finalize());
      } else {
        inA->waitArrived(1, 5s);
        bStop = plugin->stopCapture("SuprA00001");  // waits for A's thread
      }
    });
    const long abortsBefore = ufsim_call_count(UFSIM_ABORT_CAPTURING);
    captureOnBoth();
    ASSERT_TRUE(inA->waitArrived());
    ASSERT_TRUE(eventually([&] {
      return ufsim_call_count(UFSIM_ABORT_CAPTURING) > abortsBefore;
    }));  // B's callback is in its stop of A
    auto abortsOfB = [&] {
      int n = 0;
      for (const ufsim_call& call : callLog())
        n += call.entry == UFSIM_ABORT_CAPTURING && call.handle == b;
      return n;
    };
    const int bAbortsBefore = abortsOfB();
    auto finalized = std::make_shared<std::atomic<int32_t>>(1);
    KvCaptureBase* objectB = other;
    startDetached([finalized, objectB] { *finalized = objectB->finalize(); });
    // B's finalize has stopped B's capture and waits for B's thread.
    ASSERT_TRUE(eventually([&] { return abortsOfB() > bAbortsBefore; }));
    releaseA->open();
    EXPECT_EQ(results(1), (std::vector<int32_t>{c.expected}))
        << "the call waits for its own thread";
    EXPECT_TRUE(eventually([&] { return *finalized == 0; }))
        << "the host's finalize did not return";
    EXPECT_EQ(bStop, 0);
    liftAndFinalizeBoth();
    if (HasFatalFailure()) return;
  }
}

// The two monitors each finalize the other object from their first plug
// event (each object lists both scanners; a gate pairs the first event of
// each monitor).
namespace plug_hooks {
std::function<void(int object, const char* sensor, int32_t event)> hook;
void onEventOfA(const char* sensor, int32_t event) {
  hook(0, sensor, event);
  Recorder::onEvent(sensor, event);
}
void onEventOfB(const char* sensor, int32_t event) {
  hook(1, sensor, event);
  Recorder::onEvent(sensor, event);
}
}  // namespace plug_hooks

TEST_F(TwoObjectsTest, MutualFinalizesFromPlugEventsDoNotHang) {
  std::atomic<bool> firstOf[2] = {{true}, {true}};
  plug_hooks::hook = [&](int object, const char*, int32_t event) {
    if (event != EVENT_SENSOR_PLUGGED || !firstOf[object].exchange(false))
      return;
    both.arrive();
    both.waitArrived(2, 5s);
    addResult(object == 0 ? other->finalize() : plugin->finalize());
  };
  ASSERT_EQ(plugin->initialize(&plug_hooks::onEventOfA), 0);
  ASSERT_EQ(other->initialize(&plug_hooks::onEventOfB), 0);
  EXPECT_EQ(results(), (std::vector<int32_t>{ERR_WRONG_THREAD, 0}))
      << "each monitor waits for the other";
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [&] {
        plugin->finalize();
        other->finalize();
        return 0;
      },
      &result));
}

// The same with both monitors destroying the other object from their first
// plug event: one of them leaves the other's monitor to return on its own.
TEST_F(TwoObjectsTest, MutualDeletesFromPlugEventsBothReturn) {
  KvCaptureBase* objects[2] = {plugin, other};
  plugin = other = nullptr;  // the callbacks destroy them
  const int threads = threadsBefore();
  std::atomic<bool> firstOf[2] = {{true}, {true}};
  plug_hooks::hook = [&](int object, const char*, int32_t event) {
    if (event != EVENT_SENSOR_PLUGGED || !firstOf[object].exchange(false))
      return;
    both.arrive();
    both.waitArrived(2, 5s);
    delete objects[1 - object];
    addResult(0);
  };
  ASSERT_EQ(objects[0]->initialize(&plug_hooks::onEventOfA), 0);
  ASSERT_EQ(objects[1]->initialize(&plug_hooks::onEventOfB), 0);
  EXPECT_EQ(results(), (std::vector<int32_t>{0, 0})) << "a delete hangs";
  EXPECT_TRUE(waitUntilUninit(2)) << "an SDK instance was not released";
  EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left running";
}

// The image callbacks of A and B each destroy the other object. A destructor
// cannot refuse: one of them leaves the thread that waits for it to end on
// its own. Both deletes return, both SDK instances are released, every
// plug-in thread ends, and each finger still ends with its removal.
TEST_F(TwoObjectsTest, MutualDeletesFromImageCallbacksBothReturn) {
  KvCaptureBase* objects[2] = {plugin, other};
  plugin = other = nullptr;  // the callbacks destroy them
  const int threads = threadsBefore();
  Recorder::instance().setImageHook([&](const char* sensor) {
    both.arrive();
    both.waitArrived(2, 5s);
    delete objects[strcmp(sensor, "SuprA00001") == 0 ? 1 : 0];
    addResult(0);
  });
  ASSERT_EQ(objects[0]->initialize(&Recorder::onEvent), 0);
  ASSERT_EQ(objects[1]->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED, 2));
  ASSERT_EQ(objects[0]->startCapture("SuprA00001", &Recorder::onEvent,
                                     &Recorder::onImage, 0),
            0);
  ASSERT_EQ(objects[1]->startCapture("SuprB00002", &Recorder::onEvent,
                                     &Recorder::onImage, 0),
            0);
  const auto pixels = pattern(64, 48, 1);
  ufsim_place_image(a, 64, 48, pixels.data());
  ufsim_place_image(b, 64, 48, pixels.data());
  EXPECT_EQ(results(), (std::vector<int32_t>{0, 0})) << "a delete hangs";
  EXPECT_TRUE(waitUntilUninit(2)) << "an SDK instance was not released";
  EXPECT_TRUE(pluginThreadsEnd(threads)) << "a plug-in thread is left running";
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED), 1u);
  EXPECT_EQ(Recorder::instance().count("SuprB00002", EVENT_FINGER_REMOVED), 1u);
}

// Without a cycle, one object's callback finalizes the other, whose capture
// thread waits for a finger all along: that finalize stops it, waits for the
// other's threads and answers 0.
TEST_F(TwoObjectsTest, FinalizingTheOtherObjectWithoutACycleAnswers0) {
  std::atomic<int32_t> result{1};
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprA00001") == 0) result = other->finalize();
  });
  initialize();
  ASSERT_EQ(other->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED, 2));
  ASSERT_EQ(other->startCapture("SuprB00002", &Recorder::onEvent,
                                &Recorder::onImage, 0),
            0);
  ASSERT_TRUE(eventually([&] { return ufsim_waiting(b) == 1; }));
  startCapture("SuprA00001");
  tap(a, "SuprA00001", 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ufsim_waiting(b), 0) << "B's capture was not stopped";
  EXPECT_EQ(other->finalize(), ERR_NOT_INITIALIZED);
}

// --- what the host is given ---

// The image stays the plug-in's buffer, untouched, until the removal
// callback of the same finger has returned.
namespace pixels_held {
std::mutex mutex;
const unsigned char* given = nullptr;
std::vector<unsigned char> copy;
std::vector<bool> intactAtRemoval;
void onImage(const char*, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t, int32_t) {
  std::lock_guard<std::mutex> lock(mutex);
  given = pixels;
  copy.assign(pixels, pixels + static_cast<size_t>(width) * height);
}
void onEvent(const char* sensor, int32_t event) {
  if (event == EVENT_FINGER_REMOVED) {
    std::lock_guard<std::mutex> lock(mutex);
    intactAtRemoval.push_back(given &&
                              memcmp(given, copy.data(), copy.size()) == 0);
    given = nullptr;
  }
  Recorder::onEvent(sensor, event);
}
}  // namespace pixels_held

TEST_F(CaptureTest, PixelsStayValidAndUnchangedThroughTheRemovalCallback) {
  const uint32_t handle = attach("SIM-A00001");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ASSERT_EQ(plugin->startCapture("SuprA00001", &pixels_held::onEvent,
                                 &pixels_held::onImage, 0),
            0);
  for (int n = 1; n <= 3; ++n) {
    const auto pixels = pattern(64, 48, n);
    ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
    ASSERT_TRUE(
        Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_PLACED, n));
    std::this_thread::sleep_for(20ms);  // finger polls run meanwhile
    ufsim_lift_finger(handle);
    ASSERT_TRUE(
        Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED, n));
  }
  std::lock_guard<std::mutex> lock(pixels_held::mutex);
  EXPECT_EQ(pixels_held::intactAtRemoval, std::vector<bool>(3, true));
}

// --- waits that are over, and stops that go out together ---

// A wait that is over leaves nothing behind: A's capture thread stops B from
// its image callback; B, started again, stops A from its own image callback.
// A's thread waits for nothing by then, so the stop closes no cycle and
// answers 0 (a record of A's old wait for B would look like one).
TEST_F(CaptureTest, AWaitThatIsOverClosesNoCycleLater) {
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  std::atomic<int32_t> stopB{1}, stopA{1};
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprA00001") == 0) {
      stopB = plugin->stopCapture("SuprB00002");
    } else {
      stopA = plugin->stopCapture("SuprA00001");
    }
  });
  startCapture("SuprA00001");
  startCapture("SuprB00002");
  tap(a, "SuprA00001", 1);
  ASSERT_EQ(stopB.load(), 0);
  startCapture("SuprB00002");
  tap(b, "SuprB00002", 1);
  EXPECT_EQ(stopA.load(), 0) << "a wait that was over counted as a cycle";
}

// finalize aborts every sensor's capture before it waits for any of them:
// with B's capture thread held in its image callback, A's capture is
// aborted while B is still held, not only once B has let go. (B is the
// newest sensor, the first in the list.)
TEST_F(CaptureTest, FinalizeAbortsEveryCaptureBeforeWaitingForOne) {
  const uint32_t a = attach("SIM-A00001");
  const uint32_t b = attach("SIM-B00002");
  initialize();
  ASSERT_TRUE(Recorder::instance().waitFor("SuprB00002", EVENT_SENSOR_PLUGGED));
  auto abortsOf = [](uint32_t handle) {
    int n = 0;
    for (const ufsim_call& call : callLog())
      if (call.entry == UFSIM_ABORT_CAPTURING && call.handle == handle) ++n;
    return n;
  };
  Gate inCallback;
  std::atomic<bool> abortedWhileHeld{false};
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprB00002") != 0) return;
    inCallback.arrive();
    // Bounded: a finalize that waits for B first only aborts A afterwards.
    abortedWhileHeld = eventually([&] { return abortsOf(a) > 0; }, 3s);
  });
  startCapture("SuprA00001");
  startCapture("SuprB00002");
  const auto pixels = pattern(64, 48, 1);
  ASSERT_EQ(ufsim_place_image(b, 64, 48, pixels.data()), UFSIM_OK);
  ASSERT_TRUE(inCallback.waitArrived(1, 10s));
  ASSERT_EQ(abortsOf(a), 0);
  int32_t result = 1;
  ASSERT_TRUE(
      callWithin<int32_t>([&] { return plugin->finalize(); }, &result, 20s));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(abortedWhileHeld.load())
      << "finalize waited for B before it aborted A";
}

// Two threads of one object are left to themselves by its destroy: the
// object's capture threads on A and C each stop the other object's sensor B
// from their image callbacks, and B's capture thread, in its own image
// callback, destroys the first object meanwhile. Both are left to end on
// their own; the SDK is released once, by the last of them to end, not by
// each.
TEST_F(TwoObjectsTest, ThreadsLeftByADestroyReleaseTheSdkOnce) {
  const uint32_t c = attach("SIM-C00003");
  initialize();
  ASSERT_EQ(other->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprC00003", EVENT_SENSOR_PLUGGED, 2));
  auto abortsOf = [](uint32_t handle) {
    int n = 0;
    for (const ufsim_call& call : callLog())
      if (call.entry == UFSIM_ABORT_CAPTURING && call.handle == handle) ++n;
    return n;
  };
  Gate bHeld, stopping;
  std::atomic<bool> destroyed{false};
  Recorder::instance().setImageHook([&](const char* sensor) {
    if (strcmp(sensor, "SuprB00002") == 0) {
      bHeld.arrive();
      // Both stops are inside their wait for this thread (each has aborted
      // B's capture once) before the object goes.
      stopping.waitArrived(2, 10s);
      eventually([&] { return abortsOf(b) >= 2; }, 10s);
      KvCaptureBase* doomed = plugin;
      plugin = nullptr;
      delete doomed;
      destroyed = true;
    } else {
      bHeld.waitOpen(10s);
      stopping.arrive();
      addResult(other->stopCapture("SuprB00002"));
    }
  });
  ASSERT_EQ(other->startCapture("SuprB00002", &Recorder::onEvent,
                                &Recorder::onImage, 0),
            0);
  startCapture("SuprA00001");
  startCapture("SuprC00003");
  const auto pixels = pattern(64, 48, 1);
  ASSERT_EQ(ufsim_place_image(b, 64, 48, pixels.data()), UFSIM_OK);
  ASSERT_TRUE(bHeld.waitArrived(1, 10s));
  bHeld.open();
  ASSERT_EQ(ufsim_place_image(a, 64, 48, pixels.data()), UFSIM_OK);
  ASSERT_EQ(ufsim_place_image(c, 64, 48, pixels.data()), UFSIM_OK);
  // The first stop ends B's capture; the second waits for the same end and
  // answers that B is not capturing.
  EXPECT_EQ(results(2), (std::vector<int32_t>{ERR_NOT_CAPTURING, 0}));
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }, 10s));
  // Released once both have ended; the other object still holds its own.
  EXPECT_TRUE(waitUntilUninit(1)) << "the SDK was not released";
  ufsim_lift_finger(a);
  ufsim_lift_finger(b);
  ufsim_lift_finger(c);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
  Recorder::instance().setImageHook(nullptr);
}

}  // namespace
}  // namespace kvtest
