// SPDX-License-Identifier: Apache-2.0
// Kernel32: the Windows system calls behind PlatformWin32.cpp, under names
// of their own. Platform.h declares LoadLibraryA, GetTickCount and the
// others with the plug-in's own types, which clash with <windows.h>; this
// file keeps the two apart, so only Kernel32.cpp sees <windows.h>.
#pragma once

#include <stdint.h>

namespace kernel32 {

// LoadLibraryA with the standard search, no error dialog on failure.
void* loadLibrary(const char* fileName);
void* procAddress(void* module, const char* name);
bool freeLibrary(void* module);
uint32_t tickCount();
// Blocks for at least `milliseconds` on the performance counter.
void sleepAtLeast(uint32_t milliseconds);

}  // namespace kernel32
