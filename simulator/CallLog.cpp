// SPDX-License-Identifier: Apache-2.0
#include "simulator/CallLog.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "threads/ThreadLocal.h"

namespace {

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The calling thread's shard of the counts, fixed at its first call.
unsigned shardOfThisThread(int shards) {
  static std::atomic<unsigned> next{0};
  // Aligned as ThreadLocal.h says.
  thread_local unsigned shard KV_DYNAMIC_TLS =
      next.fetch_add(1, std::memory_order_relaxed);
  return shard % unsigned(shards);
}

constexpr uint64_t kCapacity = UFSIM_CALL_LOG_CAPACITY;

}  // namespace

CallLog::CallLog() : counts(new Counts[kShards]), ring(new Record[kCapacity]) {}

uint64_t CallLog::begin(ufsim_entry entry, uint32_t handle) {
  // Release, and acquire in count(): a host that sees a call counted sees
  // what its caller did before the call, as it did when every call took
  // one lock.
  counts[shardOfThisThread(kShards)].n[entry].fetch_add(
      1, std::memory_order_release);
  const uint64_t seq = total.fetch_add(1, std::memory_order_relaxed);
  Record& r = ring[seq % kCapacity];
  // Odd while written; the acquire keeps the stores below after it.
  r.seq.exchange(2 * seq + 1, std::memory_order_acq_rel);
  r.entry.store(entry, std::memory_order_relaxed);
  r.handle.store(handle, std::memory_order_relaxed);
  r.thread.store(uint64_t(pthread_self()), std::memory_order_relaxed);
  r.startNs.store(monotonicNs(), std::memory_order_relaxed);
  r.result.store(UFSIM_CALL_PENDING, std::memory_order_relaxed);
  r.seq.store(2 * seq + 2, std::memory_order_release);
  return seq;
}

void CallLog::end(uint64_t seq, int result) {
  Record& r = ring[seq % kCapacity];
  if (r.seq.load(std::memory_order_acquire) == 2 * seq + 2)
    r.result.store(result, std::memory_order_release);
}

long CallLog::count(ufsim_entry entry) const {
  long n = 0;
  for (int k = 0; k < kShards; ++k)
    n += counts[k].n[entry].load(std::memory_order_acquire);
  return n;
}

int CallLog::read(ufsim_call* out, int max) {
  const uint64_t end = total.load(std::memory_order_acquire);
  const uint64_t first = std::max(start.load(std::memory_order_acquire),
                                  end > kCapacity ? end - kCapacity : 0);
  const uint64_t held = end - first;
  if (!out) return int(held);
  const uint64_t n = std::min<uint64_t>(held, uint64_t(max));
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t seq = first + k;
    const Record& r = ring[seq % kCapacity];
    ufsim_call c{};
    // A call counted but not yet recorded (its thread between taking its
    // number and writing the record) is read once written; one overwritten
    // by a call 65536 later is read as that later call.
    for (;;) {
      const uint64_t before = r.seq.load(std::memory_order_acquire);
      // Acquire loads: the second look at seq cannot come before them.
      c.entry = ufsim_entry(r.entry.load(std::memory_order_acquire));
      c.handle = r.handle.load(std::memory_order_acquire);
      c.thread = r.thread.load(std::memory_order_acquire);
      c.time_ns = r.startNs.load(std::memory_order_acquire);
      c.result = r.result.load(std::memory_order_acquire);
      if ((before & 1) == 0 && before >= 2 * seq + 2 &&
          r.seq.load(std::memory_order_relaxed) == before)
        break;
      std::this_thread::yield();
    }
    out[k] = c;
  }
  return int(n);
}

void CallLog::restart() {
  for (int k = 0; k < kShards; ++k) {
    for (auto& c : counts[k].n) c.store(0, std::memory_order_relaxed);
  }
  start.store(total.load(std::memory_order_acquire), std::memory_order_release);
}
