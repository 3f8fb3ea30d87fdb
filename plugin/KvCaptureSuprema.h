// SPDX-License-Identifier: Apache-2.0
// KvCaptureSuprema: the capture manager, the one implementation of
// KvCaptureBase. Its Runnable side's run() is the device monitor loop. Hosts
// reach it through a KvCaptureHandle (plugin/KvCaptureHandle.h), which
// answers calls made inside a call of the same manager on one thread.
//
// Threads: host threads make every interface call; the monitor thread and
// the capture threads make every callback, never with listLock held.
//   - listLock guards the sensor list. Per-sensor calls hold it for the whole
//     call, except that a stop releases it while it waits for the capture
//     thread; the sensor is pinned meanwhile and cannot be destroyed.
//   - The monitor is the only writer of the list while it runs; it links and
//     unlinks under listLock and reads without it.
//   - finalize, on any plug-in thread of this manager (monitor or capture
//     thread, listed sensor or not): ERR_WRONG_THREAD before anything changes;
//     initialize there: ERR_ALREADY_INITIALIZED, also while a host thread
//     finalizes.
//   - lifecycleLock serializes initialize and finalize between host threads:
//     of two at once, one does the work and the other answers
//     ERR_ALREADY_INITIALIZED or ERR_NOT_INITIALIZED.
//   - Every wait of a plug-in thread for another is in the process-wide wait
//     graph (sensor/WaitGraph.h): finalize and stopCapture refuse a wait that
//     would close a cycle, also through other managers, with
//     ERR_WRONG_THREAD; initialize with ERR_ALREADY_INITIALIZED.
//   - Destroying the manager from inside one of its own callbacks, or where
//     its threads wait from a callback for the destroying thread, tears down
//     everything but those threads, which clean up after themselves when
//     their callbacks return (see destroyLeaving).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "platform/Condition.h"
#include "plugin/KvCaptureBase.h"
#include "plugin/SensorEntry.h"
#include "scanner/SupremaInter.h"
#include "sensor/KvSensorSuprema.h"
#include "sensor/SensorGroup.h"
#include "threads/Runnable.h"
#include "threads/Thread.h"

class KvCaptureSuprema : public Runnable, public KvCaptureBase {
 public:
  KvCaptureSuprema();
  ~KvCaptureSuprema() override;

  int32_t startCapture(const char* sensorName, EventCallback eventCallback,
                       ImageCallback imageCallback,
                       int32_t hostValue) noexcept override;
  int32_t stopCapture(const char* sensorName) noexcept override;
  int32_t initialize(EventCallback callback) noexcept override;
  int32_t finalize() noexcept override;
  const char* getName() noexcept override { return name; }
  int32_t getScannerId(const char* sensorName,
                       const char** scannerId) noexcept override;
  int32_t reserved7(const char* sensorName) noexcept override;
  int32_t reserved8(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved9(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved10(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved11(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved12(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved13(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved14(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved15(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved16(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved17(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved18(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved19(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved20(const char* sensorName, int32_t first,
                     int32_t second) noexcept override;
  int32_t reserved21(const char* sensorName, int32_t first,
                     int32_t second) noexcept override;

  // The device monitor loop; only the monitor thread runs it.
  int32_t run() override;

  // Finds a sensor by exact name: returns it with listLock held, or null
  // with listLock released.
  KvSensorSuprema* findSensor(const char* sensorName);

  // "Supr" followed by the last six characters of the ID (all of a shorter
  // one), into a buffer of `size` bytes.
  static void buildSensorName(char* out, size_t size, const char* prefix,
                              const char* scannerId);

 private:
  template <typename Operation>
  int32_t dispatch(const char* sensorName, Operation operation);
  // One pass over the scanners. Returns false when the loop must end at once
  // (the manager was destroyed from a callback, or is being destroyed).
  bool pass(const std::atomic<bool>& gone);
  bool isListed(uint32_t handle) const;
  // Does one of the first `count` scanner indices yield `handle`?
  bool isAttached(uint32_t handle, int count);
  // Monitor callbacks. False when the manager was destroyed from inside the
  // callback (or from inside one of the steps that follow): the caller must
  // then return without touching anything of the manager.
  bool report(const char* sensorName, int32_t event,
              const std::atomic<bool>& gone);
  // Reports the entry at *link as unplugged, unlinks it and destroys it.
  bool remove(SensorEntry** link, const std::atomic<bool>& gone);
  // Removes every listed sensor of that name whose scanner is gone.
  bool removeGoneNamed(const char* sensorName, int count,
                       const std::atomic<bool>& gone);
  int32_t initializeLocked(EventCallback callback);
  int32_t finalizeLocked();
  bool everySensorCanStop();
  void releaseSdk();
  // Takes the sensor list off the manager, with an entry the monitor gave up
  // on in front of it.
  SensorEntry* takeList();
  void requestMonitorStop();
  void waitBetweenPasses();
  void destroyLeaving(bool monitorLeft);

  SensorEntry* head = nullptr;  // guarded by listLock; written by the monitor
  pthread_mutex_t listLock;     // default attributes
  // Serializes initialize and finalize between host threads. Held while
  // finalize waits for the monitor and the capture threads, which is why no
  // plug-in thread of this manager ever takes it: initialize and finalize
  // answer such a thread before they lock.
  pthread_mutex_t lifecycleLock;
  Thread* monitor = nullptr;  // present only while initialized
  // Set by initialize before the monitor starts, so a callback of the first
  // pass that calls back in sees it; atomic because such calls read it there.
  std::atomic<bool> initialized{false};
  EventCallback hostCallback = nullptr;  // read by the monitor only
  char name[5] = {'S', 'u', 'p', 'r', '\0'};
  // Set by finalize (or the destructor) under listLock with monitorWake
  // broadcast, tested by the monitor before each pass and in its waits;
  // cleared by initialize before the monitor starts.
  std::atomic<bool> stopRequested{false};
  // Successful initializes, counted under lifecycleLock, and those that have
  // let go of that lock since, under listLock: the monitor of start n waits
  // until startsLetGo reaches n.
  uint32_t starts = 0;
  uint32_t startsLetGo = 0;
  // Wakes the monitor: a stop request, or initialize letting go. With
  // listLock.
  Condition monitorWake;
  SupremaInter* sdk = nullptr;  // present only while initialized

  SensorGroup group;
  // The entry the monitor has unlinked and is destroying; guarded by
  // listLock. Left for the teardown when the monitor has to give up on it.
  SensorEntry* retiring = nullptr;
};
