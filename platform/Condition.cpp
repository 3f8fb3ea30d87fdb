// SPDX-License-Identifier: Apache-2.0
#include "platform/Condition.h"

#include <errno.h>
#include <time.h>

// The condition must run on the clock waitFor reads for its deadline; on the default realtime
// clock that deadline would be meaningless.
Condition::Condition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &attributes);
  pthread_condattr_destroy(&attributes);
}

Condition::~Condition() { pthread_cond_destroy(&cond); }

void Condition::wait(pthread_mutex_t* mutex) {
  pthread_cond_wait(&cond, mutex);
}

// The caller holds the mutex. False means the time ran out; true can also be a spurious wakeup, so
// recheck the awaited state.
bool Condition::waitFor(pthread_mutex_t* mutex, uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // One carry is enough: 1500 ms from 0.7 s gives 1 s + 1200000000 ns, so 2.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&cond, mutex, &deadline) != ETIMEDOUT;
}

void Condition::broadcast() { pthread_cond_broadcast(&cond); }
