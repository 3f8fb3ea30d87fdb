// SPDX-License-Identifier: Apache-2.0
// A host that loads, uses and unloads the plug-in and the simulator over
// and over must not lose handles: after 100 cycles the process holds as
// many as after 10. Each DLL is cycled on its own (the other held by the
// host all along), and then both together, as a host that reloads the
// plug-in does. A cycle of the plug-in runs a capture, so that its monitor
// and capture threads enter the simulator too.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "plugin/KvCaptureBase.h"

namespace {

template <typename Fn>
Fn entry(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  Fn function = nullptr;
  memcpy(&function, &address, sizeof function);
  return function;
}

// The handles this process holds. GetProcessHandleCount answers 0 under
// wine 8, so the process's entries in the system's handle table are
// counted (SystemExtendedHandleInformation), which Windows has as well.
struct HandleEntry {
  ULONG_PTR object;
  ULONG_PTR process;
  ULONG_PTR value;
  ULONG access;
  USHORT backTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

DWORD handles() {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query =
      entry<Query>(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
  const ULONG kExtendedHandles = 64;
  const LONG kTooSmall = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  LONG status;
  ULONG needed = 0;
  while ((status = query(kExtendedHandles, buffer.data(),
                         static_cast<ULONG>(buffer.size()), &needed)) ==
         kTooSmall)
    buffer.resize(buffer.size() * 2);
  if (status != 0) {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  DWORD count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i)
    if (table->entries[i].process == GetCurrentProcessId()) ++count;
  return count;
}

std::string simulatorPath() {
  return std::string(KV_SIM_DIR) + "/UFScannerC.dll";
}

std::atomic<bool> plugged{false};
std::atomic<int> images{0};
char sensor[32];

void onEvent(const char* name, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED && !plugged) {
    snprintf(sensor, sizeof sensor, "%s", name);
    plugged = true;
  }
}

void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  ++images;
}

bool within(DWORD milliseconds, const std::atomic<bool>& flag) {
  const DWORD start = GetTickCount();
  while (!flag) {
    if (GetTickCount() - start > milliseconds) return false;
    Sleep(2);
  }
  return true;
}

// Attaches one scanner that delivers an image at once, in a simulator
// that stays loaded until the host frees it.
void attachScanner(HMODULE simulator) {
  auto reset = entry<int (*)()>(simulator, "ufsim_reset");
  auto attach =
      entry<int (*)(const char*, uint32_t*)>(simulator, "ufsim_attach");
  auto size =
      entry<int (*)(uint32_t, int, int)>(simulator, "ufsim_set_image_size");
  auto tapping =
      entry<int (*)(uint32_t, int, int)>(simulator, "ufsim_set_tapping");
  ASSERT_TRUE(reset && attach && size && tapping);
  ASSERT_EQ(reset(), 0);
  uint32_t scanner = 0;
  ASSERT_EQ(attach("HANDLES-001", &scanner), 0);
  ASSERT_EQ(size(scanner, 16, 16), 0);
  ASSERT_EQ(tapping(scanner, 0, 1), 0);
}

// Load, initialize, capture one image when a scanner is attached,
// finalize, destroy, unload.
void pluginCycle(bool withScanner) {
  HMODULE plugin = LoadLibraryA(KV_PLUGIN_PATH);
  ASSERT_NE(plugin, nullptr);
  auto getVesks = entry<KvCaptureBase** (*)()>(plugin, "getVesks");
  ASSERT_NE(getVesks, nullptr);
  KvCaptureBase* capture = getVesks()[0];
  plugged = false;
  images = 0;
  ASSERT_EQ(capture->initialize(onEvent), 0);
  if (withScanner) {
    ASSERT_TRUE(within(10000, plugged));
    ASSERT_EQ(capture->startCapture(sensor, onEvent, onImage, 0), 0);
    const DWORD start = GetTickCount();
    while (images == 0) {
      ASSERT_LT(GetTickCount() - start, 10000u) << "no image";
      Sleep(2);
    }
  }
  EXPECT_EQ(capture->finalize(), 0);
  delete capture;
  ASSERT_TRUE(FreeLibrary(plugin));
}

void simulatorCycle() {
  HMODULE simulator = LoadLibraryA(simulatorPath().c_str());
  ASSERT_NE(simulator, nullptr);
  auto init = entry<int (*)()>(simulator, "UFS_Init");
  auto count = entry<int (*)(int*)>(simulator, "UFS_GetScannerNumber");
  auto uninit = entry<int (*)()>(simulator, "UFS_Uninit");
  ASSERT_TRUE(init && count && uninit);
  EXPECT_EQ(init(), 0);
  int scanners = -1;
  EXPECT_EQ(count(&scanners), 0);
  EXPECT_EQ(uninit(), 0);
  ASSERT_TRUE(FreeLibrary(simulator));
}

enum class Cycled { kPlugin, kSimulator, kBoth, kLoadOnly };

TEST(UnloadHandlesTest, ACycleLeavesNoHandleBehind) {
  struct Case {
    const char* what;
    Cycled cycled;
  } cases[] = {
  // First: once a host has called it, the plug-in stays loaded. On 32-bit
  // x86 a load without any call still loses two handles: the C++
  // unwinder registers the DLL's unwind tables through the threads library
  // as the DLL loads, which gives the loading thread a record there, and
  // nothing of the plug-in's own runs at load to keep it (or the DLL).
#if !defined(__i386__)
    {"the plug-in loaded and unloaded without a call", Cycled::kLoadOnly},
#endif
    {"the plug-in, the simulator held by the host", Cycled::kPlugin},
    {"the simulator alone", Cycled::kSimulator},
    {"both, as a host that reloads the plug-in", Cycled::kBoth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HMODULE held = nullptr;
    if (c.cycled == Cycled::kPlugin) {
      held = LoadLibraryA(simulatorPath().c_str());
      ASSERT_NE(held, nullptr);
      attachScanner(held);
    }
    DWORD afterTen = 0;
    for (int cycle = 1; cycle <= 100; ++cycle) {
      switch (c.cycled) {
        case Cycled::kPlugin:
          pluginCycle(true);
          break;
        case Cycled::kBoth:
          pluginCycle(false);
          break;
        case Cycled::kSimulator:
          simulatorCycle();
          break;
        case Cycled::kLoadOnly: {
          HMODULE plugin = LoadLibraryA(KV_PLUGIN_PATH);
          ASSERT_NE(plugin, nullptr);
          ASSERT_TRUE(FreeLibrary(plugin));
          break;
        }
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (cycle == 10) afterTen = handles();
    }
    const DWORD afterHundred = handles();
    // A handle made once, say on the first contention of a lock, is no
    // leak; one lost a cycle would show as 90.
    EXPECT_LE(afterHundred, afterTen + 9)
        << afterHundred - afterTen << " handles lost in 90 cycles";
    if (held) FreeLibrary(held);
  }
}

}  // namespace
