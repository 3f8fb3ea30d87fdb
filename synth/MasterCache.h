// SPDX-License-Identifier: Apache-2.0
// MasterCache: keeps the most recently used master prints, so impressions of
// a finger need not redraw its master. Thread-safe: any thread may call get;
// a master asked for by several threads at once is drawn only once, and the
// others wait for it. Masters are shared and immutable.
#pragma once

#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>

#include "synth/MasterPrint.h"

namespace synth {

class MasterCache {
 public:
  explicit MasterCache(size_t capacity = 32)
      : capacity_(capacity ? capacity : 1) {}

  // The master of `spec`, drawn now if not kept. Blocks while it is drawn
  // (on this or another thread). Never null.
  std::shared_ptr<const MasterPrint> get(const FingerSpec& spec);

  size_t size() const;
  void clear();

  // The process-wide cache that renderFingerImpression uses.
  static MasterCache& shared();

 private:
  struct Entry {
    FingerSpec spec;
    std::shared_future<std::shared_ptr<const MasterPrint>> master;
  };
  size_t capacity_;
  mutable std::mutex lock_;
  std::list<Entry> entries_;  // Most recently used first.
};

}  // namespace synth
