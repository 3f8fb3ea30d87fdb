// SPDX-License-Identifier: Apache-2.0
// KvSensorSuprema: one attached scanner and its capture loop.
//
// Created idle by the device monitor, destroyed by the monitor when the
// scanner is gone or by finalize. The host reaches it only through the
// manager's per-sensor dispatch, which holds listLock for the call. While
// capture is started, run() captures in a loop on captureThread:
//
//   capture (blocks for a finger) -> image info -> allocate -> get image
//     -> FINGER_PLACED -> image callback -> wait while finger on
//     -> FINGER_REMOVED -> release pixels -> clear SDK buffer -> again
//
// A failing capture, an image size that cannot be used, or an image that
// could not be fetched ends the cycle with no event. The first such cycle is
// tried again at once; while they go on, the loop waits before each try
// (1 ms, doubling up to 100 ms), and a delivered image starts afresh. A stop
// ends such a wait at once. Without UFS_IsFingerOn in the SDK, the finger
// wait lasts until the stop, without polling. A stop may land anywhere: once an
// image was handed out, the cycle still ends with FINGER_REMOVED (the finger
// wait is skipped). The loop takes listLock only to wait for a stop (while
// backing off, or for a missing finger poll) and at its very end, to say it
// has ended; it never holds it while calling the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/Condition.h"
#include "plugin/KvCaptureBase.h"
#include "scanner/SupremaInter.h"
#include "sensor/SensorGroup.h"
#include "threads/Runnable.h"
#include "threads/Thread.h"

class KvSensorSuprema : public Runnable {
 public:
  // The caller guarantees that name (10 characters at most) and scannerId
  // (39 at most) fit. Calls nothing in the SDK.
  KvSensorSuprema(uint32_t scannerHandle, const char* name,
                  const char* scannerId, SupremaInter* sdk, SensorGroup* group);
  // Stops a running capture and waits until no thread uses the sensor.
  // Takes listLock; the caller must not hold it.
  ~KvSensorSuprema() override;

  // The operations below are called with listLock held.

  // 0, ERR_ALREADY_CAPTURING (also while a stop is still in progress) or
  // ERR_START_FAILED.
  int32_t startCapture(EventCallback eventCallback, ImageCallback imageCallback,
                       int32_t hostValue);
  // Stops capture and returns once the capture thread has ended, so it also
  // waits for a host callback running there; listLock is released while it
  // waits and held again on return. ERR_WRONG_THREAD on this sensor's own
  // capture thread, or when the capture thread is itself waiting (directly or
  // through other sensors) for the caller's capture thread to end; nothing
  // changes then. A second stop during a stop waits for it too and answers
  // ERR_NOT_CAPTURING.
  int32_t stopCapture();
  int32_t getScannerId(const char** out);
  // False only while capturing and called on the capture thread itself.
  bool canStop() const;

  int32_t reserved7() { return ERR_NOT_SUPPORTED; }
  int32_t reserved8(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved9(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved10(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved11(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved12(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved13(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved14(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved15(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved16(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved17(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved18(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved19(int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved20(int32_t, int32_t) { return ERR_NOT_SUPPORTED; }
  int32_t reserved21(int32_t, int32_t) { return ERR_NOT_SUPPORTED; }

  // For a teardown that is about to destroy many sensors, with listLock
  // released: starts this one's stop (clears `capturing`, aborts a waiting
  // capture), so that their capture threads end side by side rather than one
  // after another. The destructor then waits for the end.
  void beginStop();

  // For the manager's teardown, with listLock held.
  //
  // Stops capture if it runs and waits until the capture thread has ended and
  // no other thread is inside a stop of this sensor. With mayGiveUp it
  // returns false as soon as the group is dying; the sensor must then not be
  // destroyed by this caller.
  bool quiesce(bool mayGiveUp);
  // For a teardown that has left this sensor's capture thread to itself
  // (see WaitGraph): waits until no other thread is inside a stop of it. The
  // capture thread then deletes the sensor once its cycle has ended, and the
  // caller must not touch it after waitgraph::release.
  void handOver();

  // The capture loop; only captureThread runs it.
  int32_t run() override;

  const uint64_t serial;  // its name in the wait graph, never reused

  // Bytes of an image of width x height, or 0 when the SDK's answer cannot
  // be used: a side of 0 or less, or a product beyond INT32_MAX.
  static size_t imageBytes(int width, int height);

 private:
  void waitForCaptureEnd(bool mayGiveUp);
  // Records in the wait graph that the caller waits for this sensor's
  // capture thread; false when that would close a cycle.
  bool beginWait(bool* recorded);
  // Clears `capturing` and wakes the loop; with listLock held.
  void requestStop();
  // Waits until a stop, or at most `milliseconds` (0: no limit).
  void waitWhileCapturing(uint32_t milliseconds);
  // One cycle; true when an image was delivered.
  bool captureCycle();

  Thread* captureThread = nullptr;  // non-null from start until reaped
  EventCallback eventCallback = nullptr;
  ImageCallback imageCallback = nullptr;
  int32_t hostValue = 0;               // stored for the host; never read
  std::atomic<bool> capturing{false};  // cleared by stops, polled by run()
  char scannerId[40];
  char name[11];
  uint32_t scannerHandle;
  SupremaInter* sdk;  // the manager's, not owned (unless orphaned)

  // Stop bookkeeping, guarded by group->listLock.
  SensorGroup* group;
  bool stopping = false;  // capturing cleared, thread not yet reaped
  bool finished = false;  // run() has ended
  int users = 0;          // threads inside a stop of this sensor
  // Signalled under listLock when a stop clears `capturing`.
  Condition wake;
  // Set on the capture thread itself as it deletes the sensor whose manager
  // is gone.
  bool orphaned = false;
};
