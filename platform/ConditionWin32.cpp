// SPDX-License-Identifier: Apache-2.0
// Condition over winpthreads. Its condition variables know only the system
// clock for absolute deadlines (a monotonic clock attribute is refused), so
// the timed wait here is relative: it lasts its time whatever the clocks do.
#include <errno.h>
#include <time.h>

#include "platform/Condition.h"

Condition::Condition() { pthread_cond_init(&cond, nullptr); }

Condition::~Condition() { pthread_cond_destroy(&cond); }

void Condition::wait(pthread_mutex_t* mutex) {
  pthread_cond_wait(&cond, mutex);
}

bool Condition::waitFor(pthread_mutex_t* mutex, uint32_t milliseconds) {
  timespec span;
  span.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  span.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  return pthread_cond_timedwait_relative_np(&cond, mutex, &span) != ETIMEDOUT;
}

void Condition::broadcast() { pthread_cond_broadcast(&cond); }
