// SPDX-License-Identifier: Apache-2.0
#include "simulator/CallLog.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "threads/ThreadLocal.h"

namespace {

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

constexpr uint64_t kCapacity = UFSIM_CALL_LOG_CAPACITY;
constexpr uint64_t kQuarter = kCapacity / 4;

}  // namespace

// The calling thread's shard of the counts, fixed at its first call, and the
// block of sequence numbers it writes its records under: [next, end).
struct CallLog::Block {
  const CallLog* log = nullptr;  // the log the block was taken from
  uint64_t next = 0, end = 0;
  uint64_t quarter = 0;  // next / kQuarter when taken
  unsigned shard = 0;
};

namespace {

CallLog::Block& blockOfThisThread() {
  // Aligned as ThreadLocal.h says.
  thread_local CallLog::Block block KV_DYNAMIC_TLS;
  return block;
}

}  // namespace

void CallLog::take(Block& b) {
  static std::atomic<unsigned> nextShard{0};
  if (b.log != this) {
    b.log = this;
    b.shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  }
  b.next = total.fetch_add(kBlock, std::memory_order_relaxed);
  b.end = b.next + kBlock;
  b.quarter = b.next / kQuarter;
  // Raised by the block that reaches a new quarter, once per kQuarter.
  uint64_t q = quarter.load(std::memory_order_relaxed);
  const uint64_t reached = b.end / kQuarter;
  while (q < reached && !quarter.compare_exchange_weak(
                            q, reached, std::memory_order_relaxed)) {
  }
}

// A block is given up once a restart has passed it (its records would not be
// read) or the ring has moved two quarters past it: it stays at least a
// quarter inside the last kCapacity sequence numbers, however long its
// thread slept between calls.
bool CallLog::stale(const Block& b) const {
  return b.log != this || b.next == b.end ||
         b.next < start.load(std::memory_order_acquire) ||
         quarter.load(std::memory_order_relaxed) > b.quarter + 1;
}

uint64_t CallLog::begin(ufsim_entry entry, uint32_t handle) {
  Block& b = blockOfThisThread();
  if (stale(b)) take(b);
  // Release, and acquire in count(): a host that sees a call counted sees
  // what its caller did before the call, as it did when every call took
  // one lock.
  counts[b.shard].n[entry].fetch_add(1, std::memory_order_release);
  for (;;) {
    const uint64_t seq = b.next++;
    Record& r = ring[seq % kCapacity];
    // The record is ours unless a later call holds it already, which only a
    // block the ring has come round to meets: then take another block.
    uint64_t old = r.seq.load(std::memory_order_relaxed);
    bool mine = false;
    while (old < 2 * seq + 1) {
      if (old & 1) {  // an earlier call of this record still writing it
        std::this_thread::yield();
        old = r.seq.load(std::memory_order_relaxed);
        continue;
      }
      // Odd while written; the acquire keeps the stores below after it.
      if (r.seq.compare_exchange_weak(old, 2 * seq + 1,
                                      std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        mine = true;
        break;
      }
    }
    if (!mine) {
      take(b);
      continue;
    }
    r.entry.store(entry, std::memory_order_relaxed);
    r.handle.store(handle, std::memory_order_relaxed);
    r.thread.store(uint64_t(pthread_self()), std::memory_order_relaxed);
    // Taken after the record is claimed: read() relies on it.
    r.startNs.store(monotonicNs(), std::memory_order_relaxed);
    r.result.store(UFSIM_CALL_PENDING, std::memory_order_relaxed);
    r.seq.store(2 * seq + 2, std::memory_order_release);
    return seq;
  }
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

// Record `seq` as a read at `now` sees it: false when it holds no call of
// that number (not taken yet, or taken again by a call a ring later) or one
// begun after `now`. A record being written is read once written.
bool CallLog::snapshot(uint64_t seq, uint64_t now, ufsim_call& c) const {
  const Record& r = ring[seq % kCapacity];
  for (;;) {
    const uint64_t before = r.seq.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    if (before != 2 * seq + 2) return false;
    // Acquire loads: the second look at seq cannot come before them.
    c.entry = ufsim_entry(r.entry.load(std::memory_order_acquire));
    c.handle = r.handle.load(std::memory_order_acquire);
    c.thread = r.thread.load(std::memory_order_acquire);
    c.time_ns = r.startNs.load(std::memory_order_acquire);
    c.result = r.result.load(std::memory_order_acquire);
    if (r.seq.load(std::memory_order_relaxed) == before)
      return c.time_ns <= now;
  }
}

int CallLog::read(ufsim_call* out, int max) {
  // Only calls begun by now: a call claims its record before it reads the
  // clock, so every call with an earlier start time is seen below, and a
  // later read finds no earlier call than those this one returns (but one
  // begun in the same tick of the clock as this read).
  const uint64_t now = monotonicNs();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t end = total.load(std::memory_order_acquire);
  const uint64_t first = std::max(start.load(std::memory_order_acquire),
                                  end > kCapacity ? end - kCapacity : 0);
  ufsim_call c{};
  if (!out) {  // the count alone: no copy, no order
    int held = 0;
    for (uint64_t seq = first; seq < end; ++seq) held += snapshot(seq, now, c);
    return held;
  }
  if (max == 0) return 0;
  // The records come in sequence order: blocks in the order they were
  // taken, so the calls of threads whose blocks overlap in time come out of
  // the order they began in. They go straight into out, and are put in that
  // order there (a stable sort by start time keeps sequence order among
  // equal times). Once out is full, a record that began no earlier than
  // every record in it sorts after them all and is left out; only one that
  // began earlier than some (a read of fewer records than held, while
  // threads' calls overlap) sends the read to gather every record held,
  // with its rank in sequence order, and pick the oldest from those.
  const size_t room = size_t(max);
  size_t n = 0;
  uint64_t latest = 0;  // the latest start time in out[0, n)
  bool inOrder = true;  // out[0, n) in start order
  struct Held {
    uint64_t rank;
    ufsim_call call;
  };
  std::vector<Held> all;
  bool gathering = false;
  for (uint64_t seq = first; seq < end; ++seq) {
    if (!snapshot(seq, now, c)) continue;
    if (gathering) {
      all.push_back(Held{all.size(), c});
    } else if (n < room) {
      inOrder = inOrder && c.time_ns >= latest;
      latest = std::max(latest, c.time_ns);
      out[n++] = c;
    } else if (c.time_ns < latest) {
      all.reserve(n + size_t(end - seq));
      for (size_t k = 0; k < n; ++k) all.push_back(Held{k, out[k]});
      all.push_back(Held{all.size(), c});
      gathering = true;
    }
  }
  if (gathering) {
    const auto older = [](const Held& a, const Held& b) {
      return a.call.time_ns != b.call.time_ns ? a.call.time_ns < b.call.time_ns
                                              : a.rank < b.rank;
    };
    const auto oldest = all.begin() + std::ptrdiff_t(room);
    std::nth_element(all.begin(), oldest, all.end(), older);
    std::sort(all.begin(), oldest, older);
    for (size_t k = 0; k < room; ++k) out[k] = all[k].call;
  } else if (!inOrder) {
    std::stable_sort(out, out + n,
                     [](const ufsim_call& a, const ufsim_call& b) {
                       return a.time_ns < b.time_ns;
                     });
  }
  return int(n);
}

void CallLog::restart() {
  for (int k = 0; k < kShards; ++k) {
    for (auto& c : counts[k].n) c.store(0, std::memory_order_relaxed);
  }
  start.store(total.load(std::memory_order_acquire), std::memory_order_release);
}
