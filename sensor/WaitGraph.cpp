// SPDX-License-Identifier: Apache-2.0
#include "sensor/WaitGraph.h"

#include <pthread.h>

#include <atomic>

namespace {

// Guards every node, in every manager of the process. Constant-initialised,
// as is the condition: loading the library runs no code for them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Broadcast when abandoned threads are released.
pthread_cond_t releasedChanged = PTHREAD_COND_INITIALIZER;
WaitNode* nodes = nullptr;
unsigned epoch = 0;
// 64 bits: a process cannot make enough objects to wrap it.
std::atomic<uint64_t> lastSerial{0};

// Is `node` one of the threads that `waiter` waits for?
bool waitsFor(const WaitNode& waiter, const WaitNode& node) {
  // A sensor wait matches even an abandoned capture thread, since `sensor` stays set. A group wait
  // does not, because abandon() clears `group`.
  if (waiter.forSensor) return node.sensor == waiter.forSensor;
  return waiter.forGroup && node.group == waiter.forGroup;
}

// Does a thread that `from` waits for wait, directly or through others, for
// `target` (or is it `target`)? With the lock held.
bool reaches(const WaitNode& from, const WaitNode* target) {
  // New nodes carry mark 0, so after a wrap the count restarts at 1.
  if (++epoch == 0) {  // marks of an old search could match again
    for (WaitNode* n = nodes; n; n = n->next) n->mark = 0;
    epoch = 1;
  }
  // A stack threaded through the nodes' own `stacked` links, so a search allocates nothing.
  WaitNode* pending = nullptr;
  auto pushTargets = [&](const WaitNode& waiter) {
    for (WaitNode* n = nodes; n; n = n->next) {
      if (n->mark == epoch || !waitsFor(waiter, *n)) continue;
      // Marking on push keeps a node from being stacked twice, which would break the `stacked`
      // chain, and ends the search where waits form a loop.
      n->mark = epoch;
      n->stacked = pending;
      pending = n;
    }
  };
  pushTargets(from);
  while (pending) {
    WaitNode* n = pending;
    pending = n->stacked;
    if (n == target) return true;
    pushTargets(*n);
  }
  return false;
}

void abandon(WaitNode* node) {
  node->group = 0;
  if (node->stopFlag) *node->stopFlag = false;
  node->abandoned = true;
}

}  // namespace

namespace waitgraph {

uint64_t newSerial() { return lastSerial.fetch_add(1) + 1; }

void join(WaitNode* node) {
  pthread_mutex_lock(&lock);
  node->prev = nullptr;
  node->next = nodes;
  if (nodes) nodes->prev = node;
  nodes = node;
  pthread_mutex_unlock(&lock);
}

namespace {
void unlink(WaitNode* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    nodes = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}
}  // namespace

void leave(WaitNode* node) {
  pthread_mutex_lock(&lock);
  unlink(node);
  pthread_mutex_unlock(&lock);
}

bool begin(WaitNode* waiter, uint64_t group, uint64_t sensor, bool mayRefuse,
           bool* recorded) {
  *recorded = false;
  if (!waiter) return true;
  pthread_mutex_lock(&lock);
  bool ok = true;
  if (!waiter->forGroup) {
    WaitNode wait;
    wait.forGroup = group;
    wait.forSensor = sensor;
    ok = !mayRefuse || !reaches(wait, waiter);
    if (ok) {
      waiter->forGroup = group;
      waiter->forSensor = sensor;
      *recorded = true;
    }
  }
  pthread_mutex_unlock(&lock);
  return ok;
}

void end(WaitNode* waiter, bool recorded) {
  if (!recorded) return;
  pthread_mutex_lock(&lock);
  waiter->forGroup = 0;
  waiter->forSensor = 0;
  pthread_mutex_unlock(&lock);
}

bool abandonCycle(WaitNode* destroyer, uint64_t group, bool* recorded,
                  bool* monitorLeft) {
  *recorded = false;
  *monitorLeft = false;
  if (!destroyer) return false;  // nothing waits for a host thread
  pthread_mutex_lock(&lock);
  bool any = false;
  if (destroyer->group == group) {
    abandon(destroyer);
    *monitorLeft = !destroyer->sensor;
    any = true;
  }
  if (!destroyer->forGroup) {
    destroyer->forGroup = group;
    destroyer->forSensor = 0;
    *recorded = true;
  }
  for (WaitNode* n = nodes; n; n = n->next) {
    if (n->group != group || !n->forGroup || n->forGroup == group) continue;
    if (reaches(*n, destroyer)) {
      abandon(n);
      if (!n->sensor) *monitorLeft = true;
      any = true;
    }
  }
  pthread_mutex_unlock(&lock);
  return any;
}

bool isAbandoned(uint64_t sensor) {
  pthread_mutex_lock(&lock);
  bool found = false;
  for (WaitNode* n = nodes; n && !found; n = n->next)
    found = n->sensor == sensor && n->abandoned;
  pthread_mutex_unlock(&lock);
  return found;
}

bool release(uint64_t group, SupremaInter* sdk) {
  pthread_mutex_lock(&lock);
  bool any = false;
  for (WaitNode* n = nodes; n; n = n->next) {
    if (n->home != group || !n->sensor || !n->abandoned || n->released)
      continue;
    n->ownedSdk = sdk;
    n->released = true;
    any = true;
  }
  pthread_cond_broadcast(&releasedChanged);
  pthread_mutex_unlock(&lock);
  return any;
}

SupremaInter* leaveAbandoned(WaitNode* node) {
  pthread_mutex_lock(&lock);
  while (!node->released) pthread_cond_wait(&releasedChanged, &lock);
  // Unlinking first keeps this node out of the scan below. Both happen under one lock, so of three
  // threads sharing a binding the first two get null and the last gets the binding.
  unlink(node);
  SupremaInter* sdk = node->ownedSdk;
  for (WaitNode* n = nodes; n && sdk; n = n->next)
    if (n->ownedSdk == sdk) sdk = nullptr;  // another still uses it
  pthread_mutex_unlock(&lock);
  return sdk;
}

}  // namespace waitgraph
