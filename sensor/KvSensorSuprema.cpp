// SPDX-License-Identifier: Apache-2.0
#include "sensor/KvSensorSuprema.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "scanner/UFScannerApi.h"

thread_local PluginThread currentThread = {nullptr, nullptr, nullptr};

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

// Guards every sensor's `waitingFor`, in every manager of the process, so
// that a stop can follow a chain of waits across managers. Taken last: no
// other lock is taken while it is held. Constant-initialised: loading the
// library runs no code for it.
pthread_mutex_t waitGraphLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

KvSensorSuprema::KvSensorSuprema(uint32_t scannerHandle_, const char* name_,
                                 const char* scannerId_, SupremaInter* sdk_,
                                 SensorGroup* group_)
    : scannerHandle(scannerHandle_), sdk(sdk_), group(group_) {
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
  const bool onOwnThread = currentThread.sensor == this;
  if (!capturing) {
    if (stopping && !onOwnThread && beginWait()) waitForCaptureEnd(true);
    return ERR_NOT_CAPTURING;
  }
  if (!captureThread->isNotCaller()) return ERR_WRONG_THREAD;
  if (!beginWait()) return ERR_WRONG_THREAD;
  requestStop();
  waitForCaptureEnd(true);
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

// Records that the caller, a capture thread of any manager, is about to wait
// for this sensor's capture thread; false (nothing recorded) when this
// sensor's thread waits, perhaps through a chain of stops that may run
// through other managers, for the caller's own thread. The test and the
// record are one step under waitGraphLock, so two stops cannot each pass the
// test and then wait for each other. Host threads are never waited for.
bool KvSensorSuprema::beginWait() {
  KvSensorSuprema* waiter = currentThread.sensor;
  if (!waiter) return true;
  pthread_mutex_lock(&waitGraphLock);
  bool cycle = false;
  for (const KvSensorSuprema* s = this; s && !cycle; s = s->waitingFor)
    cycle = s == waiter;
  if (!cycle) waiter->waitingFor = this;
  pthread_mutex_unlock(&waitGraphLock);
  return !cycle;
}

void KvSensorSuprema::endWait() {
  KvSensorSuprema* waiter = currentThread.sensor;
  if (!waiter) return;
  pthread_mutex_lock(&waitGraphLock);
  waiter->waitingFor = nullptr;
  pthread_mutex_unlock(&waitGraphLock);
}

// Called after beginWait, or by a teardown that may wait without the test.
void KvSensorSuprema::waitForCaptureEnd(bool mayGiveUp) {
  KvSensorSuprema* waiter = currentThread.sensor;
  ++users;
  if (waiter && waiter->waitingFor != this) {
    pthread_mutex_lock(&waitGraphLock);
    waiter->waitingFor = this;
    pthread_mutex_unlock(&waitGraphLock);
  }
  uint32_t retryMs = kFirstAbortRetryMs;
  while (!finished && !(mayGiveUp && group->dying)) {
    pthread_mutex_unlock(group->listLock);
    sdk->UFS_AbortCapturing(scannerHandle);
    pthread_mutex_lock(group->listLock);
    if (finished || (mayGiveUp && group->dying)) break;
    group->threadEnded.waitFor(group->listLock, retryMs);
    if (retryMs < kLastAbortRetryMs) retryMs *= 2;
  }
  endWait();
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

bool KvSensorSuprema::quiesce(bool mayGiveUp) {
  if (capturing) requestStop();
  if (stopping) waitForCaptureEnd(mayGiveUp);
  while (users > 0 || stopping) {
    if (mayGiveUp && group->dying) return false;
    group->threadEnded.wait(group->listLock);
  }
  return true;
}

void KvSensorSuprema::orphan(SupremaInter* ownedSdk_) {
  pthread_mutex_lock(group->listLock);
  capturing = false;  // on this very thread: nothing waits to be woken
  // Threads inside a stop of this sensor see `dying` and leave.
  while (users > 0) group->threadEnded.wait(group->listLock);
  ownedSdk = ownedSdk_;
  orphaned = true;
  pthread_mutex_unlock(group->listLock);
}

size_t KvSensorSuprema::imageBytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(width) *
                                   static_cast<unsigned long long>(height);
  if (bytes > static_cast<unsigned long long>(INT32_MAX)) return 0;
  return static_cast<size_t>(bytes);
}

int32_t KvSensorSuprema::run() {
  currentThread = {group, this, nullptr};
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
  currentThread = {nullptr, nullptr, nullptr};

  if (orphaned) {
    // The manager was destroyed from one of this sensor's callbacks and
    // handed the binding over; nobody will join this thread.
    ownedSdk->UFS_Uninit();
    ownedSdk->unload();
    delete ownedSdk;
    captureThread->detach();
    delete captureThread;
    delete this;
    return 0;  // the Thread entry routine touches nothing after run()
  }
  pthread_mutex_lock(group->listLock);
  finished = true;
  group->threadEnded.broadcast();
  pthread_mutex_unlock(group->listLock);
  return 0;
}

// Only called while `capturing` is set, so never on an orphaned sensor
// (whose group is gone): orphan clears it on this very thread.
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
