// SPDX-License-Identifier: Apache-2.0
// RenderPool: renders the finger images of a scenario ahead of their time,
// on threads of its own, so that a placement finds its image made.
//
// The jobs are known when the scenario starts: every synthetic placement of
// the timeline, in time order, with the impression it will show. Workers take
// them in that order, each once its time is less than the look-ahead away,
// while the images made and not yet taken stay within a memory budget. The
// look-ahead is at least kMinLookAhead and at least kLookAheadPerRender times
// the slowest render seen; the number of workers is sized from the scenario,
// so that the busiest look-ahead window of its timeline (new fingers cost a
// master each) is rendered in half that window, at the costs measured so far.
// It grows as renders turn out slower, up to the machine's threads.
//
// Thread safety: every member may be called from any thread; the owner calls
// start() once and stop() before destroying the pool. onDone runs on a worker
// after each job, without the pool's lock held.
#pragma once

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "simulator/ImageSource.h"
#include "simulator/PlacedImage.h"

class RenderPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Job {
    Finger finger;
    int impression = 0;
    int width = 0, height = 0, dpi = 0;
    double due = 0;          // seconds after the scenario's start
    bool newFinger = false;  // the scenario's first impression of the finger
  };

  static constexpr double kMinLookAhead = 10.0;       // seconds
  static constexpr double kLookAheadPerRender = 4.0;  // times the slowest
  static constexpr size_t kMemoryBudget = size_t(256) << 20;  // bytes

  // memoryBudget: bytes of images made and not yet taken (smaller in tests).
  RenderPool(std::vector<Job> jobs, Clock::time_point start,
             std::function<void()> onDone, size_t memoryBudget = kMemoryBudget);
  ~RenderPool();  // stop()s

  // Starts the first workers. False if no thread could be started.
  bool start();
  // Ends the workers; a render under way is finished first.
  void stop();

  enum class State { Pending, Ready, Failed };
  // Job k's state, changing nothing.
  State state(size_t k);
  // Job k's image, moved out when Ready (once); its ready time in readyAt.
  // Pending: not made yet. Failed: the generator refused it, or it was
  // taken or dropped before.
  State take(size_t k, PlacedImage& image, Clock::time_point& readyAt);
  // Job k will not be taken: frees its image, or skips it if not made yet.
  void drop(size_t k);

  // For tests and the README: the current look-ahead and worker count.
  double lookAhead();
  size_t workers();

 private:
  enum class Slot { Queued, Rendering, Done, Failed, Gone };
  struct Entry {
    Job job;
    Slot slot = Slot::Queued;
    bool dropWhenDone = false;
    PlacedImage image;
    Clock::time_point readyAt;
  };

  void work();
  size_t bytesOf(const Job& job) const {
    return size_t(job.width) * size_t(job.height);
  }
  // Recomputes the look-ahead and the workers wanted from the costs measured
  // so far; starts workers up to that count. Needs lock.
  void resize();
  bool spawn();  // needs lock

  const Clock::time_point t0;
  const std::function<void()> onDone;
  const size_t budget;
  const size_t maxWorkers;

  std::mutex lock;
  std::condition_variable changed;  // work to do, memory freed, job done, stop
  std::vector<Entry> entries;       // time order
  size_t next = 0;                  // first entry that may still be Queued
  size_t bytesAhead = 0;            // rendering or made and not yet taken
  bool stopRequested = false;
  double lookAheadS = kMinLookAhead;
  // Costs in seconds: a new finger's image (master and impression), another
  // impression. Start from guesses; raised to the slowest measured.
  double newFingerCost = 0.5, impressionCost = 0.05;
  bool measuredNew = false, measuredOther = false;
  double sizedNew = 0, sizedOther = 0, sizedLookAhead = 0;  // last resize()
  size_t wanted = 1;
  std::vector<std::thread> threads;
};
