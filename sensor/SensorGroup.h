// SPDX-License-Identifier: Apache-2.0
// SensorGroup: what the sensors of one capture manager share with it, and
// which plug-in thread the caller is.
//
// A stop waits for a capture thread with listLock released (a callback on
// that thread may call back into the manager and needs the lock), so waits
// are made on `threadEnded` under listLock. `dying` tells waiters that the
// manager is being destroyed from one of its own threads and that they must
// give up rather than wait for that thread. Both are used under listLock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "platform/Condition.h"
#include "threads/ThreadLocal.h"

struct WaitNode;

struct SensorGroup {
  uint64_t serial = 0;  // the manager's name in the wait graph, never reused
  pthread_mutex_t* listLock = nullptr;  // the manager's
  Condition
      threadEnded;  // broadcast when a capture thread ends or a waiter leaves
  bool dying = false;  // guarded by listLock
};

// Set on entry to the monitor loop and to each capture loop, cleared when
// they return; all 0 on host threads. Constant-initialised: loading the
// library runs no code for it. Objects by serial: the manager may be
// destroyed from a callback on this thread, and a new one built at its
// address, while this still names the old one.
struct PluginThread {
  uint64_t group;   // serial of the manager whose thread this is
  uint64_t sensor;  // serial of the sensor whose capture thread this is
  WaitNode* node;   // this thread in the wait graph
};
// Aligned as ThreadLocal.h says.
extern thread_local PluginThread currentThread KV_DYNAMIC_TLS;
