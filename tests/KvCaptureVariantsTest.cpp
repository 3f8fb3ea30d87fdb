// SPDX-License-Identifier: Apache-2.0
// The plug-in against SDK libraries that are missing or lack an entry point.
// Each case runs in a process of its own whose library path leads to one
// build of the simulator (or to none); the simulator is reached through
// dlopen("UFScannerC.dll"), as the plug-in reaches it.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <string>

#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace kvtest {
namespace {

// The control API of whichever "UFScannerC.dll" the library search finds.
struct Simulator {
  Simulator() : handle(dlopen("UFScannerC.dll", RTLD_NOW | RTLD_GLOBAL)) {
    if (!handle) return;
    attach = reinterpret_cast<decltype(attach)>(dlsym(handle, "ufsim_attach"));
    placeImage = reinterpret_cast<decltype(placeImage)>(
        dlsym(handle, "ufsim_place_image"));
    lift = reinterpret_cast<decltype(lift)>(dlsym(handle, "ufsim_lift_finger"));
    callCount = reinterpret_cast<decltype(callCount)>(
        dlsym(handle, "ufsim_call_count"));
  }
  void* handle;
  int (*attach)(const char*, uint32_t*) = nullptr;
  int (*placeImage)(uint32_t, int, int, const unsigned char*) = nullptr;
  int (*lift)(uint32_t) = nullptr;
  long (*callCount)(ufsim_entry) = nullptr;
};

// User and system CPU time of the whole process so far.
#ifdef _WIN32
double processCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {  // in units of 100 ns
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
}
#else
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}
#endif

class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library.handle, nullptr);
    plugin = library.create();
    ASSERT_NE(plugin, nullptr);
  }
  void TearDown() override { delete plugin; }
  // The library search found the simulator built without `entry`.
  ::testing::AssertionResult simulatorLacks(const char* entry) {
    if (!sim.handle)
      return ::testing::AssertionFailure() << "no UFScannerC.dll found";
    if (dlsym(sim.handle, entry))
      return ::testing::AssertionFailure() << "not the build without " << entry;
    return ::testing::AssertionSuccess();
  }
  // Attaches a scanner, initializes and starts capture on it.
  uint32_t startOne() {
    uint32_t handle = 0;
    EXPECT_EQ(sim.attach("SIM-A00001", &handle), UFSIM_OK);
    EXPECT_EQ(plugin->initialize(&Recorder::onEvent), 0);
    EXPECT_TRUE(
        Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
    EXPECT_EQ(plugin->startCapture("SuprA00001", &Recorder::onEvent,
                                   &Recorder::onImage, 0),
              0);
    return handle;
  }
  PluginLibrary library;
  KvCaptureBase* plugin = nullptr;
  Simulator sim;
  std::vector<unsigned char> pixels = std::vector<unsigned char>(32 * 32, 0x40);
};

TEST_F(VariantTest, MissingLibraryIsALoadErrorUntilTheLibraryIsThere) {
  ASSERT_EQ(dlopen("UFScannerC.dll", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(plugin->initialize(&Recorder::onEvent), ERR_LIBRARY_LOAD);
  EXPECT_EQ(plugin->finalize(), ERR_NOT_INITIALIZED);
  // Loaded by path, the simulator answers to its file name from now on.
  void* loaded = dlopen(KV_SIM_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  EXPECT_EQ(plugin->initialize(&Recorder::onEvent), 0);
  EXPECT_EQ(plugin->finalize(), 0);
}

TEST_F(VariantTest, WithoutInitTheBindingAnswersZeroAndCaptureWorks) {
  ASSERT_TRUE(simulatorLacks("UFS_Init"));
  const uint32_t handle = startOne();
  sim.placeImage(handle, 32, 32, pixels.data());
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", kImage));
  sim.lift(handle);
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED));
  EXPECT_EQ(plugin->finalize(), 0);
}

TEST_F(VariantTest, WithoutFingerOnTheFingerWaitLastsUntilTheStop) {
  ASSERT_TRUE(simulatorLacks("UFS_IsFingerOn"));
  const uint32_t handle = startOne();
  sim.placeImage(handle, 32, 32, pixels.data());
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", kImage));
  sim.lift(handle);
  // The capture thread waits for the stop without polling: over a second
  // and a half the process uses far less than a sixth of a core, where a
  // thread that polls would use most of one.
  const double cpuBefore = processCpuSeconds();
  EXPECT_FALSE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED,
                                            1, 1500ms));
  EXPECT_LT(processCpuSeconds() - cpuBefore, 0.25);
  int32_t result = 1;
  ASSERT_TRUE(callWithin<int32_t>(
      [&] { return plugin->stopCapture("SuprA00001"); }, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED), 1u);
  EXPECT_EQ(plugin->finalize(), 0);
}

TEST_F(VariantTest, WithoutAbortAStopWaitsForTheCaptureToReturn) {
  ASSERT_TRUE(simulatorLacks("UFS_AbortCapturing"));
  const uint32_t handle = startOne();
  eventually([&] { return sim.callCount(UFSIM_CAPTURE_SINGLE_IMAGE) > 0; }, 5s);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(plugin->stopCapture("SuprA00001"), 0);
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "nothing can release the capture but a finger";
  sim.placeImage(handle, 32, 32, pixels.data());
  stopper.join();
  // The released capture delivered its image; the finger wait was skipped.
  EXPECT_EQ(Recorder::instance().count("SuprA00001", kImage), 1u);
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_REMOVED), 1u);
  EXPECT_EQ(plugin->finalize(), 0);
}

}  // namespace
}  // namespace kvtest
