// SPDX-License-Identifier: Apache-2.0
// Platform: the few operating-system services the plug-in uses, under the
// names its code calls them by: over POSIX (Platform.cpp), or over the
// Windows functions of the same names (PlatformWin32.cpp, chosen by CMake on
// Windows). Nothing here is exported from the plug-in, and nothing else in
// the plug-in includes <dlfcn.h> or <windows.h> or calls the clock and sleep
// functions directly.
//
// All functions are safe to call from any thread. LoadLibraryA, FreeLibrary
// and GetProcAddress have the thread safety of dlopen, dlclose and dlsym
// (of the Windows loader on Windows).
#pragma once

#include <stdint.h>
#include <string.h>

// The handle of a library loaded by LoadLibraryA; null for none.
typedef void* HMODULE;

// Loads a shared library, resolving all its symbols now and keeping them out
// of the global namespace. On POSIX `fileName` goes to the dynamic loader
// unchanged, so a bare name is searched for on LD_LIBRARY_PATH, the runpath
// and the system folders. On Windows a bare name is a module of that name
// already loaded, else a file in the program's folder, the plug-in's own
// folder, System32, then the absolute folders on PATH, in that order: never
// the current folder (Kernel32.h). Returns null if it cannot be loaded.
HMODULE LoadLibraryA(const char* fileName);

// The address of the entry point `name` exported by `module`, or null if the
// library exports no such name. Every call is counted (GetProcAddressCount).
void* GetProcAddress(HMODULE module, const char* name);

// Drops one reference to a library loaded by LoadLibraryA. True on success.
bool FreeLibrary(HMODULE module);

// Milliseconds on the monotonic clock (on Windows, since the system
// started), modulo 2^32 (wraps about every 49.7 days). Never goes back
// between wraps.
uint32_t GetTickCount();

// Blocks the calling thread for at least `milliseconds`, also when signals
// interrupt the wait. A real wait: the thread does not spin.
void Sleep(uint32_t milliseconds);

// The tick count that GetTickCount gives for a monotonic clock reading of
// `seconds` and `nanoseconds`: whole milliseconds, modulo 2^32.
uint32_t TickCountOf(uint64_t seconds, uint32_t nanoseconds);

// The address of the library entry point `name` that takes
// `argumentBytes` bytes of arguments. As GetProcAddress, except on 32-bit
// Windows, where a library built with __stdcall may export only decorated
// names: when `name` is missing, _name@N and then name@N (N the argument
// bytes) are looked up. Each lookup is a GetProcAddress call.
void* FindEntryPoint(HMODULE module, const char* name, uint32_t argumentBytes);

// Calls a library entry point with `args` (ints and pointers) and returns
// its result. On 32-bit x86 the vendor's calling convention is not known:
// the call goes through kv_call_restoring_stack (CallRestoringStack.cpp),
// which is right for a __cdecl and a __stdcall callee alike. Elsewhere
// there is one convention, and this is a plain call.
#if defined(__i386__)
extern "C" int kvCallRestoringStack(
    const void* function, const uint32_t* words,
    uint32_t count) __asm__("kv_call_restoring_stack");

inline uint32_t argumentWord(int value) { return static_cast<uint32_t>(value); }
inline uint32_t argumentWord(uint32_t value) { return value; }
template <typename T>
uint32_t argumentWord(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

template <typename Fn, typename... Args>
int CallEntryPoint(Fn function, Args... args) {
  const uint32_t words[sizeof...(Args) + 1] = {argumentWord(args)..., 0u};
  const void* address;
  static_assert(sizeof address == sizeof function, "");
  memcpy(&address, &function, sizeof address);
  return kvCallRestoringStack(address, words, sizeof...(Args));
}
#else
template <typename Fn, typename... Args>
int CallEntryPoint(Fn function, Args... args) {
  return function(args...);
}
#endif

// How many times GetProcAddress has been called in this process. A test seam
// that lets tests check when the binding looks entry points up.
uint64_t GetProcAddressCount();

// The one place that turns an address from GetProcAddress into a function
// pointer of type Fn. The caller must name the entry point's true type.
template <typename Fn>
Fn procAs(void* address) {
  static_assert(sizeof(Fn) == sizeof(void*),
                "a function pointer must be the size of an address");
  Fn function;
  memcpy(&function, &address, sizeof function);
  return function;
}
