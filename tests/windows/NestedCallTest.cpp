// SPDX-License-Identifier: Apache-2.0
// A window procedure run inside a waiting plug-in call. The test's thread
// owns a window and makes the outer call (finalize, or delete) while the
// capture thread is held in its image callback; the plug-in's wait for that
// thread lets messages sent to the window through, and a helper thread sends
// one meanwhile. Its handler makes one nested call: of the same object it is
// refused with ERR_WRONG_THREAD (a delete is finished by the outer call as it
// returns); of another object it works.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/KvCaptureBase.h"
#include "simulator/ufsim.h"
#include "tests/win32/dlfcn.h"

size_t kvManagerSize();  // ManagerSize.cpp
size_t kvHandleSize();

namespace {

using namespace std::chrono_literals;

enum : UINT { kNested = WM_APP + 1 };

enum class Outer { kFinalize, kDelete };
enum class Nested { kFinalize, kInitialize, kStopCapture, kDelete, kOther };

struct Case {
  Outer outer;
  Nested nested;
  const char* name;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct State {
  HWND window = nullptr;
  KvCaptureBase* plugin = nullptr;
  KvCaptureBase** (*getVesks)() = nullptr;
  Nested nested = Nested::kFinalize;
  std::mutex lock;
  std::string sensor;        // guarded by lock
  HANDLE plugged = nullptr;  // manual: a sensor was reported
  HANDLE inImage = nullptr;  // manual: the capture thread is in onImage
  HANDLE outerBegun = nullptr;
  HANDLE handled = nullptr;  // manual: the nested call has been made
  std::atomic<bool> outerDone{false};
  bool ranInsideOuter = false;
  int32_t nestedResult = 1;
  int32_t otherResults[2] = {1, 1};
  bool deletedWasFreed = false;  // at once by the nested delete
  std::vector<void*> poison;
  uint32_t scanner = 0;
} state;

void onEvent(const char* sensor, int32_t event) {
  if (event != EVENT_SENSOR_PLUGGED) return;
  std::lock_guard<std::mutex> hold(state.lock);
  state.sensor = sensor;
  SetEvent(state.plugged);
}

// Stays in the callback until the nested call has been made (20 s at most),
// so the outer call is certainly waiting for this thread meanwhile.
void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  SetEvent(state.inImage);
  WaitForSingleObject(state.handled, 20000);
}

std::string sensorName() {
  std::lock_guard<std::mutex> hold(state.lock);
  return state.sensor;
}

// Blocks of the sizes of what a delete frees, written over: an outer call
// that went on with a freed object would find its fields overwritten, and a
// block at the address of the object the host deleted says that it was
// freed.
bool poisonFreedBlocks(const void* deleted) {
  bool reused = false;
  for (size_t size : {kvManagerSize(), kvHandleSize()}) {
    for (int i = 0; i < 64; ++i) {
      void* block = malloc(size);
      if (!block) break;
      memset(block, 0xA5, size);
      state.poison.push_back(block);
      reused = reused || block == deleted;
    }
  }
  return reused;
}

void nestedCall() {
  KvCaptureBase* plugin = state.plugin;
  switch (state.nested) {
    case Nested::kFinalize:
      state.nestedResult = plugin->finalize();
      break;
    case Nested::kInitialize:
      state.nestedResult = plugin->initialize(onEvent);
      break;
    case Nested::kStopCapture:
      state.nestedResult = plugin->stopCapture(sensorName().c_str());
      break;
    case Nested::kDelete:
      delete plugin;
      state.deletedWasFreed = poisonFreedBlocks(plugin);
      state.nestedResult = 0;
      break;
    case Nested::kOther: {
      KvCaptureBase* other = state.getVesks()[0];
      state.otherResults[0] = other->initialize(nullptr);
      state.otherResults[1] = other->finalize();
      delete other;
      state.nestedResult = 0;
      break;
    }
  }
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                 LPARAM lParam) {
  if (message != kNested)
    return DefWindowProcW(window, message, wParam, lParam);
  state.ranInsideOuter = !state.outerDone;
  nestedCall();
  SetEvent(state.handled);
  return 0;
}

// Sends the window its message 50 ms after the outer call began.
DWORD WINAPI sender(void*) {
  if (WaitForSingleObject(state.outerBegun, 30000) != WAIT_OBJECT_0) return 1;
  Sleep(50);
  SendMessageW(state.window, kNested, 0, 0);
  return 0;
}

// An outer call that never returns (a nested call that deadlocked) leaves
// the test's thread stuck inside it: the watchdog ends the process with a
// failure after 30 s of that.
DWORD WINAPI watchdog(void*) {
  for (int i = 0; i < 3000 && !state.outerDone; ++i) Sleep(10);
  if (state.outerDone) return 0;
  fprintf(stderr, "the outer call has not returned after 30 s\n");
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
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

// Under wine a crash ends the process with status 0 once the debugger has
// printed its report: this makes it a failure.
LONG WINAPI failOnCrash(EXCEPTION_POINTERS* exception) {
  fprintf(
      stderr, "crashed: exception 0x%08lx\n",
      static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 4);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool isSet(HANDLE event) { return WaitForSingleObject(event, 0) == 0; }

class NestedCallTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    SetUnhandledExceptionFilter(failOnCrash);
    library = dlopen(KV_PLUGIN_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    state.getVesks = reinterpret_cast<KvCaptureBase** (*)()>(
        reinterpret_cast<intptr_t>(dlsym(library, "getVesks")));
    ASSERT_NE(state.getVesks, nullptr);
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    ASSERT_EQ(ufsim_attach("NC-000001", &state.scanner), UFSIM_OK);
    ASSERT_EQ(ufsim_set_image_size(state.scanner, 64, 64), UFSIM_OK);
    ASSERT_EQ(ufsim_set_tapping(state.scanner, 0, 1), UFSIM_OK);
    state.outerDone = false;
    state.ranInsideOuter = false;
    state.deletedWasFreed = false;
    state.nestedResult = state.otherResults[0] = state.otherResults[1] = 1;

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KvNestedCallTest";
    RegisterClassW(&windowClass);
    state.window = CreateWindowExW(0, L"KvNestedCallTest", L"", 0, 0, 0, 0, 0,
                                   HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(state.window, nullptr);
    for (HANDLE* event :
         {&state.plugged, &state.inImage, &state.outerBegun, &state.handled})
      *event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state.plugin = state.getVesks()[0];
    ASSERT_NE(state.plugin, nullptr);
  }

  void TearDown() override {
    if (state.plugin) delete state.plugin;
    state.plugin = nullptr;
    for (void* block : state.poison) free(block);
    state.poison.clear();
    if (state.window) DestroyWindow(state.window);
    for (HANDLE event :
         {state.plugged, state.inImage, state.outerBegun, state.handled})
      if (event) CloseHandle(event);
    if (library) dlclose(library);
  }

  void* library = nullptr;
};

TEST_P(NestedCallTest, AnswersAtOnceAndTheOuterCallEndsNormally) {
  const Case& c = GetParam();
  state.nested = c.nested;
  ASSERT_EQ(state.plugin->initialize(onEvent), 0);
  ASSERT_EQ(WaitForSingleObject(state.plugged, 30000), WAIT_OBJECT_0);
  ASSERT_EQ(
      state.plugin->startCapture(sensorName().c_str(), nullptr, onImage, 0), 0);
  ASSERT_EQ(WaitForSingleObject(state.inImage, 30000), WAIT_OBJECT_0);

  HANDLE threads[] = {CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr),
                      CreateThread(nullptr, 0, sender, nullptr, 0, nullptr)};
  SetEvent(state.outerBegun);
  int32_t outerResult = 0;
  if (c.outer == Outer::kFinalize) {
    outerResult = state.plugin->finalize();
  } else {
    delete state.plugin;
  }
  state.outerDone = true;
  if (c.outer == Outer::kDelete || c.nested == Nested::kDelete)
    state.plugin = nullptr;
  // A message that the outer call did not let through arrives here.
  EXPECT_TRUE(pumpUntil([] { return isSet(state.handled); }, 30000ms));
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
  }

  EXPECT_TRUE(state.ranInsideOuter) << "the outer call let no message through";
  EXPECT_EQ(outerResult, 0);
  if (c.nested == Nested::kOther) {
    EXPECT_EQ(state.otherResults[0], 0);
    EXPECT_EQ(state.otherResults[1], 0);
  } else if (c.nested != Nested::kDelete) {
    EXPECT_EQ(state.nestedResult, ERR_WRONG_THREAD);
  } else if (c.outer == Outer::kDelete) {
    // A second delete, inside the first: the first frees the object.
    EXPECT_FALSE(state.deletedWasFreed) << "freed while being destroyed";
  }
  // The outer call did its work in full, once: no capture runs, the SDK was
  // released (the other object's is counted too).
  const long uninits = c.nested == Nested::kOther ? 2 : 1;
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), uninits);
  EXPECT_EQ(ufsim_waiting(state.scanner), 0);
  if (state.plugin) {
    EXPECT_EQ(state.plugin->initialize(onEvent), 0) << "usable afterwards";
    EXPECT_EQ(state.plugin->finalize(), 0);
  }
}

const Case kCases[] = {
    {Outer::kFinalize, Nested::kFinalize, "FinalizeInFinalize"},
    {Outer::kFinalize, Nested::kInitialize, "InitializeInFinalize"},
    {Outer::kFinalize, Nested::kStopCapture, "StopCaptureInFinalize"},
    {Outer::kFinalize, Nested::kDelete, "DeleteInFinalize"},
    {Outer::kFinalize, Nested::kOther, "OtherObjectInFinalize"},
    {Outer::kDelete, Nested::kFinalize, "FinalizeInDelete"},
    {Outer::kDelete, Nested::kInitialize, "InitializeInDelete"},
    {Outer::kDelete, Nested::kStopCapture, "StopCaptureInDelete"},
    {Outer::kDelete, Nested::kDelete, "DeleteInDelete"},
    {Outer::kDelete, Nested::kOther, "OtherObjectInDelete"},
};

INSTANTIATE_TEST_SUITE_P(Calls, NestedCallTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
