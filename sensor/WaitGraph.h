// SPDX-License-Identifier: Apache-2.0
// WaitGraph: which plug-in threads wait for which, over every capture manager
// of the process, so that no wait closes a cycle of waits.
//
// Every monitor and capture thread is a node while its loop runs (a WaitNode
// on its own stack). A node that waits records what it waits for: one
// sensor's capture thread (a stop, or the monitor removing a sensor), or
// every thread of a manager (finalize, the destructor, and initialize, which
// may wait behind a finalize for them). Host threads are never waited for by
// a plug-in thread, so they record nothing. The test for a cycle and the
// record are one step under one process-wide lock, so of two waits that would
// close a cycle the second sees the first.
//
// A destructor cannot refuse. Where its wait would close a cycle, it gives
// the threads of its manager that wait (through others) for the destroying
// thread up: each is marked abandoned, no longer counts as a thread of that
// manager, and cleans up after itself once the host's callback it is in
// returns. Only a thread waiting outside its own manager can be in such a
// cycle; the manager's own waits give up when it is dying.
//
// Managers and sensors are named by serial (newSerial), never by address:
// a manager destroyed from its own callback leaves that thread's node in the
// graph until the callback returns, and a new object may meanwhile be built
// at the old one's address.
//
// The lock is taken last: no other lock is taken while it is held.
#pragma once

#include <stdint.h>

#include <atomic>

class SupremaInter;

struct WaitNode {
  // Which manager's thread this is; 0 once abandoned. Guarded by the lock.
  uint64_t group = 0;
  uint64_t home = 0;                      // the same, never cleared
  uint64_t sensor = 0;                    // 0 on a monitor
  std::atomic<bool>* stopFlag = nullptr;  // cleared when abandoned
  // The wait in progress, guarded by the lock: for the capture thread of
  // forSensor if set, else for every thread of forGroup (if set).
  uint64_t forGroup = 0;
  uint64_t forSensor = 0;
  // Set under the lock while this thread waits outside its own manager (or
  // by this very thread); read by the thread itself once that wait is over.
  std::atomic<bool> abandoned{false};
  // For an abandoned capture thread, set by the destroying thread when it is
  // done with the sensor: the SDK binding that the last of the abandoned
  // threads of that manager releases.
  bool released = false;
  SupremaInter* ownedSdk = nullptr;

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitNode* stacked = nullptr;  // the search's own list
  unsigned mark = 0;
};

namespace waitgraph {

// A serial never given before in this process (never 0), for a manager or
// a sensor as it is built. Any thread; takes no lock.
uint64_t newSerial();

// Registers the calling thread's node (group, home and sensor set) as the
// loop starts; leave unregisters it as the loop ends.
void join(WaitNode* node);
void leave(WaitNode* node);

// Records that `waiter` (null: a host thread, nothing to record) is about to
// wait for the capture thread of `sensor` of `group`, or for every thread of
// `group` when `sensor` is 0. False (nothing recorded) when mayRefuse and
// one of those threads waits, directly or through others, for the waiter. A
// waiter already waiting keeps its wider record (a teardown's waits for the
// sensors of the manager it finalizes). *recorded tells end whether to clear.
bool begin(WaitNode* waiter, uint64_t group, uint64_t sensor, bool mayRefuse,
           bool* recorded);
void end(WaitNode* waiter, bool recorded);

// For the destructor of `group`'s manager, on the thread of `destroyer`
// (null: a host thread). Records the wait for every thread of the group, as
// begin does, and abandons those of its threads that would close a cycle:
// the destroyer itself when it is one of them, and every thread of the group
// that waits outside the group for the destroyer. True when any was;
// *monitorLeft when the group's monitor was.
bool abandonCycle(WaitNode* destroyer, uint64_t group, bool* recorded,
                  bool* monitorLeft);
// Is the capture thread of `sensor` running and abandoned?
bool isAbandoned(uint64_t sensor);
// Hands `sdk` to the abandoned capture threads of `group` and lets them clean
// up. False when there is none (the caller releases it).
bool release(uint64_t group, SupremaInter* sdk);
// On an abandoned capture thread as its loop ends: waits until release, then
// leaves. Returns the SDK binding when this was the last thread holding it
// (the caller releases it), or null.
SupremaInter* leaveAbandoned(WaitNode* node);

}  // namespace waitgraph
