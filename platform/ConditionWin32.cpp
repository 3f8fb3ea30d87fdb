// SPDX-License-Identifier: Apache-2.0
// Condition over winpthreads. Its condition variables know only the system
// clock for absolute deadlines (a monotonic clock attribute is refused), so
// the timed wait here is relative: it lasts its time whatever the clocks do.
//
// On a thread with a message queue (a host's UI thread) a wait goes in
// slices of kSliceMs; between slices it releases the mutex and delivers the
// messages that other threads have sent to this one. A plug-in thread whose
// callback is inside SendMessage to the waiting thread then gets its answer
// and can end. A broadcast missed while the mutex was released ends the
// wait, seen through the broadcast count.
#include <errno.h>
#include <time.h>

#include "platform/Condition.h"
#include "platform/Kernel32.h"

namespace {

const uint32_t kSliceMs = 10;
const uint32_t kForever = UINT32_MAX;

int waitRelative(pthread_cond_t* cond, pthread_mutex_t* mutex,
                 uint32_t milliseconds) {
  timespec span;
  span.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  span.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  return pthread_cond_timedwait_relative_np(cond, mutex, &span);
}

}  // namespace

Condition::Condition() { pthread_cond_init(&cond, nullptr); }

Condition::~Condition() { pthread_cond_destroy(&cond); }

void Condition::wait(pthread_mutex_t* mutex) {
  if (!kernel32::hasMessageQueue()) {
    pthread_cond_wait(&cond, mutex);
    return;
  }
  waitFor(mutex, kForever);
}

bool Condition::waitFor(pthread_mutex_t* mutex, uint32_t milliseconds) {
  if (!kernel32::hasMessageQueue()) {
    return waitRelative(&cond, mutex, milliseconds) != ETIMEDOUT;
  }
  const uint32_t seen = broadcasts.load();
  const uint32_t start = kernel32::tickCount();
  for (;;) {
    uint32_t slice = kSliceMs;
    if (milliseconds != kForever) {
      const uint32_t waited = kernel32::tickCount() - start;
      if (waited >= milliseconds) return false;
      if (milliseconds - waited < slice) slice = milliseconds - waited;
    }
    if (waitRelative(&cond, mutex, slice) != ETIMEDOUT) return true;
    pthread_mutex_unlock(mutex);
    kernel32::deliverSentMessages();
    pthread_mutex_lock(mutex);
    if (broadcasts.load() != seen) return true;
  }
}

void Condition::broadcast() {
  broadcasts.fetch_add(1);
  pthread_cond_broadcast(&cond);
}
