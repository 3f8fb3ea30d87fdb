// SPDX-License-Identifier: Apache-2.0
#include "plugin/KvCaptureSuprema.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/Platform.h"
#include "scanner/UFScannerApi.h"
#include "sensor/WaitGraph.h"

namespace {

constexpr const char* kLibraryName = "UFScannerC.dll";
constexpr int kWaitSteps = 50;     // a pass about every five seconds;
constexpr uint32_t kStepMs = 100;  // a stop request ends the wait at once
constexpr size_t kNameTail = 6;

}  // namespace

KvCaptureSuprema::KvCaptureSuprema() {
  pthread_mutex_init(&listLock, nullptr);
  pthread_mutex_init(&lifecycleLock, nullptr);
  group.listLock = &listLock;
  group.serial = waitgraph::newSerial();
}

// Destroyed on a host thread: finalizes an initialized manager. Destroyed
// on a plug-in thread (inside a callback, of this manager or another), the
// waits of that finalize might close a cycle; those threads of this manager
// that would close it are left to end on their own (see WaitGraph and
// destroyLeaving).
KvCaptureSuprema::~KvCaptureSuprema() {
  WaitNode* self = currentThread.node;
  if (self) {
    // Before the test: from here on, waits for this manager's threads give
    // up (the monitor's removal of a sensor, stops of its sensors), and
    // what they waited for is this teardown's to take over.
    pthread_mutex_lock(&listLock);
    group.dying = true;
    group.threadEnded.broadcast();
    pthread_mutex_unlock(&listLock);
  }
  bool recorded = false;
  bool monitorLeft = false;
  if (waitgraph::abandonCycle(self, group.serial, &recorded, &monitorLeft)) {
    destroyLeaving(monitorLeft);
  } else if (initialized) {
    pthread_mutex_lock(&lifecycleLock);
    if (initialized) finalizeLocked();
    pthread_mutex_unlock(&lifecycleLock);
  }
  waitgraph::end(self, recorded);
  pthread_mutex_destroy(&lifecycleLock);
  pthread_mutex_destroy(&listLock);
}

// On a plug-in thread of this manager the manager is initialized, or is
// being finalized by a host thread that waits for this very thread: either
// way nothing may start here. The test comes before the lifecycle lock, which
// that finalize may hold.
//
// On a plug-in thread of another manager, it may wait behind a finalize for
// this manager's threads; where one of them waits for the caller, that would
// close a cycle, and the manager is still initialized then.
int32_t KvCaptureSuprema::initialize(EventCallback callback) noexcept {
  if (currentThread.group == group.serial) return ERR_ALREADY_INITIALIZED;
  bool recorded = false;
  if (!waitgraph::begin(currentThread.node, group.serial, 0, true, &recorded))
    return ERR_ALREADY_INITIALIZED;
  pthread_mutex_lock(&lifecycleLock);
  const int32_t result = initializeLocked(callback);
  const uint32_t start = starts;
  pthread_mutex_unlock(&lifecycleLock);
  waitgraph::end(currentThread.node, recorded);
  // The monitor makes no callback before this: a host that destroys the
  // manager from the first one would free lifecycleLock under the unlock
  // above.
  if (result == 0) {
    pthread_mutex_lock(&listLock);
    if (startsLetGo < start) startsLetGo = start;
    monitorWake.broadcast();
    pthread_mutex_unlock(&listLock);
  }
  return result;
}

int32_t KvCaptureSuprema::initializeLocked(EventCallback callback) {
  if (initialized) return ERR_ALREADY_INITIALIZED;
  SupremaInter* binding = new (std::nothrow) SupremaInter();
  if (!binding) return ERR_LIBRARY_LOAD;
  sdk = binding;
  if (!sdk->setLibraryName(kLibraryName) || !sdk->load()) {
    delete sdk;
    sdk = nullptr;
    return ERR_LIBRARY_LOAD;
  }
  if (sdk->UFS_Init() != 0) {
    sdk->unload();
    delete sdk;
    sdk = nullptr;
    return ERR_START_FAILED;
  }
  stopRequested = false;
  ++starts;
  hostCallback = callback;
  monitor = new (std::nothrow) Thread(this);
  // Set before the start: a callback of the first pass may call finalize or
  // initialize and must see an initialized manager.
  initialized = true;
  if (monitor && monitor->start()) return 0;
  initialized = false;
  delete monitor;
  monitor = nullptr;
  releaseSdk();
  return ERR_START_FAILED;
}

