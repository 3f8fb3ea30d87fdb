// SPDX-License-Identifier: Apache-2.0
// The wait graph names managers and sensors by serial, never by address.
// A manager destroyed from its own callback leaves that thread running to
// the callback's end; a new manager built there at the very same address
// (test-owned storage: the allocator's choice made certain) must not be
// taken for the old one, whose thread the caller still is.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>

#include "plugin/KvCaptureSuprema.h"
#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace kvtest {
namespace {

alignas(KvCaptureSuprema) unsigned char storage[sizeof(KvCaptureSuprema)];

enum class From { kMonitor, kCaptureThread };
void PrintTo(From from, std::ostream* out) {
  *out << (from == From::kMonitor ? "monitor" : "capture thread");
}

struct Results {
  int32_t initialize = 1, startCapture = 1, stopCapture = 1, finalize = 1;
  bool plugged = false;
};

// On the old manager's thread, inside its callback: destroys it, builds the
// new one in its place and drives it through a whole cycle.
void replaceAndUse(size_t pluggedBefore, Results* results) {
  KvCaptureSuprema* old = reinterpret_cast<KvCaptureSuprema*>(storage);
  old->~KvCaptureSuprema();
  KvCaptureSuprema* fresh = new (storage) KvCaptureSuprema();
  results->initialize = fresh->initialize(&Recorder::onEvent);
  results->plugged = Recorder::instance().waitFor(
      "SuprA00001", EVENT_SENSOR_PLUGGED, pluggedBefore + 1, 30s);
  results->startCapture = fresh->startCapture("SuprA00001", &Recorder::onEvent,
                                              &Recorder::onImage, 0);
  results->stopCapture = fresh->stopCapture("SuprA00001");
  results->finalize = fresh->finalize();
}

class AddressReuseTest : public ::testing::TestWithParam<From> {
 protected:
  void SetUp() override {
    ufsim_reset();
    Recorder::instance().clear();
    ASSERT_EQ(ufsim_attach("SIM-A00001", &handle), UFSIM_OK);
    ufsim_set_timing(handle, 0, 1);
  }
  void TearDown() override {
    Recorder::instance().clear();
    ufsim_reset();
  }
  uint32_t handle = 0;
};

TEST_P(AddressReuseTest, ANewManagerAtTheOldOnesAddressWorksNormally) {
  const From from = GetParam();
  KvCaptureSuprema* first = new (storage) KvCaptureSuprema();
  std::atomic<bool> once{false};
  Gate done;
  Results results;
  // Set before the first callback; runs once, on the first manager's thread.
  const int32_t trigger =
      from == From::kMonitor ? EVENT_SENSOR_PLUGGED : EVENT_FINGER_PLACED;
  const size_t pluggedBefore = from == From::kMonitor ? 0 : 1;
  Recorder::instance().setEventHook([&](const char*, int32_t event) {
    if (event != trigger || once.exchange(true)) return;
    replaceAndUse(pluggedBefore, &results);
    done.arrive();
  });
  ASSERT_EQ(first->initialize(&Recorder::onEvent), 0);
  if (from == From::kCaptureThread) {
    ASSERT_TRUE(Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED,
                                             1, 30s));
    ASSERT_EQ(first->startCapture("SuprA00001", &Recorder::onEvent,
                                  &Recorder::onImage, 0),
              0);
    ASSERT_EQ(ufsim_place_finger(handle, 0), UFSIM_OK);
  }
  ASSERT_TRUE(done.waitArrived(1, 60s));
  EXPECT_EQ(results.initialize, 0);
  EXPECT_TRUE(results.plugged);
  EXPECT_EQ(results.startCapture, 0);
  EXPECT_EQ(results.stopCapture, 0);
  EXPECT_EQ(results.finalize, 0);
  // The old thread cleans up after itself; the new manager goes here.
  ufsim_lift_finger(handle);
  reinterpret_cast<KvCaptureSuprema*>(storage)->~KvCaptureSuprema();
}

INSTANTIATE_TEST_SUITE_P(From, AddressReuseTest,
                         ::testing::Values(From::kMonitor,
                                           From::kCaptureThread),
                         [](const ::testing::TestParamInfo<From>& param) {
                           return param.param == From::kMonitor
                                      ? std::string("Monitor")
                                      : std::string("CaptureThread");
                         });

}  // namespace
}  // namespace kvtest
