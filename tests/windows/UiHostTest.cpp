// SPDX-License-Identifier: Apache-2.0
// A host as Windows UI programs are written: its main thread owns a window,
// the plug-in's callbacks hand their data to that window with SendMessage,
// and the window procedure stops the capture. The plug-in's waits on such a
// thread let the sent messages through, so a stop ends while a callback is
// blocked in SendMessage; a stop from inside the handler of a message that
// the capture thread itself sent cannot end, as the header says, and
// PostMessage is the way out of a callback's handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "plugin/KvCaptureBase.h"
#include "simulator/ufsim.h"
#include "tests/win32/dlfcn.h"

namespace {

using namespace std::chrono_literals;

enum : UINT {
  kPlugged = WM_APP + 1,  // sent by the monitor's callback
  kFinger = WM_APP + 2,   // sent by the capture thread's callbacks
  kStopNow = WM_APP + 3,  // posted: stop from the message loop
};

// How the window answers the capture thread's messages.
enum class StopFrom { kTimer, kFingerHandler, kPostedFromHandler };

struct Host {
  HWND window = nullptr;
  KvCaptureBase* plugin = nullptr;
  std::string sensor;
  StopFrom stopFrom = StopFrom::kTimer;
  HANDLE inCallback = nullptr;  // set by a callback just before SendMessage
  std::atomic<int> fingers{0};
  std::chrono::steady_clock::duration stopTook{};
  std::atomic<bool> stopped{false};
  int32_t stopResult = 1, finalizeResult = 1;
} host;

void stop() {
  const auto before = std::chrono::steady_clock::now();
  host.stopResult = host.plugin->stopCapture(host.sensor.c_str());
  host.finalizeResult = host.plugin->finalize();
  host.stopTook = std::chrono::steady_clock::now() - before;
  host.stopped = true;
}

void onEvent(const char* sensor, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED) {
    SendMessageW(host.window, kPlugged, 0, reinterpret_cast<LPARAM>(sensor));
    return;
  }
  SetEvent(host.inCallback);
  SendMessageW(host.window, kFinger, 0, event);
}

void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  SetEvent(host.inCallback);
  SendMessageW(host.window, kFinger, 0, 0);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                 LPARAM lParam) {
  switch (message) {
    case kPlugged:
      host.sensor = reinterpret_cast<const char*>(lParam);
      return 0;
    case kFinger:
      ++host.fingers;
      if (host.stopFrom == StopFrom::kFingerHandler && !host.stopped) stop();
      if (host.stopFrom == StopFrom::kPostedFromHandler && !host.stopped)
        PostMessageW(window, kStopNow, 0, 0);
      return 0;
    case kStopNow:
      if (!host.stopped) stop();
      return 0;
    case WM_TIMER:
      KillTimer(window, wParam);
      // A callback is on its way into SendMessage, or blocked in it: the
      // stop below has to let it through.
      ResetEvent(host.inCallback);
      WaitForSingleObject(host.inCallback, 5000);
      stop();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Runs the message loop until `done` or `limit` passes.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// Watchdogs, on threads of their own: a stop that never ends leaves the
// test's thread stuck in a window procedure.
DWORD WINAPI failAfterTenSeconds(void*) {
  for (int i = 0; i < 1000 && !host.stopped; ++i) Sleep(10);
  if (host.stopped) return 0;
  fprintf(stderr, "the stop has not ended after 10 s\n");
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

DWORD WINAPI endAfterTwoSeconds(void*) {
  Sleep(2000);
  TerminateProcess(GetCurrentProcess(), host.stopped ? 1 : 42);
  return 0;
}

class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = dlopen(KV_PLUGIN_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getVesks = reinterpret_cast<KvCaptureBase** (*)()>(
        reinterpret_cast<intptr_t>(dlsym(library, "getVesks")));
    ASSERT_NE(getVesks, nullptr);
    host.plugin = getVesks()[0];
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    uint32_t scanner = 0;
    ASSERT_EQ(ufsim_attach("UI-000001", &scanner), UFSIM_OK);
    ASSERT_EQ(ufsim_set_image_size(scanner, 64, 64), UFSIM_OK);
    ASSERT_EQ(ufsim_set_tapping(scanner, 0, 1), UFSIM_OK);

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KvUiHostTest";
    RegisterClassW(&windowClass);
    host.window =
        CreateWindowExW(0, L"KvUiHostTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                        nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host.window, nullptr);
    host.inCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.fingers = 0;
    host.stopped = false;
    host.sensor.clear();

    ASSERT_EQ(host.plugin->initialize(onEvent), 0);
    ASSERT_TRUE(pumpUntil([] { return !host.sensor.empty(); }, 10000ms));
  }

  void TearDown() override {
    if (host.plugin) delete host.plugin;
    host.plugin = nullptr;
    if (host.window) DestroyWindow(host.window);
    if (host.inCallback) CloseHandle(host.inCallback);
    if (library) dlclose(library);
  }

  void* library = nullptr;
};

TEST_F(UiHostTest, StopsFromTheMessageLoopWhileACallbackSendsToTheWindow) {
  for (StopFrom from : {StopFrom::kTimer, StopFrom::kPostedFromHandler}) {
    SCOPED_TRACE(from == StopFrom::kTimer ? "timer" : "posted from a handler");
    host.stopFrom = from;
    host.stopped = false;
    if (host.sensor.empty()) {  // finalized by the pass before
      ASSERT_EQ(host.plugin->initialize(onEvent), 0);
      ASSERT_TRUE(pumpUntil([] { return !host.sensor.empty(); }, 10000ms));
    }
    ASSERT_EQ(
        host.plugin->startCapture(host.sensor.c_str(), onEvent, onImage, 0), 0);
    ASSERT_TRUE(pumpUntil([] { return host.fingers > 2; }, 10000ms));
    if (from == StopFrom::kTimer) SetTimer(host.window, 1, 50, nullptr);
    // A stop that cannot end leaves this thread stuck in a handler: the
    // watchdog ends the process with a failure after 10 s of that.
    HANDLE watchdog =
        CreateThread(nullptr, 0, failAfterTenSeconds, nullptr, 0, nullptr);
    ASSERT_TRUE(pumpUntil([] { return host.stopped.load(); }, 10000ms));
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    EXPECT_EQ(host.stopResult, 0);
    EXPECT_EQ(host.finalizeResult, 0);
    EXPECT_LT(host.stopTook, 1s);
    host.sensor.clear();
  }
}

// The case the header warns about: the window procedure, handling a message
// the capture thread sent, waits for that thread, which waits for the
// handler. The stop does not return; the child process ends itself after
// two seconds of it with code 42.
TEST_F(UiHostTest, AStopInsideTheHandlerOfTheCaptureThreadsMessageNeverEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host.stopFrom = StopFrom::kFingerHandler;
        CreateThread(nullptr, 0, endAfterTwoSeconds, nullptr, 0, nullptr);
        host.plugin->startCapture(host.sensor.c_str(), onEvent, onImage, 0);
        pumpUntil([] { return host.stopped.load(); }, 10000ms);
        TerminateProcess(GetCurrentProcess(), 1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