int32_t KvCaptureSuprema::finalize() noexcept {
  // Any thread of this manager would have to wait for itself; this also
  // covers a capture thread whose sensor the monitor has already unlinked.
  // A thread of another manager is refused where one of this manager's
  // threads waits for it, perhaps through others. The tests come before the
  // lifecycle lock: the threads that this call waits for under that lock
  // never take it, and a thread waiting for the lock waits, through the
  // finalize holding it, for the same threads.
  if (currentThread.group == group.serial) return ERR_WRONG_THREAD;
  bool recorded = false;
  if (!waitgraph::begin(currentThread.node, group.serial, 0, true, &recorded))
    return ERR_WRONG_THREAD;
  pthread_mutex_lock(&lifecycleLock);
  const int32_t result = finalizeLocked();
  pthread_mutex_unlock(&lifecycleLock);
  waitgraph::end(currentThread.node, recorded);
  return result;
}

int32_t KvCaptureSuprema::finalizeLocked() {
  if (!initialized) return ERR_NOT_INITIALIZED;
  if (!monitor->isNotCaller()) return ERR_WRONG_THREAD;
  if (!everySensorCanStop()) return ERR_WRONG_THREAD;

  requestMonitorStop();
  monitor->join();
  delete monitor;
  monitor = nullptr;
  initialized = false;

  SensorEntry* entry = takeList();
  for (SensorEntry* e = entry; e; e = e->next) e->sensor->beginStop();
  while (entry) {  // no unplug events for these
    SensorEntry* next = entry->next;
    delete entry->sensor;  // stops its capture, waits for its thread
    delete entry;
    entry = next;
  }
  releaseSdk();
  return 0;
}

SensorEntry* KvCaptureSuprema::takeList() {
  pthread_mutex_lock(&listLock);
  SensorEntry* entry = head;
  head = nullptr;
  // An entry the monitor gave up on was unlinked with its `next` cleared
  // (see remove), so it joins the list once.
  if (retiring) {
    retiring->next = entry;
    entry = retiring;
    retiring = nullptr;
  }
  pthread_mutex_unlock(&listLock);
  return entry;
}

bool KvCaptureSuprema::everySensorCanStop() {
  pthread_mutex_lock(&listLock);
  bool canStop = true;
  for (SensorEntry* entry = head; entry && canStop; entry = entry->next)
    canStop = entry->sensor->canStop();
  pthread_mutex_unlock(&listLock);
  return canStop;
}

void KvCaptureSuprema::releaseSdk() {
  if (!sdk) return;
  sdk->UFS_Uninit();
  sdk->unload();
  delete sdk;
  sdk = nullptr;
}

void KvCaptureSuprema::requestMonitorStop() {
  pthread_mutex_lock(&listLock);
  stopRequested = true;
  monitorWake.broadcast();  // ends the wait between passes at once
  pthread_mutex_unlock(&listLock);
}

// The manager is destroyed on a thread that must not wait for some of its
// threads: its own (from inside one of its callbacks), or one that some of
// them wait for, through a callback that called another manager. Those
// threads are abandoned (see WaitGraph); everything else is torn down here,
// and nothing of the manager is touched by an abandoned thread once it
// returns:
//  - an abandoned monitor is detached; its loop returns when the callback it
//    is in does. Otherwise it is joined.
//  - an abandoned capture thread keeps its sensor: when its callback returns,
//    its cycle ends, and it deletes the sensor and releases its thread; the
//    last of them uninitializes and unloads the SDK. Every other sensor is
//    destroyed here, and the SDK released when no capture thread keeps it.
// Waits for this manager's threads give up (`dying`, set by the caller).
void KvCaptureSuprema::destroyLeaving(bool monitorLeft) {
  requestMonitorStop();
  if (!monitor) {
    // Not initialized any more (the host finalizes on another thread at the
    // same time, which it must not): nothing runs on the monitor's side.
  } else if (monitorLeft) {
    // The monitor is this thread, or waits (through others) for this thread
    // to end: either way it has not ended yet (see Thread::detach).
    monitor->detach();
  } else {
    monitor->join();
  }
  delete monitor;
  monitor = nullptr;
  initialized = false;

  SensorEntry* entry = takeList();
  for (SensorEntry* e = entry; e; e = e->next)
    if (!waitgraph::isAbandoned(e->sensor->serial)) e->sensor->beginStop();
  while (entry) {
    SensorEntry* next = entry->next;
    if (waitgraph::isAbandoned(entry->sensor->serial)) {
      pthread_mutex_lock(&listLock);
      entry->sensor->handOver();
      pthread_mutex_unlock(&listLock);
    } else {
      delete entry->sensor;
    }
    delete entry;
    entry = next;
  }
  if (!waitgraph::release(group.serial, sdk)) releaseSdk();
  sdk = nullptr;
}

