// SPDX-License-Identifier: Apache-2.0
// Thread: Runnable on a POSIX thread; Runnable's out-of-line destructor.
#include "threads/Thread.h"

#include <pthread.h>

Runnable::~Runnable() = default;

Thread::Thread(Runnable* body)
    : target(body), exitCode(0), identity(), notRunning(true) {}

Thread::~Thread() {
  cancel(0);
  join();
}

bool Thread::start() {
  notRunning = false;
  if (pthread_create(&identity, nullptr, &Thread::entry, this) == 0) {
    return true;
  }
  notRunning = true;
  return false;
}

void* Thread::entry(void* argument) {
  // Read the target and never touch the Thread again: once run() returns,
  // its owner may have destroyed the Thread (a thread that destroyed or
  // detached its own Thread, or an owner that did not wait). Not noexcept: a
  // cancellation unwinds through here.
  Runnable* body = static_cast<Thread*>(argument)->target;
  intptr_t result = body->run();
  return reinterpret_cast<void*>(result);
}

bool Thread::isNotCaller() const {
  return pthread_equal(pthread_self(), identity) == 0;
}

bool Thread::isCaller() const { return !isNotCaller(); }

intptr_t Thread::exitValue() const { return exitCode; }

bool Thread::join() {
  if (notRunning) return true;
  if (isCaller()) return false;
  notRunning = true;
  // Should pthread_join fail, the exit value stays as it was.
  void* result = reinterpret_cast<void*>(exitCode);
  pthread_join(identity, &result);
  exitCode = reinterpret_cast<intptr_t>(result);
  return true;
}

bool Thread::cancel(intptr_t value) {
  if (notRunning) return true;
  if (isCaller()) return false;
  exitCode = value;
  pthread_cancel(identity);
  return true;
}

bool Thread::detach() {
  if (notRunning) return true;
  notRunning = true;
  pthread_detach(identity);
  return true;
}

void Thread::setCancelEnabled(bool enabled) {
  int previous;
  pthread_setcancelstate(
      enabled ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &previous);
}

void Thread::testCancel() { pthread_testcancel(); }
