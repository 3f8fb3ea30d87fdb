// SPDX-License-Identifier: Apache-2.0
// 32-bit Windows: the binding calls an SDK built __cdecl or __stdcall alike,
// and finds __stdcall entry points under their decorated names, mingw's
// (UFS_Init@0) and MSVC's (_UFS_Init@0). The same "some" fixture, built
// three ways. A __stdcall callee called as __cdecl would leave the stack
// pointer off by its argument bytes at every call: after thousands of calls
// it is checked to be where it was.
#include <gtest/gtest.h>
#include <stdint.h>

#include "scanner/SupremaInter.h"

namespace {

uint32_t stackPointer() {
  uint32_t value;
  __asm__ volatile("movl %%esp, %0" : "=r"(value));
  return value;
}

TEST(StdcallSdkTest, TheBindingCallsEitherConventionByEitherName) {
  struct Case {
    const char* build;
    const char* path;
  } cases[] = {
      {"__cdecl", KV_FIXTURE_SOME},
      {"__stdcall, mingw names", KV_FIXTURE_STDCALL},
      {"__stdcall, MSVC names", KV_FIXTURE_STDCALL_MSVC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    SupremaInter sdk;
    ASSERT_TRUE(sdk.setLibraryName(c.path));
    ASSERT_TRUE(sdk.load());
    const uint32_t before = stackPointer();
    int wrong = 0;
    for (int i = 0; i < 5000; ++i) {
      int count = 0;
      uint32_t handle = 0;
      int width = 0, height = 0, resolution = 0, fingerOn = -1;
      wrong += sdk.UFS_Init() != 0;
      wrong += sdk.UFS_Uninit() != 17;
      wrong += sdk.UFS_GetScannerNumber(&count) != 0 || count != 3;
      wrong += sdk.UFS_GetScannerHandle(2, &handle) != 0 || handle != 0x1002u;
      wrong += sdk.UFS_GetScannerHandle(7, &handle) != -7;
      wrong += sdk.UFS_GetCaptureImageBufferInfo(0x20, &width, &height,
                                                 &resolution) != 0 ||
               width != 0x21 || height != 0x22 || resolution != 0x23;
      wrong += sdk.UFS_IsFingerOn(5, &fingerOn) != 0 || fingerOn != 1;
    }
    EXPECT_EQ(stackPointer(), before);
    EXPECT_EQ(wrong, 0);
    // Missing under every name: not called, answers 0.
    EXPECT_TRUE(sdk.hasIsFingerOn());
    EXPECT_EQ(sdk.UFS_AbortCapturing(1), 0);
    sdk.unload();
  }
}

}  // namespace
