// SPDX-License-Identifier: Apache-2.0
// Inbox: a deque under a mutex, with a condition for the main thread.
#include "tools/Inbox.h"

#include <atomic>
#include <utility>

namespace {

// Counts the image bytes waiting in memory across threads, so that copy() can refuse an image once
// the budget is full. Moving a Pixels passes its share along uncounted; release() gives it back.
std::atomic<size_t> g_heldBytes{0};  // by every Pixels alive

}  // namespace

Pixels::Pixels(Pixels&& other) noexcept : bytes(std::move(other.bytes)) {
  // Left empty, so a later release() of the source does not subtract the same bytes again.
  other.bytes.clear();
}

Pixels& Pixels::operator=(Pixels&& other) noexcept {
  if (this != &other) {
    release();
    bytes = std::move(other.bytes);
    other.bytes.clear();
  }
  return *this;
}

bool Pixels::copy(const unsigned char* pixels, size_t size) {
  release();
  size_t held = g_heldBytes.load();
  do {
    // With nothing held, any size is admitted. Testing size first keeps the subtraction from
    // wrapping: for a budget of 100 with 60 held, 40 fits and 41 is refused.
    if (held != 0 && (size > kBudget || held > kBudget - size)) return false;
  } while (!g_heldBytes.compare_exchange_weak(held, held + size));
  try {
    bytes.assign(pixels, pixels + size);
  } catch (...) {
    g_heldBytes.fetch_sub(size);
    throw;
  }
  return true;
}

void Pixels::replaceWith(std::vector<unsigned char>&& other) noexcept {
  // Added before the old bytes are released, so the total never dips to 0 in between and lets an
  // oversized copy in.
  g_heldBytes.fetch_add(other.size());
  release();
  bytes = std::move(other);
  other.clear();
}

void Pixels::release() noexcept {
  if (bytes.empty()) return;
  g_heldBytes.fetch_sub(bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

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
    // A message already queued is returned even when the deadline has passed.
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
