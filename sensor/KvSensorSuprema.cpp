// SPDX-License-Identifier: Apache-2.0
#include "sensor/KvSensorSuprema.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "scanner/UFScannerApi.h"
#include "sensor/WaitGraph.h"
#include "threads/ThreadLocal.h"

thread_local PluginThread currentThread KV_DYNAMIC_TLS = {0, 0, nullptr};

namespace {

// A stop repeats the abort while it waits: a capture thread that tested
// `capturing` just before the stop cleared it may enter the SDK's capture
// only after the first abort, which then had nothing to release. The period
// doubles from 1 ms up to 64 ms, so a long host callback costs little.
constexpr uint32_t kFirstAbortRetryMs = 1;
constexpr uint32_t kLastAbortRetryMs = 64;

// A cycle that fails (the scanner pulled out, a USB error) is tried again at
// once; while failures go on, the loop then waits before each try, doubling
// from 1 ms up to 100 ms, and any image delivered starts afresh.
constexpr uint32_t kFirstBackOffMs = 1;
constexpr uint32_t kLastBackOffMs = 100;

}  // namespace

KvSensorSuprema::KvSensorSuprema(uint32_t scannerHandle_, const char* name_,
                                 const char* scannerId_, SupremaInter* sdk_,
                                 SensorGroup* group_)
    : serial(waitgraph::newSerial()),
      scannerHandle(scannerHandle_),
      sdk(sdk_),
      group(group_) {
  strncpy(name, name_, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  strncpy(scannerId, scannerId_, sizeof scannerId - 1);
  scannerId[sizeof scannerId - 1] = '\0';
}

KvSensorSuprema::~KvSensorSuprema() {
  if (orphaned) return;  // run() deletes it; the group is gone
  pthread_mutex_lock(group->listLock);
  quiesce(false);
  pthread_mutex_unlock(group->listLock);
}

int32_t KvSensorSuprema::startCapture(EventCallback eventCallback_,
                                      ImageCallback imageCallback_,
                                      int32_t hostValue_) {
  // The old thread must be reaped, and every thread inside a stop must have
  // left it, before a new capture may start: a stopper still inside would
  // otherwise wait for the new thread's end.
  if (capturing || stopping || captureThread || users > 0)
    return ERR_ALREADY_CAPTURING;
  eventCallback = eventCallback_;
  imageCallback = imageCallback_;
  hostValue = hostValue_;
  Thread* thread = new (std::nothrow) Thread(this);
  if (!thread) return ERR_START_FAILED;
  captureThread = thread;
  finished = false;
  capturing = true;  // before start: the loop finds it set at its first test
  if (thread->start()) return 0;
  capturing = false;
  delete thread;
  captureThread = nullptr;
  return ERR_START_FAILED;
}

int32_t KvSensorSuprema::stopCapture() {
  const bool onOwnThread = currentThread.sensor == serial;
  bool recorded = false;
  if (!capturing) {
    if (stopping && !onOwnThread && beginWait(&recorded)) {
      waitForCaptureEnd(true);
      waitgraph::end(currentThread.node, recorded);
    }
    return ERR_NOT_CAPTURING;
  }
  if (!captureThread->isNotCaller()) return ERR_WRONG_THREAD;
  if (!beginWait(&recorded)) return ERR_WRONG_THREAD;
  requestStop();
  waitForCaptureEnd(true);
  waitgraph::end(currentThread.node, recorded);
  return 0;
}

void KvSensorSuprema::requestStop() {
  capturing = false;
  stopping = true;
  wake.broadcast();  // ends a back-off or finger wait at once
}

int32_t KvSensorSuprema::getScannerId(const char** out) {
  *out = scannerId;
  return 0;
}

bool KvSensorSuprema::canStop() const {
  if (!capturing) return true;
  return captureThread->isNotCaller();
}

// The test and the record are one step in the wait graph, so two stops
// cannot each pass the test and then wait for each other, also when the
// chain of waits runs through other managers. Host threads are never waited
// for.
bool KvSensorSuprema::beginWait(bool* recorded) {
  return waitgraph::begin(currentThread.node, group->serial, serial, true,
                          recorded);
}

// Called after beginWait, or by a teardown that records its wait without
// the test (quiesce).
void KvSensorSuprema::waitForCaptureEnd(bool mayGiveUp) {
  ++users;
  uint32_t retryMs = kFirstAbortRetryMs;
  while (!finished && !(mayGiveUp && group->dying)) {
    pthread_mutex_unlock(group->listLock);
    sdk->UFS_AbortCapturing(scannerHandle);
    pthread_mutex_lock(group->listLock);
    if (finished || (mayGiveUp && group->dying)) break;
    group->threadEnded.waitFor(group->listLock, retryMs);
    if (retryMs < kLastAbortRetryMs) retryMs *= 2;
  }
  if (finished && captureThread) {
    // run() has returned; the join only waits for the thread's exit.
    Thread* thread = captureThread;
    captureThread = nullptr;
    pthread_mutex_unlock(group->listLock);
    thread->join();
    delete thread;
    pthread_mutex_lock(group->listLock);
    stopping = false;
  }
  --users;
  group->threadEnded.broadcast();
}

void KvSensorSuprema::beginStop() {
  pthread_mutex_lock(group->listLock);
  const bool stop = capturing;
  if (stop) requestStop();
  pthread_mutex_unlock(group->listLock);
  // An abort that comes before the capture is entered is repeated by the
  // wait (see waitForCaptureEnd).
  if (stop) sdk->UFS_AbortCapturing(scannerHandle);
}

// The teardown's wait cannot be refused, and needs no test: a finalize or a
// destructor recorded a wider wait first, and the monitor, removing a
// sensor, is waited for only by whoever waits for the whole manager, which
// includes this sensor's capture thread. A dying group's monitor gives up
// before it starts: the sensor may be left to its own thread (see WaitGraph).
bool KvSensorSuprema::quiesce(bool mayGiveUp) {
  if (mayGiveUp && group->dying) return false;
  bool recorded = false;
  waitgraph::begin(currentThread.node, group->serial, serial, false, &recorded);
  if (capturing) requestStop();
  if (stopping) waitForCaptureEnd(mayGiveUp);
  bool quiet = true;
  while (quiet && (users > 0 || stopping)) {
    if (mayGiveUp && group->dying) {
      quiet = false;
    } else {
      group->threadEnded.wait(group->listLock);
    }
  }
  waitgraph::end(currentThread.node, recorded);
  return quiet;
}

void KvSensorSuprema::handOver() {
  // Threads inside a stop of this sensor see `dying` and leave.
  while (users > 0) group->threadEnded.wait(group->listLock);
}

size_t KvSensorSuprema::imageBytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(width) *
                                   static_cast<unsigned long long>(height);
  if (bytes > static_cast<unsigned long long>(INT32_MAX)) return 0;
  return static_cast<size_t>(bytes);
}

