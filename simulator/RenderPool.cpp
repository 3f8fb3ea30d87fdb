// SPDX-License-Identifier: Apache-2.0
// RenderPool: workers that take the scenario's images in time order.
#include "simulator/RenderPool.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

// Renders a time-ordered list of jobs on worker threads and holds each image until it is taken or
// dropped. A job's slot goes from Queued to Rendering to Done and, once taken, to Gone; a failed
// render ends as Failed. Workers claim jobs through next, sleep until the job is near enough and
// the memory budget allows it, and render with the lock released. Successful renders update the
// measured costs, from which resize widens the look-ahead and adds workers. One mutex guards the
// slots, costs and thread list, and changed wakes sleeping workers.
RenderPool::RenderPool(std::vector<Job> jobs, Clock::time_point start,
                       std::function<void()> done, size_t memoryBudget)
    : t0(start),
      onDone(std::move(done)),
      budget(memoryBudget),
      maxWorkers(std::max(1u, std::thread::hardware_concurrency())) {
  entries.reserve(jobs.size());
  for (Job& j : jobs) {
    entries.emplace_back();
    entries.back().job = std::move(j);
  }
}

RenderPool::~RenderPool() { stop(); }

bool RenderPool::start() {
  std::lock_guard<std::mutex> g(lock);
  resize();
  // Without jobs resize wants no worker, and that counts as success.
  return entries.empty() || !threads.empty();
}

void RenderPool::stop() {
  {
    std::lock_guard<std::mutex> g(lock);
    // Set under the lock, so a worker cannot miss it between testing the flag and going to sleep.
    // The joins run unlocked because workers need the lock to finish.
    stopRequested = true;
  }
  changed.notify_all();
  // No worker starts once stopRequested is set, so the list stays as it is.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool RenderPool::spawn() {
  try {
    threads.emplace_back([this] { work(); });
    return true;
  } catch (...) {
    return false;
  }
}

void RenderPool::resize() {
  const double slowest = std::max(newFingerCost, impressionCost);
  lookAheadS = std::max(kMinLookAhead, kLookAheadPerRender * slowest);
  // Only when a cost or the window has grown by a quarter since last time:
  // the walk below is linear in the timeline.
  const bool grown = newFingerCost > sizedNew * 1.25 ||
                     impressionCost > sizedOther * 1.25 ||
                     lookAheadS > sizedLookAhead * 1.25;
  // The sized values start at 0, so the first call always gets in here.
  if (grown) {
    sizedNew = newFingerCost;
    sizedOther = impressionCost;
    sizedLookAhead = lookAheadS;
    // The most work due within any one look-ahead window.
    auto cost = [this](size_t k) {
      return entries[k].job.newFinger ? newFingerCost : impressionCost;
    };
    double peak = 0, window = 0;
    const size_t n = entries.size();
    // j runs ahead of i and never back, so each job is added once and subtracted once. With 20 new
    // fingers at 0.5 s each inside one 10 s window, peak is 10 and need is 10 / 5 = 2 workers.
    for (size_t i = 0, j = 0; i < n; ++i) {
      for (; j < n && entries[j].job.due < entries[i].job.due + lookAheadS; ++j)
        window += cost(j);
      peak = std::max(peak, window);
      window -= cost(i);
    }
    // Rendered in half the window, so a burst is done well before its end.
    const double need = std::ceil(peak / (lookAheadS / 2));
    wanted = std::min({std::max<size_t>(1, size_t(need)), maxWorkers, n});
    changed.notify_all();  // a longer look-ahead may release waiting work
  }
  // Workers are only added; if a thread cannot be started, those already running carry on.
  while (!stopRequested && threads.size() < wanted && next < entries.size()) {
    if (!spawn()) break;
  }
}

