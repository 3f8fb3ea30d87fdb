// SPDX-License-Identifier: Apache-2.0
// The manager driven directly (the core library is linked in): the nothrow
// allocations it makes on its own threads fail on request, and the host
// thread that starts the monitor is held back right after the start (the
// binary is linked with -Wl,--wrap=pthread_create).
#include <gtest/gtest.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "plugin/KvCaptureSuprema.h"
#include "plugin/SensorEntry.h"
#include "sensor/KvSensorSuprema.h"
#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace {

enum class On { kMonitor, kCaptureThread };
std::atomic<size_t> failSize{0};  // 0: fail nothing
std::atomic<On> failOn{On::kMonitor};
std::atomic<int> failed{0};

bool shouldFail(size_t size) {
  if (failSize.load() != size || !currentThread.group) return false;
  const bool onCapture = currentThread.sensor != 0;
  if (onCapture != (failOn.load() == On::kCaptureThread)) return false;
  size_t expected = size;
  if (!failSize.compare_exchange_strong(expected, 0)) return false;  // once
  ++failed;
  return true;
}

std::atomic<bool> holdNextStart{false};
std::atomic<bool> holding{false};  // inside initialize, held back

}  // namespace

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                          void*);
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*routine)(void*), void* argument) {
  const int result = __real_pthread_create(thread, attr, routine, argument);
  if (result == 0 && holdNextStart.exchange(false)) {
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holding = false;
  }
  return result;
}
}

// Otherwise the ordinary operator new, so that delete (and a sanitizer's
// check that it matches) sees what it expects.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (shouldFail(size)) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  if (shouldFail(size)) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace kvtest {
namespace {

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ufsim_reset();
    Recorder::instance().clear();
    failed = 0;
    ASSERT_EQ(ufsim_attach("SIM-A00001", &handle), UFSIM_OK);
    ufsim_set_timing(handle, 0, 1);
  }
  void TearDown() override {
    failSize = 0;
    delete manager;
    ufsim_reset();
  }
  uint32_t handle = 0;
  KvCaptureSuprema* manager = new KvCaptureSuprema();
};

// Nothing half-built is linked or reported; the next pass tries again.
TEST_F(AllocTest, ASensorThatCannotBeAllocatedIsAddedByTheNextPass) {
  for (size_t size : {sizeof(SensorEntry), sizeof(KvSensorSuprema)}) {
    SCOPED_TRACE(size);
    Recorder::instance().clear();
    failOn = On::kMonitor;
    failSize = size;
    failed = 0;
    ASSERT_EQ(manager->initialize(&Recorder::onEvent), 0);
    // The first pass runs at once; its allocation fails.
    eventually([] { return failed > 0; }, 5s);
    ASSERT_EQ(failed, 1);
    const char* id = nullptr;
    EXPECT_EQ(manager->getScannerId("SuprA00001", &id), ERR_UNKNOWN_SENSOR);
    EXPECT_EQ(Recorder::instance().count("", EVENT_SENSOR_PLUGGED), 0u);
    // About five seconds later the second pass adds it.
    EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED,
                                             1, 15s));
    EXPECT_EQ(manager->getScannerId("SuprA00001", &id), 0);
    ASSERT_EQ(manager->finalize(), 0);
  }
}

// No callback comes before initialize has returned on its host thread, even
// when that thread is held back for a while right after the monitor started
// (while it is held, it is certainly still inside initialize).
TEST(StartOrderTest, NoCallbackBeforeInitializeHasReturned) {
  ufsim_reset();
  Recorder::instance().clear();
  uint32_t handle = 0;
  ASSERT_EQ(ufsim_attach("SIM-A00001", &handle), UFSIM_OK);
  std::atomic<int> early{0};
  Recorder::instance().setEventHook([&](const char*, int32_t event) {
    if (event == EVENT_SENSOR_PLUGGED && holding) ++early;
  });
  KvCaptureSuprema manager;
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    holdNextStart = true;
    ASSERT_EQ(manager.initialize(&Recorder::onEvent), 0);
    EXPECT_FALSE(holdNextStart) << "the monitor was not started here";
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED,
                                             round));
    EXPECT_EQ(early, 0) << "a callback came while initialize still ran";
    ASSERT_EQ(manager.finalize(), 0);
  }
  Recorder::instance().clear();
  ufsim_reset();
}

TEST_F(AllocTest, APixelBufferThatCannotBeAllocatedSkipsThatImage) {
  ASSERT_EQ(manager->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED));
  ASSERT_EQ(manager->startCapture("SuprA00001", &Recorder::onEvent,
                                  &Recorder::onImage, 0),
            0);
  failOn = On::kCaptureThread;
  failSize = static_cast<size_t>(64) * 48;
  std::vector<unsigned char> pixels(64 * 48, 0x80);
  ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
  eventually(
      [] { return ufsim_call_count(UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER) > 0; },
      5s);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(ufsim_call_count(UFSIM_GET_CAPTURE_IMAGE_BUFFER), 0);
  EXPECT_EQ(Recorder::instance().count("SuprA00001", EVENT_FINGER_PLACED), 0u);
  // The next finger arrives as usual.
  ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", kImage));
  ufsim_lift_finger(handle);
  EXPECT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_FINGER_REMOVED));
  EXPECT_EQ(manager->stopCapture("SuprA00001"), 0);
}

}  // namespace
}  // namespace kvtest
