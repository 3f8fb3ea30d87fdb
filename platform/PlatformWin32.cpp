// SPDX-License-Identifier: Apache-2.0
// Platform: LoadLibraryA, GetProcAddress, FreeLibrary, GetTickCount and Sleep
// over the Windows system calls of the same names (through Kernel32.h).
#include <atomic>
#include <string>

#include "platform/Kernel32.h"
#include "platform/Platform.h"
#include "platform/ThreadSupport.h"

namespace {
// Counts GetProcAddress calls, as the POSIX back-end does.
std::atomic<uint64_t> procAddressCalls{0};
}  // namespace

HMODULE LoadLibraryA(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  return kernel32::loadLibrary(fileName);
}

void* GetProcAddress(HMODULE module, const char* name) {
  // Counted before the null check, so refused calls count too. Relaxed order is enough because no
  // other data is published through the counter.
  procAddressCalls.fetch_add(1, std::memory_order_relaxed);
  if (module == nullptr || name == nullptr) return nullptr;
  return kernel32::procAddress(module, name);
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) return false;
  return kernel32::freeLibrary(module);
}

uint32_t TickCountOf(uint64_t seconds, uint32_t nanoseconds) {
  // The sum is formed in 64 bits and the cast keeps the low 32: 4294967 s and 296000000 ns make
  // 4294967296 ms, which is 2^32 and gives 0.
  return static_cast<uint32_t>(seconds * 1000u + nanoseconds / 1000000u);
}

uint32_t GetTickCount() { return kernel32::tickCount(); }

void Sleep(uint32_t milliseconds) { kernel32::sleepAtLeast(milliseconds); }

void* FindEntryPoint(HMODULE module, const char* name, uint32_t argumentBytes) {
  void* address = GetProcAddress(module, name);
#if defined(__i386__)
  // A null `name` must not get past here, since appending it to a std::string is undefined.
  if (address == nullptr && module != nullptr && name != nullptr) {
    // MSVC's __stdcall export (_name@N), then mingw's (name@N).
    std::string decorated = "_";
    decorated += name;
    decorated += '@';
    decorated += std::to_string(argumentBytes);
    address = GetProcAddress(module, decorated.c_str());
    // For `Foo` with 8 argument bytes, `_Foo@8` has failed; starting one character later looks up
    // `Foo@8` without a second string.
    if (address == nullptr)
      address = GetProcAddress(module, decorated.c_str() + 1);
  }
#else
  (void)argumentBytes;
#endif
  return address;
}

uint64_t GetProcAddressCount() {
  return procAddressCalls.load(std::memory_order_relaxed);
}

void KeepModuleLoaded() {
  // The DLL stays mapped once a host has used it, as -z nodelete keeps it
  // on Linux. The threads library linked into it keeps a record (a
  // duplicate of the thread handle and an event) of every host thread that
  // enters it, and frees one only when its thread ends while the DLL is
  // loaded; emulated thread-local variables, pthread_self, pthread_join,
  // pthread_cancel and condition waits all make one. A DLL unloaded and
  // loaded again would leave the records of the last load behind, a few
  // handles a cycle without bound. Kept mapped, a later load is the same
  // module: each host thread has its one record, freed as the thread ends.
  // Keeping every host thread out of those calls instead would hold only
  // until the next such call.
  kernel32::pinThisModule();
}

void* HoldModuleForThread() { return kernel32::holdThisModule(); }

void DropModuleHold(void* module) {
  if (module != nullptr) kernel32::freeLibrary(module);
}

void EndThreadReleasing(void* module, int32_t exitValue) {
  // A non-null `module` never gets past this call, so nothing after it in the caller runs.
  if (module != nullptr)
    kernel32::exitThreadReleasing(module, static_cast<uint32_t>(exitValue));
}

bool AwaitThreadEnd(pthread_t thread, intptr_t* exitValue) {
  // Holds the exit value's 32 bits unsigned. Going back through int32_t restores the sign: -1
  // arrives as 0xFFFFFFFF and is stored as -1, also where intptr_t has 64 bits.
  uint32_t code = 0;
  // On failure `*exitValue` keeps what the caller had in it.
  if (!kernel32::waitForThread(pthread_gethandle(thread), &code)) return false;
  *exitValue = static_cast<int32_t>(code);
  return true;
}