// The monitor loop: a pass at once, then one after every 50 waits of 100 ms.
int32_t KvCaptureSuprema::run() {
  WaitNode node;  // on this thread's stack: it outlives the manager
  node.group = node.home = group.serial;
  waitgraph::join(&node);
  currentThread = {group.serial, 0, &node};
  // No callback before initialize has returned on its host thread (see
  // initialize). A finalize on another host thread may come first; it
  // requests the stop before it joins this thread, which then ends at once.
  const uint32_t start = starts;
  pthread_mutex_lock(&listLock);
  while (startsLetGo < start && !stopRequested) monitorWake.wait(&listLock);
  pthread_mutex_unlock(&listLock);
  while (!stopRequested) {
    if (!pass(node.abandoned)) break;  // *this may be gone: touch nothing
    waitBetweenPasses();
  }
  currentThread = {0, 0, nullptr};
  waitgraph::leave(&node);
  return 0;
}

// 50 waits of 100 ms each, as timed waits that a stop request ends at once.
// A wait woken early without one (a spurious wake-up) waits out the rest of
// its 100 ms, so the passes keep their schedule.
void KvCaptureSuprema::waitBetweenPasses() {
  pthread_mutex_lock(&listLock);
  for (int step = 0; step < kWaitSteps && !stopRequested; ++step) {
    const uint32_t start = GetTickCount();
    uint32_t left = kStepMs;
    while (!stopRequested && monitorWake.waitFor(&listLock, left)) {
      const uint32_t waited = GetTickCount() - start;
      if (waited >= kStepMs) break;
      left = kStepMs - waited;
    }
  }
  pthread_mutex_unlock(&listLock);
}

bool KvCaptureSuprema::isListed(uint32_t handle) const {
  for (const SensorEntry* entry = head; entry; entry = entry->next)
    if (entry->scannerHandle == handle) return true;
  return false;
}

bool KvCaptureSuprema::isAttached(uint32_t handle, int count) {
  for (int index = 0; index < count; ++index) {
    uint32_t attached = 0;
    if (sdk->UFS_GetScannerHandle(index, &attached) == 0 && attached == handle)
      return true;
  }
  return false;
}

bool KvCaptureSuprema::report(const char* sensorName, int32_t event,
                              const std::atomic<bool>& gone) {
  if (!hostCallback) return true;
  // The host gets a copy on this thread's stack: a host that destroys the
  // manager from this callback frees the entry, and the text must stay valid
  // until the callback returns.
  char text[sizeof SensorEntry::name];
  memcpy(text, sensorName, sizeof text);
  hostCallback(text, event);
  return !gone;  // *this may be gone: touch nothing
}

bool KvCaptureSuprema::remove(SensorEntry** link,
                              const std::atomic<bool>& gone) {
  SensorEntry* entry = *link;
  // Still listed while the host hears of it, so a stop from the callback
  // finds it.
  if (!report(entry->name, EVENT_SENSOR_UNPLUGGED, gone)) return false;
  pthread_mutex_lock(&listLock);
  *link = entry->next;
  entry->next = nullptr;  // unlinked: it leads nowhere into the list
  retiring = entry;
  // Stops its capture; listLock is released while the thread is waited for.
  const bool quiet = entry->sensor->quiesce(true);
  if (quiet) retiring = nullptr;
  pthread_mutex_unlock(&listLock);
  if (!quiet) return false;  // being destroyed: the teardown takes it over
  delete entry->sensor;
  delete entry;
  return true;
}

bool KvCaptureSuprema::removeGoneNamed(const char* sensorName, int count,
                                       const std::atomic<bool>& gone) {
  SensorEntry** link = &head;
  while (SensorEntry* entry = *link) {
    if (strcmp(entry->name, sensorName) != 0 ||
        isAttached(entry->scannerHandle, count)) {
      link = &entry->next;
    } else if (!remove(link, gone)) {
      return false;
    }
  }
  return true;
}

bool KvCaptureSuprema::pass(const std::atomic<bool>& gone) {
  int count = 0;
  if (sdk->UFS_GetScannerNumber(&count) != 0) return true;

  // Add pass, in the SDK's index order; new entries go to the head.
  for (int index = 0; index < count; ++index) {
    uint32_t handle = 0;
    if (sdk->UFS_GetScannerHandle(index, &handle) != 0) continue;
    if (isListed(handle)) continue;
    char scannerId[UFS_SCANNER_ID_SIZE] = {};
    sdk->UFS_GetScannerID(handle, scannerId);
    scannerId[UFS_SCANNER_ID_SIZE - 1] = '\0';
    char sensorName[sizeof SensorEntry::name];
    buildSensorName(sensorName, sizeof sensorName, name, scannerId);
    // A scanner pulled and plugged back in since the last pass has a new
    // handle and the same name: the old sensor's unplug comes first, so the
    // host never hears of a sensor gone by a name that is in use again.
    if (!removeGoneNamed(sensorName, count, gone)) return false;
    // Nothing half-built is linked; a failed allocation is retried by the
    // next pass, which finds the handle still unknown.
    SensorEntry* entry = new (std::nothrow) SensorEntry();
    if (!entry) continue;
    memcpy(entry->name, sensorName, sizeof entry->name);
    entry->scannerHandle = handle;
    entry->sensor = new (std::nothrow)
        KvSensorSuprema(handle, entry->name, scannerId, sdk, &group);
    if (!entry->sensor) {
      delete entry;
      continue;
    }
    pthread_mutex_lock(&listLock);
    entry->next = head;
    head = entry;
    pthread_mutex_unlock(&listLock);
    if (!report(entry->name, EVENT_SENSOR_PLUGGED, gone)) return false;
  }

  // Removal pass, newest entry first: an entry that no index yields goes.
  SensorEntry** link = &head;
  while (SensorEntry* entry = *link) {
    if (isAttached(entry->scannerHandle, count)) {
      link = &entry->next;
    } else if (!remove(link, gone)) {
      return false;
    }
  }
  return true;
}

