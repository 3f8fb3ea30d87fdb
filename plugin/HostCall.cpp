// SPDX-License-Identifier: Apache-2.0
#include "plugin/HostCall.h"

#include <atomic>

namespace {

// The innermost call under way on this thread. Constant-initialised: loading
// the library runs no code for it. A signal handler that interrupts a push
// or a pop sees the list either before or after it: the record is complete
// before it is linked (the fences keep the compiler from reordering).
thread_local HostCall* innermost = nullptr;

}  // namespace

HostCall::HostCall(const void* object_, const void* holder_)
    : object(object_), holder(holder_) {
  for (HostCall* call = innermost; call; call = call->outer)
    if (call->object == object) return;
  outer = innermost;
  entered = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = this;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

HostCall::~HostCall() { leave(); }

bool HostCall::leave() {
  if (!entered) return false;
  entered = false;
  // Calls end in the reverse order of their start, so this is the innermost.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = outer;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return destroyLeft;
}

bool HostCall::deferDestroy(const void* object) {
  for (HostCall* call = innermost; call; call = call->outer) {
    if (call->object == object) {
      call->destroyLeft = true;
      return true;
    }
  }
  return false;
}

bool HostCall::isDestroying(const void* holder) {
  if (!holder) return false;
  for (HostCall* call = innermost; call; call = call->outer)
    if (call->holder == holder) return true;
  return false;
}
