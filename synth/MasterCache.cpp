// SPDX-License-Identifier: Apache-2.0
// MasterCache: least-recently-used list of masters, drawn outside the lock.
#include "synth/MasterCache.h"

#include <utility>

namespace synth {

// A miss inserts a future under the lock, then draws the master after releasing it; later callers
// with that spec share the future.
std::shared_ptr<const MasterPrint> MasterCache::get(const FingerSpec& spec) {
  std::promise<std::shared_ptr<const MasterPrint>> promise;
  std::shared_future<std::shared_ptr<const MasterPrint>> future;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->spec == spec) {
        // Relinks the node without copying, so `it` stays valid below.
        entries_.splice(entries_.begin(), entries_, it);
        future = it->master;
        break;
      }
    if (!future.valid()) {
      entries_.push_front({spec, promise.get_future().share()});
      // Capacity is at least 1, so the entry just added stays.
      if (entries_.size() > capacity_) entries_.pop_back();
      // Own copy: another thread may evict or clear the entry meanwhile.
      future = entries_.front().master;
    } else {
      promise = {};  // Not ours to fulfil.
      return future.get();
    }
  }
  promise.set_value(std::shared_ptr<const MasterPrint>(makeMasterPrint(spec)));
  return future.get();
}

size_t MasterCache::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void MasterCache::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // Masters already handed out live on through their shared pointers.
  entries_.clear();
}

MasterCache& MasterCache::shared() {
  static MasterCache cache;
  return cache;
}

}  // namespace synth
