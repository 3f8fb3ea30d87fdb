// SPDX-License-Identifier: Apache-2.0
// The host threads of the tests against winpthreads' detach. A thread that
// has ended before its creator detaches it still runs its exit callbacks
// after pthread_detach has given its record back to the pool; the next
// pthread_create takes that record, and the old thread's exit callback then
// marks it ended and frees it, so the new thread ends before its body runs.
// A test waiting for that body (callWithin) reports a hang that is not one.
//
// The seam gives the order that a loaded machine gives now and then: a TLS
// callback that runs before the thread library's holds the marked thread in
// its exit until the next thread has been created (bounded), and
// pthread_detach waits until the thread is held there (bounded).
#include <gtest/gtest.h>
#include <pthread.h>
#include <windows.h>

#include <atomic>

#include "tests/PluginHost.h"

namespace {

std::atomic<DWORD> marked{0};  // the thread to hold in its exit
std::atomic<bool> armed{false};
HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
constexpr DWORD kHoldMs = 5000;  // each hold is bounded

void NTAPI holdAtExit(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH || marked.load() != GetCurrentThreadId())
    return;
  SetEvent(held);
  WaitForSingleObject(released, kHoldMs);
}

}  // namespace

// Before winpthreads' own callback (.CRT$XLF): the sections are sorted.
extern "C" __attribute__((section(".CRT$XLE"), used))
const PIMAGE_TLS_CALLBACK kvHoldAtExit = holdAtExit;

extern "C" int __real_pthread_detach(pthread_t thread);
extern "C" int __wrap_pthread_detach(pthread_t thread) {
  if (armed.load()) WaitForSingleObject(held, kHoldMs);
  return __real_pthread_detach(thread);
}

extern "C" int __real_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument);
extern "C" int __wrap_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument) {
  const int result = __real_pthread_create(thread, attributes, body, argument);
  if (WaitForSingleObject(held, 0) == WAIT_OBJECT_0) SetEvent(released);
  return result;
}

namespace kvtest {

// A call that ends at once, then another: the second one's body runs.
TEST(DetachedThreadTest, AThreadThatEndsAtOnceLeavesTheNextOneItsBody) {
  ASSERT_NE(held, nullptr);
  ASSERT_NE(released, nullptr);
  armed = true;
  int32_t result = 0;
  ASSERT_TRUE(callWithin<int32_t>(
      [] {
        marked = GetCurrentThreadId();
        return 1;
      },
      &result));
  EXPECT_EQ(result, 1);
  // The first thread is in its exit, held (its creator has let go of it).
  EXPECT_EQ(WaitForSingleObject(held, kHoldMs), WAIT_OBJECT_0);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(callWithin<int32_t>(
      [&ran] {
        ran = true;
        return 2;
      },
      &result, 10s))
      << "the second call's thread ended before its body ran";
  EXPECT_TRUE(ran);
  armed = false;
  marked = 0;
  SetEvent(released);
}

}  // namespace kvtest
