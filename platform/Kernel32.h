// SPDX-License-Identifier: Apache-2.0
// Kernel32: the Windows system calls behind PlatformWin32.cpp, under names
// of their own. Platform.h declares LoadLibraryA, GetTickCount and the
// others with the plug-in's own types, which clash with <windows.h>; this
// file keeps the two apart, so only Kernel32.cpp sees <windows.h>.
#pragma once

#include <stdint.h>

namespace kernel32 {

// Loads a DLL, no error dialog on failure. A path is loaded as given; a bare
// name is a module of that name already loaded, else the first file of that
// name in the program's folder, this library's folder, System32 and the
// absolute folders on PATH, in that order. Never from the current folder.
// The chosen file is loaded by its full path, its own dependencies searched
// for beside it first. The process-wide search is left as it is.
void* loadLibrary(const char* fileName);
void* procAddress(void* module, const char* name);
bool freeLibrary(void* module);
uint32_t tickCount();
// Blocks for at least `milliseconds` on the performance counter.
void sleepAtLeast(uint32_t milliseconds);

}  // namespace kernel32
