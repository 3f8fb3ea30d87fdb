// SPDX-License-Identifier: Apache-2.0
// HostCall: the host calls of plug-in objects under way on the calling
// thread, one record on the stack of each, so that a call made on a thread
// already inside a call of the same object is told apart.
//
// Such a nested call can only come from code that runs on that thread while
// the outer call has not returned: on Windows a window procedure, run by one
// of the plug-in's waits on a thread with a message queue (those waits let
// sent messages through); on any system a signal handler, or host code that
// the call runs, such as a replacement operator new or a new-handler. The
// outer call may hold a lock the nested one needs, or be half-way through a
// teardown, so a nested call is refused before it touches anything. A nested
// destroy cannot refuse: it is recorded, and the outer call destroys the
// object as it returns (KvCaptureHandle).
//
// Records are linked from a thread-local head. No lock, no allocation: the
// test is safe in a signal handler that interrupts a call. Objects are named
// by address: a record lives only while its call runs, and the object is not
// freed meanwhile (its destruction waits for that call).
#pragma once

class HostCall {
 public:
  // Enters a call of `object`, unless one is under way on this thread.
  // `holder`: for the destruction of an object, the host's handle of it
  // that is being freed (see isDestroying); null otherwise.
  explicit HostCall(const void* object, const void* holder = nullptr);
  // Leaves the call, if it was entered.
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // True when a call of the same object was already under way on this
  // thread: the caller answers ERR_WRONG_THREAD and does nothing.
  bool nested() const { return !entered; }
  // Leaves the call now. True when a destroy of the object, made inside it,
  // was left to this call, which must now destroy the object.
  bool leave();

  // For a destroy of `object` on this thread: true when a call of it is
  // under way here, which then destroys it as it returns (or is already
  // destroying it); the caller does nothing more.
  static bool deferDestroy(const void* object);
  // Is `holder` being destroyed by a call under way on this thread?
  static bool isDestroying(const void* holder);

 private:
  const void* object;
  const void* holder;
  HostCall* outer = nullptr;
  bool entered = false;
  bool destroyLeft = false;  // a nested destroy happened
};
