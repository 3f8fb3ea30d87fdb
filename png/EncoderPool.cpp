// SPDX-License-Identifier: Apache-2.0
// EncoderPool: one line of jobs in submission order. A thread starts the
// first job not yet started; once its work is done, the thread that finds
// the head of the line worked runs the `then`s from the head while they are
// ready, the others go on encoding.
#include "png/EncoderPool.h"

#include <system_error>
#include <utility>

EncoderPool::EncoderPool(unsigned threads)
    : wanted(threads == 0 ? usableCores() : threads) {}

EncoderPool::~EncoderPool() { finish(); }

bool EncoderPool::start() {
  std::lock_guard<std::mutex> guard(lock);
  stopping = false;
  for (unsigned k = workers.size(); k < wanted; ++k) {
    try {
      workers.emplace_back(&EncoderPool::run, this);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same order
    }
  }
  return !workers.empty();
}

unsigned EncoderPool::threads() const {
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<unsigned>(workers.size());
}

void EncoderPool::submit(std::function<void()> work,
                         std::function<void()> then) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!workers.empty() && !stopping) {
      line.push_back(Job{std::move(work), std::move(then)});
      ++unstarted;
      wake.notify_one();
      return;
    }
  }
  // No threads: the caller's thread does both, after what is in line.
  waitIdle();
  if (work) work();
  if (then) then();
}

size_t EncoderPool::pending() const {
  std::lock_guard<std::mutex> guard(lock);
  return line.size();
}

void EncoderPool::waitIdle() {
  std::unique_lock<std::mutex> guard(lock);
  idle.wait(guard, [this] { return line.empty(); });
}

void EncoderPool::finish() {
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    joining.swap(workers);
  }
  wake.notify_all();
  for (std::thread& t : joining) t.join();
}

void EncoderPool::run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [this] { return unstarted > 0 || stopping; });
    if (unstarted == 0) return;  // stopping, and nothing left to start
    // The first job not started; the line's jobs start in order.
    Job* job = &line[line.size() - unstarted];
    job->started = true;
    --unstarted;
    std::function<void()> work = std::move(job->work);
    guard.unlock();
    if (work) work();
    work = nullptr;
    guard.lock();
    job->worked = true;      // a deque keeps its elements where they are on
                             // push_back and pop_front
    if (ordering) continue;  // the thread at the head will come to it
    ordering = true;
    while (!line.empty() && line.front().worked) {
      std::function<void()> then = std::move(line.front().then);
      guard.unlock();
      if (then) then();
      then = nullptr;
      guard.lock();
      line.pop_front();
    }
    ordering = false;
    if (line.empty()) idle.notify_all();
  }
}
