// SPDX-License-Identifier: Apache-2.0
// Platform: LoadLibraryA, GetProcAddress, FreeLibrary, GetTickCount and Sleep
// over dlopen, dlsym, dlclose, clock_gettime and clock_nanosleep.
#include "platform/Platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <atomic>

#include "platform/ThreadSupport.h"

namespace {
// Counts GetProcAddress calls. Lookups are rare (one per entry point and
// binding object), so a relaxed increment costs nothing that matters.
std::atomic<uint64_t> procAddressCalls{0};
}  // namespace

HMODULE LoadLibraryA(const char* fileName) {
  // dlopen(NULL) would hand back the main program; that is no library.
  if (fileName == nullptr) return nullptr;
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE module, const char* name) {
  procAddressCalls.fetch_add(1, std::memory_order_relaxed);
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) return false;
  return dlclose(module) == 0;
}

uint32_t TickCountOf(uint64_t seconds, uint32_t nanoseconds) {
  // Unsigned arithmetic wraps, and only the low 32 bits are kept.
  return static_cast<uint32_t>(seconds * 1000u + nanoseconds / 1000000u);
}

uint32_t GetTickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TickCountOf(static_cast<uint64_t>(now.tv_sec),
                     static_cast<uint32_t>(now.tv_nsec));
}

void Sleep(uint32_t milliseconds) {
  // Sleep to an absolute deadline, so that a wait cut short by a signal
  // resumes for the remaining time only.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

void* FindEntryPoint(HMODULE module, const char* name, uint32_t) {
  return GetProcAddress(module, name);
}

uint64_t GetProcAddressCount() {
  return procAddressCalls.load(std::memory_order_relaxed);
}

void KeepModuleLoaded() {}

void* HoldModuleForThread() { return nullptr; }

void DropModuleHold(void*) {}

void EndThreadReleasing(void*, int32_t) {}

bool AwaitThreadEnd(pthread_t, intptr_t*) { return false; }
