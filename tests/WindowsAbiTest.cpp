// SPDX-License-Identifier: Apache-2.0
// The plug-in DLL called exactly as a host built with MSVC calls it: through
// the object's vtable by MSVC's slot numbers, each operation a function that
// takes the object as its first argument (the x64 calling convention is the
// same for member and free functions; on 32-bit x86 the call is __thiscall,
// as MSVC makes it), and `delete` as a call of slot 0, the
// scalar deleting destructor, with flags 1. Nothing of the KvCaptureBase
// class is used here, only its codes and callback types; a shifted slot
// shows as a wrong answer, or as a crash.
#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/KvCaptureBase.h"
#include "simulator/ufsim.h"
#include "tests/win32/dlfcn.h"

namespace {

using namespace std::chrono_literals;

// MSVC's vtable of KvCaptureBase: slot 0 the scalar deleting destructor,
// then the 21 operations in their declared order.
enum Slot {
  kDeletingDestructor = 0,
  kStartCapture,
  kStopCapture,
  kInitialize,
  kFinalize,
  kGetName,
  kGetScannerId,
  kReserved7,
  kReserved8,
  kReserved19 = kReserved8 + 11,
  kReserved20,
  kReserved21,
  kSlotCount
};
static_assert(kReserved21 == 21, "21 operations after the destructor");

using Object = void*;
// How MSVC calls a member function: on x64 the object is the first of the
// usual arguments; on 32-bit x86 it is __thiscall (the object in ECX, the
// rest on the stack, removed by the callee).
#if defined(__i386__)
#define KV_MEMBER_CALL __attribute__((thiscall))
// g++ warns that these are no class's methods, and applies the attribute.
#pragma GCC diagnostic ignored "-Wattributes"
#else
#define KV_MEMBER_CALL
#endif
using DeletingDestructor = void*(KV_MEMBER_CALL*)(Object, unsigned int flags);
using StartCapture = int32_t(KV_MEMBER_CALL*)(Object, const char*,
                                              EventCallback, ImageCallback,
                                              int32_t);
using ByName = int32_t(KV_MEMBER_CALL*)(Object, const char*);
using Initialize = int32_t(KV_MEMBER_CALL*)(Object, EventCallback);
using NoArguments = int32_t(KV_MEMBER_CALL*)(Object);
using GetName = const char*(KV_MEMBER_CALL*)(Object);
using GetScannerId = int32_t(KV_MEMBER_CALL*)(Object, const char*,
                                              const char**);
using NameAndValue = int32_t(KV_MEMBER_CALL*)(Object, const char*, int32_t);
using NameAndTwoValues = int32_t(KV_MEMBER_CALL*)(Object, const char*, int32_t,
                                                  int32_t);

// The address in `object`'s vtable slot, as MSVC-compiled code reads it.
template <typename Fn>
Fn slot(Object object, int index) {
  void** vtable = *static_cast<void***>(object);
  Fn function;
  static_assert(sizeof function == sizeof vtable[index], "");
  memcpy(&function, &vtable[index], sizeof function);
  return function;
}

// What the callbacks saw, for bounded waits on it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int32_t>> events;  // code 0: an image
  int width = 0, height = 0, xDpi = 0;

  template <typename Predicate>
  bool waitUntil(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, predicate);
  }
  bool has(const std::string& sensor, int32_t code) {
    for (const auto& e : events)
      if (e.first == sensor && e.second == code) return true;
    return false;
  }
} seen;

void onEvent(const char* sensor, int32_t event) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.events.emplace_back(sensor, event);
  seen.changed.notify_all();
}

void onImage(const char* sensor, int32_t width, int32_t height,
             const unsigned char*, int32_t xDpi, int32_t) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  seen.events.emplace_back(sensor, 0);
  seen.width = width;
  seen.height = height;
  seen.xDpi = xDpi;
  seen.changed.notify_all();
}

size_t privateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  K32GetProcessMemoryInfo(GetCurrentProcess(),
                          reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                          sizeof counters);
  return counters.PrivateUsage;
}

class MsvcHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = dlopen(KV_PLUGIN_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    void* entry = dlsym(library, "getVesksEx");
    ASSERT_NE(entry, nullptr);
    KvCaptureBase** (*getVesksEx)(int32_t, int32_t);
    memcpy(&getVesksEx, &entry, sizeof entry);
    KvCaptureBase** list = getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND);
    ASSERT_NE(list, nullptr);
    object = list[0];
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.events.clear();
  }
  void TearDown() override {
    if (library) dlclose(library);
  }
  void destroy() {
    void* answer =
        slot<DeletingDestructor>(object, kDeletingDestructor)(object, 1);
    EXPECT_EQ(answer, object);
    object = nullptr;
  }

  void* library = nullptr;
  Object object = nullptr;
};

