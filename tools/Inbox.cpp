// SPDX-License-Identifier: Apache-2.0
// Inbox: a deque under a mutex, with a condition for the main thread.
#include "tools/Inbox.h"

#include <utility>

void Inbox::post(Message&& m) {
  {
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(std::move(m));
  }
  wake.notify_one();
}

bool Inbox::pop(Message& m, std::optional<Clock::time_point> until) {
  std::unique_lock<std::mutex> guard(lock);
  auto ready = [this] { return !queue.empty(); };
  if (until) {
    if (!wake.wait_until(guard, *until, ready)) return false;
  } else {
    wake.wait(guard, ready);
  }
  m = std::move(queue.front());
  queue.pop_front();
  return true;
}

bool Inbox::tryPop(Message& m) {
  std::lock_guard<std::mutex> guard(lock);
  if (queue.empty()) return false;
  m = std::move(queue.front());
  queue.pop_front();
  return true;
}
