// SPDX-License-Identifier: Apache-2.0
// Thread: runs one Runnable's run() on a POSIX thread of its own.
//
// Rules for callers:
// - start, join, cancel, detach, isNotCaller and destruction are called by
//   the owner's side; calls on one Thread must not overlap, and the owner
//   sees to that. Takes no lock.
// - Nothing waits for itself: join and cancel called on the thread itself
//   answer false and change nothing; so does the destructor (the thread runs
//   on, neither cancelled nor joined, unless it detached itself first).
// - The thread touches its Thread only to find its target (and, on Windows,
//   the module reference it holds) when it starts,
//   so the Thread may be destroyed while run() is still going.
//
// States: Idle (constructed, or start failed) -> start -> Running -> join ->
// Joined. A cancel leaves it Running until joined; detach ends Running
// without a join. Idle, Joined and detached Threads make no POSIX call in
// join, cancel, detach or the destructor.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "threads/Runnable.h"

class Thread {
 public:
  // Stores the target (not owned); creates no thread.
  explicit Thread(Runnable* target);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // From another thread: cancel(0), then join, so it blocks until the thread
  // has ended. From the thread itself: returns at once.
  ~Thread();

  // Creates the thread (joinable, default attributes), which calls
  // target->run(). False if it could not be created; the Thread is Idle then.
  // Call once, on an Idle Thread.
  bool start();
  // Waits for the thread to end and stores what pthread_join reports as the
  // exit value: run()'s result, or PTHREAD_CANCELED for a cancelled thread.
  // True also when there is nothing to join; false (nothing changed) on the
  // thread itself.
  bool join();
  // Stores `value` as the exit value and requests cancellation (deferred: it
  // takes effect at the thread's next cancellation point). The thread must
  // still be joined, and join replaces the exit value. True when there is no
  // thread; false (nothing changed) on the thread itself.
  bool cancel(intptr_t value);
  // Gives up the right to join: the thread's resources are released when it
  // ends, and later join, cancel and destruction make no POSIX call. Meant
  // for the thread itself, when its owner will never join it, or for an
  // owner whose thread cannot have ended yet: winpthreads frees the record
  // of a thread detached by another after it ended while that thread's exit
  // still uses it, and the next thread created may lose it. True always.
  bool detach();

  // True when the calling thread is not this Thread's thread. Ask it only of
  // a Thread that was started.
  bool isNotCaller() const;
  bool isCaller() const;
  intptr_t exitValue() const;

  // Switches cancellation of the calling thread on or off.
  static void setCancelEnabled(bool enabled);
  // A cancellation point for the calling thread.
  static void testCancel();

 private:
  static void* entry(void* argument);

  Runnable* target;    // whose run() the thread executes; not owned
  intptr_t exitCode;   // set by cancel, then by join
  pthread_t identity;  // set by start
  void* heldModule;    // set by start, for the thread (ThreadSupport.h)
  bool notRunning;     // true: no thread to join (Idle, Joined, detached)
};
