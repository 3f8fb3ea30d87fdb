// SPDX-License-Identifier: Apache-2.0
// Host code that runs on a host thread inside a plug-in call and calls the
// same object again: the host's replacement operator new, which the
// plug-in's initialize calls with its locks held (a new-handler would run in
// the same place), and a signal handler that interrupts a finalize. On
// Windows a window procedure does the same, in the plug-in's waits
// (tests/windows/NestedCallTest.cpp). The nested call answers
// ERR_WRONG_THREAD at once; a nested delete is finished by the outer call as
// it returns; another object works as usual.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "simulator/ufsim.h"
#include "tests/PluginHost.h"

namespace {

std::atomic<bool> armed{false};
std::function<void()> nestedCall;  // set while disarmed

}  // namespace

// The plug-in's first nothrow allocation in initialize is made with its
// lifecycle lock held. Otherwise the ordinary operator new.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (armed.load() && armed.exchange(false)) nestedCall();
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace kvtest {
namespace {

enum class Nested { kFinalize, kInitialize, kStopCapture, kDelete, kOther };

struct Case {
  Nested nested;
  const char* name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HostCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ufsim_reset();
    Recorder::instance().clear();
    ASSERT_EQ(ufsim_attach("SIM-A00001", &scanner), UFSIM_OK);
    plugin = library.create();
    ASSERT_NE(plugin, nullptr);
  }
  void TearDown() override {
    armed = false;
    if (plugin) delete plugin;
    ufsim_reset();
  }
  PluginLibrary library;
  KvCaptureBase* plugin = nullptr;
  uint32_t scanner = 0;
};

class HostCallTest : public HostCall,
                     public ::testing::WithParamInterface<Case> {};

TEST_P(HostCallTest, ANestedCallOfTheSameObjectIsAnsweredAtOnce) {
  const Nested nested = GetParam().nested;
  int32_t nestedResult = 1;
  int32_t other[2] = {1, 1};
  bool ran = false;
  KvCaptureBase* const self = plugin;
  nestedCall = [&] {
    ran = true;
    switch (nested) {
      case Nested::kFinalize:
        nestedResult = self->finalize();
        break;
      case Nested::kInitialize:
        nestedResult = self->initialize(&Recorder::onEvent);
        break;
      case Nested::kStopCapture:
        nestedResult = self->stopCapture("SuprA00001");
        break;
      case Nested::kDelete:
        delete self;
        nestedResult = ERR_WRONG_THREAD;  // nothing to answer
        break;
      case Nested::kOther: {
        KvCaptureBase* another = library.create();
        other[0] = another->initialize(nullptr);
        other[1] = another->finalize();
        delete another;
        // Those calls have ended; the outer one has not.
        nestedResult = self->finalize();
        break;
      }
    }
  };
  armed = true;
  int32_t outer = 1;
  // A nested call that deadlocks on the outer call's lock never returns; the
  // object is then left as it is.
  const bool returned = callWithin<int32_t>(
      [&] { return self->initialize(&Recorder::onEvent); }, &outer, 30s);
  if (!returned) plugin = nullptr;
  ASSERT_TRUE(returned) << "the nested call deadlocked";
  ASSERT_TRUE(ran);
  EXPECT_EQ(nestedResult, ERR_WRONG_THREAD);
  EXPECT_EQ(outer, 0);
  if (nested == Nested::kOther) {
    EXPECT_EQ(other[0], 0);
    EXPECT_EQ(other[1], 0);
  }
  if (nested == Nested::kDelete) {
    // Destroyed once initialize had returned, on its thread: finalized.
    plugin = nullptr;
    EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
    return;
  }
  // The outer call did its work: the manager runs and reports the scanner.
  EXPECT_TRUE(
      Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED, 1, 30s));
  EXPECT_EQ(plugin->finalize(), 0);
}

// A signal handler must not call the plug-in; one that does anyway, on a
// thread inside a call of the same object, is answered rather than left to
// deadlock. Here the host thread waits in finalize (or in the delete's
// finalize) for a capture thread held in its image callback when the signal
// comes. A delete in the handler, inside the delete of the same object, is
// left to that delete: the object is freed once.
KvCaptureBase* signalled = nullptr;
std::atomic<bool> deleteInHandler{false};
std::atomic<int32_t> handlerResult{1};

void callFromHandler(int) {
  const int saved = errno;
  if (deleteInHandler) {
    delete signalled;
    handlerResult = ERR_WRONG_THREAD;  // nothing to answer
  } else {
    handlerResult = signalled->finalize();
  }
  errno = saved;
}

class SignalInside : public HostCall,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(SignalInside, ASignalHandlerCallingTheSameObjectIsAnsweredAtOnce) {
  const bool byDelete = GetParam();
  Gate held;
  std::atomic<bool> inImage{false};
  Recorder::instance().setImageHook([&](const char*) {
    inImage = true;
    held.waitOpen(60s);
  });
  ASSERT_EQ(plugin->initialize(&Recorder::onEvent), 0);
  ASSERT_TRUE(
      Recorder::instance().waitFor("SuprA00001", EVENT_SENSOR_PLUGGED, 1, 30s));
  ASSERT_EQ(plugin->startCapture("SuprA00001", &Recorder::onEvent,
                                 &Recorder::onImage, 0),
            0);
  ASSERT_EQ(ufsim_place_finger(scanner, 0), UFSIM_OK);
  ASSERT_TRUE(eventually([&] { return inImage.load(); }, 30s));

  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = callFromHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signalled = plugin;
  deleteInHandler = byDelete;
  handlerResult = 1;
  const long aborts = ufsim_call_count(UFSIM_ABORT_CAPTURING);
  std::atomic<int32_t> outer{1};
  std::thread host([&] {
    if (byDelete) {
      delete plugin;
      outer = 0;
    } else {
      outer = plugin->finalize();
    }
  });
  // Once it has aborted the capture, finalize waits for the held thread.
  const bool waiting = eventually(
      [&] { return ufsim_call_count(UFSIM_ABORT_CAPTURING) > aborts; }, 30s);
  if (waiting) pthread_kill(host.native_handle(), SIGUSR1);
  const bool answered =
      waiting && eventually([] { return handlerResult != 1; }, 30s);
  held.open();
  if (answered) {
    host.join();
  } else {  // stuck in the handler: left as it is
    host.detach();
    plugin = nullptr;
  }
  sigaction(SIGUSR1, &previous, nullptr);
  if (byDelete && answered) plugin = nullptr;  // deleted by the host thread
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(answered) << "the call from the signal handler deadlocked";
  EXPECT_EQ(handlerResult, ERR_WRONG_THREAD);
  EXPECT_EQ(outer, 0);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
}

INSTANTIATE_TEST_SUITE_P(Host, SignalInside, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Delete"
                                                          : "Finalize");
                         });

const Case kCases[] = {
    {Nested::kFinalize, "Finalize"},       {Nested::kInitialize, "Initialize"},
    {Nested::kStopCapture, "StopCapture"}, {Nested::kDelete, "Delete"},
    {Nested::kOther, "OtherObject"},
};

INSTANTIATE_TEST_SUITE_P(InsideInitialize, HostCallTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kvtest
