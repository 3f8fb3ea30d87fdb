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
    if (stopping && !onOwnThread && !waitsFor(this)) waitForCaptureEnd(true);
    return ERR_NOT_CAPTURING;
  }
  if (!captureThread->isNotCaller()) return ERR_WRONG_THREAD;
  if (waitsFor(this)) return ERR_WRONG_THREAD;
  capturing = false;
  stopping = true;
  waitForCaptureEnd(true);
  return 0;
}

int32_t KvSensorSuprema::getScannerId(const char** out) {
  *out = scannerId;
  return 0;
}

bool KvSensorSuprema::canStop() const {
  if (!capturing) return true;
  return captureThread->isNotCaller();
}

// Would the caller, by waiting for `sensor`'s capture thread, wait for its own
// end? True when the caller is a capture thread of this group and `sensor`'s
// thread waits, perhaps through a chain of stops, for the caller's thread.
bool KvSensorSuprema::waitsFor(const KvSensorSuprema* sensor) const {
  if (currentThread.group != group || !currentThread.sensor) return false;
  for (const KvSensorSuprema* s = sensor; s; s = s->waitingFor) {
    if (s == currentThread.sensor) return true;
  }
  return false;
}

void KvSensorSuprema::waitForCaptureEnd(bool mayGiveUp) {
  KvSensorSuprema* waiter =
      currentThread.group == group ? currentThread.sensor : nullptr;
  ++users;
  if (waiter) waiter->waitingFor = this;
  uint32_t retryMs = kFirstAbortRetryMs;
  while (!finished && !(mayGiveUp && group->dying)) {
    pthread_mutex_unlock(group->listLock);
    sdk->UFS_AbortCapturing(scannerHandle);
    pthread_mutex_lock(group->listLock);
    if (finished || (mayGiveUp && group->dying)) break;
    group->threadEnded.waitFor(group->listLock, retryMs);
    if (retryMs < kLastAbortRetryMs) retryMs *= 2;
  }
  if (waiter) waiter->waitingFor = nullptr;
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
  if (capturing) {
    capturing = false;
    stopping = true;
  }
  if (stopping) waitForCaptureEnd(mayGiveUp);
  while (users > 0 || stopping) {
    if (mayGiveUp && group->dying) return false;
    group->threadEnded.wait(group->listLock);
  }
  return true;
}

void KvSensorSuprema::orphan(SupremaInter* ownedSdk_) {
  pthread_mutex_lock(group->listLock);
  capturing = false;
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
  while (capturing) captureCycle();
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

void KvSensorSuprema::captureCycle() {
  if (sdk->UFS_CaptureSingleImage(scannerHandle) != 0) return;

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
    return;
  }
  // A fetch that failed (the scanner pulled out since the capture, say) left
  // the buffer unwritten: never hand that to the host as an image.
  if (sdk->UFS_GetCaptureImageBuffer(scannerHandle, pixels) != 0) {
    delete[] pixels;
    sdk->UFS_ClearCaptureImageBuffer(scannerHandle);
    return;
  }

  if (eventCallback) eventCallback(name, EVENT_FINGER_PLACED);
  if (imageCallback)
    imageCallback(name, width, height, pixels, resolution, resolution);
  while (capturing) {
    int fingerOn = 1;
    if (sdk->UFS_IsFingerOn(scannerHandle, &fingerOn) != 0 || fingerOn == 0)
      break;
  }
  if (eventCallback) eventCallback(name, EVENT_FINGER_REMOVED);
  delete[] pixels;
  sdk->UFS_ClearCaptureImageBuffer(scannerHandle);
}
