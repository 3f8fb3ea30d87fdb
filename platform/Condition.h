// SPDX-License-Identifier: Apache-2.0
// Condition: a POSIX condition variable, waited on with a caller's mutex.
// Timed waits follow the monotonic clock (Condition.cpp), or are relative
// waits on Windows, whose winpthreads has no monotonic condition variables
// (ConditionWin32.cpp). Takes no lock of its own. On Windows a wait made on
// a thread with a message queue lets sent messages through (with the mutex
// released), so that a plug-in thread blocked in SendMessage to it can go
// on; such a wait may return early, as any condition wait may.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Waits until signalled; `mutex` is held on entry and on return.
  void wait(pthread_mutex_t* mutex);
  // As wait, but returns after at most `milliseconds` in any case: false
  // when the time ran out, true when woken before (signalled, or a spurious
  // wake-up).
  bool waitFor(pthread_mutex_t* mutex, uint32_t milliseconds);
  void broadcast();

 private:
  pthread_cond_t cond;
  // Counts broadcasts: a waiter that let messages through with the mutex
  // released learns from it that it may have missed one (Windows only).
  std::atomic<uint32_t> broadcasts{0};
};