TEST_F(MsvcHostTest, EveryOperationAnswersThroughItsMsvcSlot) {
  // Before initialize: the slots that need no sensor.
  EXPECT_STREQ(slot<GetName>(object, kGetName)(object), "Supr");
  EXPECT_EQ(slot<NoArguments>(object, kFinalize)(object), ERR_NOT_INITIALIZED);

  uint32_t handle = 0;
  ASSERT_EQ(ufsim_attach("MSVC-000123", &handle), UFSIM_OK);
  const char* sensor = "Supr000123";
  ASSERT_EQ(slot<Initialize>(object, kInitialize)(object, onEvent), 0);
  EXPECT_EQ(slot<Initialize>(object, kInitialize)(object, onEvent),
            ERR_ALREADY_INITIALIZED);
  ASSERT_TRUE(
      seen.waitUntil([&] { return seen.has(sensor, EVENT_SENSOR_PLUGGED); }));

  const char* id = nullptr;
  EXPECT_EQ(slot<GetScannerId>(object, kGetScannerId)(object, sensor, &id), 0);
  EXPECT_STREQ(id, "MSVC-000123");
  EXPECT_EQ(slot<GetScannerId>(object, kGetScannerId)(object, "SuprNone", &id),
            ERR_UNKNOWN_SENSOR);

  // Each reserved operation, with its own argument list, for a listed and
  // for an unknown sensor.
  EXPECT_EQ(slot<ByName>(object, kReserved7)(object, sensor),
            ERR_NOT_SUPPORTED);
  EXPECT_EQ(slot<ByName>(object, kReserved7)(object, "SuprNone"),
            ERR_UNKNOWN_SENSOR);
  for (int index = kReserved8; index <= kReserved19; ++index) {
    EXPECT_EQ(slot<NameAndValue>(object, index)(object, sensor, 5),
              ERR_NOT_SUPPORTED)
        << "slot " << index;
    EXPECT_EQ(slot<NameAndValue>(object, index)(object, "SuprNone", 5),
              ERR_UNKNOWN_SENSOR)
        << "slot " << index;
  }
  for (int index : {kReserved20, kReserved21}) {
    EXPECT_EQ(slot<NameAndTwoValues>(object, index)(object, sensor, 1, 2),
              ERR_NOT_SUPPORTED)
        << "slot " << index;
  }

  EXPECT_EQ(slot<ByName>(object, kStopCapture)(object, sensor),
            ERR_NOT_CAPTURING);
  ASSERT_EQ(slot<StartCapture>(object, kStartCapture)(object, sensor, onEvent,
                                                      onImage, 7),
            0);
  std::vector<unsigned char> pixels(64 * 48, 0x80);
  ASSERT_EQ(ufsim_place_image(handle, 64, 48, pixels.data()), UFSIM_OK);
  ASSERT_TRUE(seen.waitUntil([&] { return seen.has(sensor, 0); }));
  EXPECT_EQ(seen.width, 64);
  EXPECT_EQ(seen.height, 48);
  EXPECT_EQ(seen.xDpi, UFSIM_DEFAULT_DPI);
  ASSERT_EQ(ufsim_lift_finger(handle), UFSIM_OK);
  ASSERT_TRUE(
      seen.waitUntil([&] { return seen.has(sensor, EVENT_FINGER_REMOVED); }));
  EXPECT_EQ(slot<ByName>(object, kStopCapture)(object, sensor), 0);

  EXPECT_EQ(slot<NoArguments>(object, kFinalize)(object), 0);
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
  destroy();
}

// `delete` of a plug-in that is still capturing: slot 0 with flags 1 runs
// the whole destructor, which stops capture and releases the SDK.
TEST_F(MsvcHostTest, DeleteThroughSlotZeroTearsDownAnInitializedPlugin) {
  uint32_t handle = 0;
  ASSERT_EQ(ufsim_attach("MSVC-000456", &handle), UFSIM_OK);
  const char* sensor = "Supr000456";
  ASSERT_EQ(slot<Initialize>(object, kInitialize)(object, onEvent), 0);
  ASSERT_TRUE(
      seen.waitUntil([&] { return seen.has(sensor, EVENT_SENSOR_PLUGGED); }));
  ASSERT_EQ(slot<StartCapture>(object, kStartCapture)(object, sensor, onEvent,
                                                      onImage, 0),
            0);
  destroy();
  EXPECT_EQ(ufsim_call_count(UFSIM_UNINIT), 1);
  // No callback comes after the destructor returned.
  size_t events;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    events = seen.events.size();
  }
  std::vector<unsigned char> pixels(64 * 48, 0x40);
  ufsim_place_image(handle, 64, 48, pixels.data());
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.events.size(), events);
}

// Objects made and deleted through slot 0 in a loop do not pile up: the
// flags' bit 0 frees each one. Generous bound on the process's private
// memory; a leak of every object would exceed it many times over.
TEST_F(MsvcHostTest, DeleteThroughSlotZeroFreesTheObject) {
  destroy();
  void* entry = dlsym(library, "getVesks");
  ASSERT_NE(entry, nullptr);
  KvCaptureBase** (*getVesks)(void);
  memcpy(&getVesks, &entry, sizeof entry);
  const size_t before = privateBytes();
  for (int i = 0; i < 200000; ++i) {
    Object made = getVesks()[0];
    ASSERT_NE(made, nullptr);
    slot<DeletingDestructor>(made, kDeletingDestructor)(made, 1);
  }
  EXPECT_LT(privateBytes(), before + 8u * 1024 * 1024);
}

}  // namespace
