// SPDX-License-Identifier: Apache-2.0
// CallLog: the simulator's record of SDK calls, for ufsim_call_count and
// ufsim_call_log: a count per entry point and a ring of the last
// UFSIM_CALL_LOG_CAPACITY calls with their thread, start time and result.
// Any thread, and no lock; scanners calling at once share no cache line
// that either of them writes on every call:
// - counts are kept in shards, one cache line each, picked by the thread;
// - a thread takes the ring's sequence numbers a block at a time and writes
//   its records into its own block, so the shared counter is touched once
//   every kBlock calls;
// - each record is written under its own sequence number and read as a
//   whole or not at all (a record being rewritten while read is read again).
// The ring is then in the order in which blocks were taken: read() puts the
// records in the order the calls began (start time, then sequence number,
// which keeps each thread's calls in its own order).
// The counts and the ring are held inline, about 2.6 MB in all, with no
// heap and nothing to tear down: a CallLog is meant for static storage
// (the simulator's one log is in Simulator.cpp).
#pragma once

#include <stdint.h>

#include <atomic>

#include "simulator/ufsim.h"

class CallLog {
 public:
  constexpr CallLog() = default;

  // Counts and records the start of a call; returns its sequence number.
  uint64_t begin(ufsim_entry entry, uint32_t handle);
  // Records the result of call `seq`, unless the ring has moved past it.
  void end(uint64_t seq, int result);

  long count(ufsim_entry entry) const;
  // ufsim_call_log: the oldest records held since the last restart(), of
  // calls begun before read() was called, oldest first. Reads that follow
  // each other see the same records in the same places, and new ones
  // after them, until the ring drops the oldest. A null out: how many are
  // held, counted in place. Otherwise each record is copied once, into out,
  // and put in order there; only a read of fewer than are held, of threads'
  // calls that overlap in time, gathers them all first (see read()).
  int read(ufsim_call* out, int max);
  // Counts to 0; records before now are no longer read (calls still running
  // may write their result into them). Calls made while it runs may or may
  // not be counted.
  void restart();

  // Sequence numbers a thread takes at a time: a thread that stops calls
  // leaves at most kBlock - 1 of them unused, which the ring holds no call
  // for until it comes round again.
  static constexpr uint64_t kBlock = 64;
  struct Block;  // a thread's shard and block (CallLog.cpp)

 private:
  static constexpr int kShards = 64;
  struct alignas(64) Counts {
    std::atomic<long> n[UFSIM_ENTRY_COUNT] = {};
  };
  // One record. `seq` is odd while the record is being written: 2 * the
  // call's sequence number + 1, then + 1 once written.
  struct Record {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> thread{0};
    std::atomic<uint64_t> startNs{0};
    std::atomic<uint32_t> handle{0};
    std::atomic<int> entry{0};
    std::atomic<int> result{0};
  };
  void take(Block& b);  // a new block of sequence numbers for b's thread
  bool stale(const Block& b) const;
  bool snapshot(uint64_t seq, uint64_t now, ufsim_call& c) const;

  Counts counts[kShards];
  Record ring[UFSIM_CALL_LOG_CAPACITY];
  // Sequence numbers ever taken (in blocks): the next block starts here.
  alignas(64) std::atomic<uint64_t> total{0};
  // Read on every call, written seldom: on their own line, away from total.
  // start: first seq since the last restart. quarter: the latest quarter of
  // the ring's capacity that blocks have reached (total / (capacity / 4),
  // at most a block late); a block two quarters behind it is given up
  // before the ring can come round to it.
  alignas(64) std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> quarter{0};
};
