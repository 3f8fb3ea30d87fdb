// SPDX-License-Identifier: Apache-2.0
// Kernel32: LoadLibraryA, GetProcAddress, FreeLibrary, GetTickCount and
// Sleep of the Windows system library.
#include "platform/Kernel32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <string.h>
#include <windows.h>

namespace kernel32 {

void* loadLibrary(const char* fileName) {
  // A library that cannot be loaded is an answer, never a message box on
  // the host's screen: the plug-in has no user interface.
  DWORD previous = 0;
  const BOOL quiet = SetThreadErrorMode(
      SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE module = ::LoadLibraryA(fileName);
  if (quiet) SetThreadErrorMode(previous, nullptr);
  return module;
}

void* procAddress(void* module, const char* name) {
  FARPROC entry = ::GetProcAddress(static_cast<HMODULE>(module), name);
  void* address;
  static_assert(sizeof entry == sizeof address,
                "a function pointer must be the size of an address");
  memcpy(&address, &entry, sizeof address);
  return address;
}

bool freeLibrary(void* module) {
  return ::FreeLibrary(static_cast<HMODULE>(module)) != 0;
}

uint32_t tickCount() { return static_cast<uint32_t>(::GetTickCount()); }

void sleepAtLeast(uint32_t milliseconds) {
  // Sleep may return up to a timer tick early; sleep again for what is left
  // until the performance counter says the whole time has passed.
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const long long wanted = static_cast<long long>(milliseconds);
  for (;;) {
    QueryPerformanceCounter(&now);
    const long long elapsed =
        (now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    if (elapsed >= wanted) return;
    ::Sleep(static_cast<DWORD>(wanted - elapsed));
  }
}

}  // namespace kernel32
