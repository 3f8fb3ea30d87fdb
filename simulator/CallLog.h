// SPDX-License-Identifier: Apache-2.0
// CallLog: the simulator's record of SDK calls, for ufsim_call_count and
// ufsim_call_log: a count per entry point and a ring of the last
// UFSIM_CALL_LOG_CAPACITY calls with their thread, start time and result.
// Any thread, and no lock: scanners calling at once share only the ring's
// sequence number. Counts are kept in shards, one cache line each, picked by
// the calling thread. Each record is written under its own sequence number
// and read as a whole or not at all (a record being rewritten while read
// is read again).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "simulator/ufsim.h"

class CallLog {
 public:
  CallLog();

  // Counts and records the start of a call; returns its sequence number.
  uint64_t begin(ufsim_entry entry, uint32_t handle);
  // Records the result of call `seq`, unless the ring has moved past it.
  void end(uint64_t seq, int result);

  long count(ufsim_entry entry) const;
  // ufsim_call_log: the oldest records held since the last restart().
  int read(ufsim_call* out, int max);
  // Counts to 0; records before now are no longer read (calls still running
  // may write their result into them). Calls made while it runs may or may
  // not be counted.
  void restart();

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

  std::unique_ptr<Counts[]> counts;
  std::unique_ptr<Record[]> ring;  // UFSIM_CALL_LOG_CAPACITY records
  std::atomic<uint64_t> total{0};  // records ever begun; seq of the next one
  std::atomic<uint64_t> start{0};  // first seq since the last restart
};
