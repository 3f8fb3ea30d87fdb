// SPDX-License-Identifier: Apache-2.0
// Thread: Runnable on a POSIX thread; Runnable's out-of-line destructor.
#include "threads/Thread.h"

#include <pthread.h>

#include "platform/ThreadSupport.h"

Runnable::~Runnable() = default;

Thread::Thread(Runnable* body)
    : target(body),
      exitCode(0),
      identity(),
      heldModule(nullptr),
      notRunning(true) {}

Thread::~Thread() {
  cancel(0);
  join();
}

bool Thread::start() {
  // Taken here, for the new thread to drop as it ends: taken by the thread
  // itself, a host's FreeLibrary could come before its first instruction.
  heldModule = HoldModuleForThread();
  notRunning = false;
  if (pthread_create(&identity, nullptr, &Thread::entry, this) == 0) {
    return true;
  }
  DropModuleHold(heldModule);
  heldModule = nullptr;
  notRunning = true;
  return false;
}

void* Thread::entry(void* argument) {
  // Read the target and never touch the Thread again: once run() returns,
  // its owner may have destroyed the Thread (a thread that destroyed or
  // detached its own Thread, or an owner that did not wait). Not noexcept: a
  // cancellation unwinds through here. On Windows the thread holds its
  // module while it runs: a host that unloads the plug-in early unmaps it
  // only when the last of its threads has left it.
  Thread* thread = static_cast<Thread*>(argument);
  Runnable* body = thread->target;
  void* module = thread->heldModule;
  const int32_t result = body->run();
  EndThreadReleasing(module, result);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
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
  // Should pthread_join fail, the exit value stays as it was. A thread that
  // ended through EndThreadReleasing reports its value to AwaitThreadEnd;
  // a cancelled one ends through the thread library and pthread_join says.
  intptr_t ended = 0;
  const bool awaited = AwaitThreadEnd(identity, &ended);
  void* result = reinterpret_cast<void*>(exitCode);
  pthread_join(identity, &result);
  exitCode = awaited && result != PTHREAD_CANCELED
                 ? ended
                 : reinterpret_cast<intptr_t>(result);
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