int32_t KvSensorSuprema::run() {
  WaitNode node;  // on this thread's stack: it may outlive the manager
  node.group = node.home = group->serial;
  node.sensor = serial;
  node.stopFlag = &capturing;
  waitgraph::join(&node);
  currentThread = {group->serial, serial, &node};
  int parameter = 0;
  sdk->UFS_SetParameter(scannerHandle, UFS_PARAM_CAPTURE_TIMEOUT, &parameter);
  int failures = 0;  // cycles in a row that delivered no image
  uint32_t backOffMs = kFirstBackOffMs;
  while (capturing) {
    if (captureCycle()) {
      failures = 0;
      backOffMs = kFirstBackOffMs;
    } else if (++failures > 1 && capturing) {
      waitWhileCapturing(backOffMs);
      if (backOffMs < kLastBackOffMs)
        backOffMs =
            backOffMs * 2 < kLastBackOffMs ? backOffMs * 2 : kLastBackOffMs;
    }
  }
  currentThread = {0, 0, nullptr};

  if (node.abandoned) {
    // The manager was destroyed from one of this sensor's callbacks, or by
    // a thread that this one waited for from a callback; nobody will join
    // this thread. The last such thread of the manager releases the SDK.
    if (SupremaInter* last = waitgraph::leaveAbandoned(&node)) {
      last->UFS_Uninit();
      last->unload();
      delete last;
    }
    captureThread->detach();
    delete captureThread;
    orphaned = true;
    delete this;
    return 0;  // the Thread entry routine touches nothing after run()
  }
  waitgraph::leave(&node);
  pthread_mutex_lock(group->listLock);
  finished = true;
  group->threadEnded.broadcast();
  pthread_mutex_unlock(group->listLock);
  return 0;
}

// Only called while `capturing` is set, so never on an abandoned thread
// (whose group may be gone): abandoning clears `capturing` while the thread
// waits outside its manager, or on the thread itself.
void KvSensorSuprema::waitWhileCapturing(uint32_t milliseconds) {
  pthread_mutex_lock(group->listLock);
  if (capturing) {
    if (milliseconds == 0) {
      while (capturing) wake.wait(group->listLock);
    } else {
      wake.waitFor(group->listLock, milliseconds);
    }
  }
  pthread_mutex_unlock(group->listLock);
}

bool KvSensorSuprema::captureCycle() {
  if (sdk->UFS_CaptureSingleImage(scannerHandle) != 0) return false;

  int width = 0;
  int height = 0;
  int resolution = 0;
  sdk->UFS_GetCaptureImageBufferInfo(scannerHandle, &width, &height,
                                     &resolution);
  // An unusable size, a failed allocation or a failed fetch ends the cycle
  // like a failed capture: no event, no image, the SDK's buffer cleared, and
  // the capture tried again.
  const size_t bytes = imageBytes(width, height);
  unsigned char* pixels =
      bytes ? new (std::nothrow) unsigned char[bytes] : nullptr;
  if (!pixels) {
    sdk->UFS_ClearCaptureImageBuffer(scannerHandle);
    return false;
  }
  // A fetch that failed (the scanner pulled out since the capture, say) left
  // the buffer unwritten: never hand that to the host as an image.
  if (sdk->UFS_GetCaptureImageBuffer(scannerHandle, pixels) != 0) {
    delete[] pixels;
    sdk->UFS_ClearCaptureImageBuffer(scannerHandle);
    return false;
  }

  if (eventCallback) eventCallback(name, EVENT_FINGER_PLACED);
  if (imageCallback)
    imageCallback(name, width, height, pixels, resolution, resolution);
  if (!sdk->hasIsFingerOn()) {
    // Without the entry point the finger counts as on until the stop; wait
    // for that instead of polling a call that is not there.
    if (capturing) waitWhileCapturing(0);
  }
  while (capturing) {
    int fingerOn = 1;
    if (sdk->UFS_IsFingerOn(scannerHandle, &fingerOn) != 0 || fingerOn == 0)
      break;
  }
  if (eventCallback) eventCallback(name, EVENT_FINGER_REMOVED);
  delete[] pixels;
  sdk->UFS_ClearCaptureImageBuffer(scannerHandle);
  return true;
}
