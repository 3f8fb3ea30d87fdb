// SPDX-License-Identifier: Apache-2.0
// BankLock: a reader-writer lock for a list that every call reads and few
// change: readers lock one of many mutexes, picked by the calling thread, so
// readers on different threads share no lock word; a writer locks them all.
// Meets the SharedMutex requirements that std::shared_lock and
// std::unique_lock use. A thread must not lock it shared twice.
#pragma once

#include <atomic>
#include <mutex>

#include "threads/ThreadLocal.h"

class BankLock {
 public:
  void lock() {
    for (auto& s : shards) s.m.lock();
  }
  void unlock() {
    for (auto& s : shards) s.m.unlock();
  }
  void lock_shared() { shards[mine()].m.lock(); }
  void unlock_shared() { shards[mine()].m.unlock(); }

 private:
  static constexpr unsigned kShards = 32;
  struct alignas(64) Shard {
    std::mutex m;
  };
  static unsigned mine() {
    static std::atomic<unsigned> next{0};
    // Aligned as ThreadLocal.h says.
    thread_local unsigned shard KV_DYNAMIC_TLS =
        next.fetch_add(1, std::memory_order_relaxed);
    return shard % kShards;
  }
  Shard shards[kShards];
};