void RenderPool::work() {
  std::unique_lock<std::mutex> g(lock);
  while (!stopRequested) {
    while (next < entries.size() && entries[next].slot != Slot::Queued) ++next;
    if (next == entries.size()) return;  // every job handed out
    const Job& job = entries[next].job;
    const size_t bytes = bytesOf(job);
    const auto when =
        t0 + std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(job.due - lookAheadS));
    // After a wake-up the loop tests everything afresh, as the job may have been dropped or the
    // look-ahead may have grown. A job due at 3 s with a 10 s look-ahead has its start 7 s before
    // t0, so it does not wait here.
    if (Clock::now() < when) {
      changed.wait_until(g, when);
      continue;
    }
    // The first test lets an image larger than the whole budget through once nothing else is held;
    // without it that job would wait forever.
    if (bytesAhead > 0 && bytesAhead + bytes > budget) {
      changed.wait(g);  // until the player takes an image
      continue;
    }
    const size_t k = next++;
    entries[k].slot = Slot::Rendering;
    // Counted before rendering, so other workers see this memory as already spoken for.
    bytesAhead += bytes;
    const Job mine = entries[k].job;
    g.unlock();

    const auto began = Clock::now();
    PlacedImage image;
    image.width = mine.width;
    image.height = mine.height;
    image.dpi = mine.dpi;
    bool ok = false;
    try {
      auto px = std::make_shared<std::vector<unsigned char>>(bytes);
      ok = renderFingerImpression(mine.finger, mine.impression, mine.width,
                                  mine.height, mine.dpi, px->data());
      image.pixels = std::move(px);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    const auto ended = Clock::now();
    const double took = std::chrono::duration<double>(ended - began).count();

    g.lock();
    Entry& e = entries[k];
    if (ok && !e.dropWhenDone) {
      e.slot = Slot::Done;
      e.image = std::move(image);
      e.readyAt = ended;
    } else {
      // Dropped during the render, or failed: no image is kept, so its bytes go back to the budget
      // here.
      e.slot = ok ? Slot::Gone : Slot::Failed;
      bytesAhead -= bytes;
    }
    if (ok) {
      double& cost = mine.newFinger ? newFingerCost : impressionCost;
      bool& measured = mine.newFinger ? measuredNew : measuredOther;
      // The first measurement replaces the guess even when lower; later ones can only raise it.
      // From a guess of 0.5, renders of 0.2, 0.3 and 0.1 s give 0.2, 0.3 and 0.3.
      cost = measured ? std::max(cost, took) : took;
      measured = true;
      resize();
    }
    // Unlocked so that onDone may call take or state, which lock the same non-recursive mutex.
    g.unlock();
    changed.notify_all();
    if (onDone) onDone();
    g.lock();
  }
}

RenderPool::State RenderPool::take(size_t k, PlacedImage& image,
                                   Clock::time_point& readyAt) {
  std::lock_guard<std::mutex> g(lock);
  if (k >= entries.size()) return State::Failed;
  Entry& e = entries[k];
  switch (e.slot) {
    case Slot::Queued:
    case Slot::Rendering:
      return State::Pending;
    case Slot::Done:
      image = std::move(e.image);
      // The move empties the pixels but leaves the sizes, so the entry is reset as a whole.
      e.image = PlacedImage{};
      readyAt = e.readyAt;
      e.slot = Slot::Gone;
      bytesAhead -= bytesOf(e.job);
      changed.notify_all();  // memory freed
      return State::Ready;
    case Slot::Failed:
    case Slot::Gone:
      break;
  }
  return State::Failed;
}

RenderPool::State RenderPool::state(size_t k) {
  std::lock_guard<std::mutex> g(lock);
  if (k >= entries.size()) return State::Failed;
  switch (entries[k].slot) {
    case Slot::Queued:
    case Slot::Rendering:
      return State::Pending;
    case Slot::Done:
      return State::Ready;
    case Slot::Failed:
    case Slot::Gone:
      break;
  }
  return State::Failed;
}

void RenderPool::drop(size_t k) {
  std::lock_guard<std::mutex> g(lock);
  if (k >= entries.size()) return;
  Entry& e = entries[k];
  switch (e.slot) {
    case Slot::Queued:
      // No bytes to give back, as a queued job has not been counted; workers step over the slot.
      e.slot = Slot::Gone;
      break;
    case Slot::Rendering:
      // The worker still owns this job, so it discards the image and returns the bytes itself when
      // the render ends.
      e.dropWhenDone = true;
      break;
    case Slot::Done:
      e.image = PlacedImage{};
      e.slot = Slot::Gone;
      bytesAhead -= bytesOf(e.job);
      break;
    case Slot::Failed:
    case Slot::Gone:
      return;
  }
  changed.notify_all();
}

double RenderPool::lookAhead() {
  std::lock_guard<std::mutex> g(lock);
  return lookAheadS;
}

size_t RenderPool::workers() {
  std::lock_guard<std::mutex> g(lock);
  return threads.size();
}