void KvCaptureSuprema::buildSensorName(char* out, size_t size,
                                       const char* prefix,
                                       const char* scannerId) {
  const size_t length = strlen(scannerId);
  char tail[kNameTail + 1] = {};
  memcpy(tail, length > kNameTail ? scannerId + length - kNameTail : scannerId,
         length > kNameTail ? kNameTail : length);
  snprintf(out, size, "%s%s", prefix, tail);
}

KvSensorSuprema* KvCaptureSuprema::findSensor(const char* sensorName) {
  pthread_mutex_lock(&listLock);
  for (SensorEntry* entry = head; entry; entry = entry->next)
    if (strcmp(entry->name, sensorName) == 0) return entry->sensor;
  pthread_mutex_unlock(&listLock);
  return nullptr;
}

// Per-sensor dispatch: the lookup and the sensor operation under listLock.
// A null name is never listed.
template <typename Operation>
int32_t KvCaptureSuprema::dispatch(const char* sensorName,
                                   Operation operation) {
  if (!sensorName) return ERR_UNKNOWN_SENSOR;
  KvSensorSuprema* sensor = findSensor(sensorName);
  if (!sensor) return ERR_UNKNOWN_SENSOR;
  const int32_t result = operation(*sensor);
  pthread_mutex_unlock(&listLock);
  return result;
}

int32_t KvCaptureSuprema::startCapture(const char* sensorName,
                                       EventCallback eventCallback,
                                       ImageCallback imageCallback,
                                       int32_t hostValue) noexcept {
  return dispatch(sensorName, [&](KvSensorSuprema& sensor) {
    return sensor.startCapture(eventCallback, imageCallback, hostValue);
  });
}

int32_t KvCaptureSuprema::stopCapture(const char* sensorName) noexcept {
  return dispatch(sensorName,
                  [](KvSensorSuprema& sensor) { return sensor.stopCapture(); });
}

// A null out location cannot receive the ID: answered like an unknown
// sensor, the one failure a host already handles here.
int32_t KvCaptureSuprema::getScannerId(const char* sensorName,
                                       const char** scannerId) noexcept {
  if (!scannerId) return ERR_UNKNOWN_SENSOR;
  return dispatch(sensorName, [&](KvSensorSuprema& sensor) {
    return sensor.getScannerId(scannerId);
  });
}

int32_t KvCaptureSuprema::reserved7(const char* sensorName) noexcept {
  return dispatch(sensorName,
                  [](KvSensorSuprema& sensor) { return sensor.reserved7(); });
}

#define KV_RESERVED_1(n)                                          \
  int32_t KvCaptureSuprema::reserved##n(const char* sensorName,   \
                                        int32_t value) noexcept { \
    return dispatch(sensorName, [&](KvSensorSuprema& sensor) {    \
      return sensor.reserved##n(value);                           \
    });                                                           \
  }
#define KV_RESERVED_2(n)                                                       \
  int32_t KvCaptureSuprema::reserved##n(const char* sensorName, int32_t first, \
                                        int32_t second) noexcept {             \
    return dispatch(sensorName, [&](KvSensorSuprema& sensor) {                 \
      return sensor.reserved##n(first, second);                                \
    });                                                                        \
  }
KV_RESERVED_1(8)
KV_RESERVED_1(9)
KV_RESERVED_1(10)
KV_RESERVED_1(11)
KV_RESERVED_1(12)
KV_RESERVED_1(13)
KV_RESERVED_1(14)
KV_RESERVED_1(15)
KV_RESERVED_1(16)
KV_RESERVED_1(17)
KV_RESERVED_1(18)
KV_RESERVED_1(19)
KV_RESERVED_2(20)
KV_RESERVED_2(21)
#undef KV_RESERVED_1
#undef KV_RESERVED_2
