// SPDX-License-Identifier: Apache-2.0
// EncoderPool: threads that encode images side by side while what follows
// each encoding (writing the file, telling the owner) still happens one job
// at a time in the order the jobs were submitted. A sensor's files therefore
// appear in capture order under the names they are given, however many
// threads encode.
//
// submit() takes two steps: `work` runs on any pool thread, at the same time
// as other jobs' work; `then` runs after it, after every earlier job's
// `then`, never at the same time as another `then` (on whichever pool thread
// finished the job at the head of the line). Neither step may call back into
// the pool. All member functions are safe on any thread, but for finish(),
// which is the owner's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The cores this process may run on (its affinity mask where the system has
// one), at least 1.
unsigned usableCores();

class EncoderPool {
 public:
  // threads 0: one per usable core.
  explicit EncoderPool(unsigned threads = 0);
  ~EncoderPool();  // finish()
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  // Starts the threads; false if not even one could be started (then
  // submit() runs both steps on the caller's thread).
  bool start();
  unsigned threads() const;
  // Queues a job. Never waits for the pool; memory is the caller's to bound.
  void submit(std::function<void()> work, std::function<void()> then);
  // Jobs submitted whose `then` has not yet returned.
  size_t pending() const;
  // Waits until every job submitted so far is done (no limit: bound the
  // work instead).
  void waitIdle();
  // Runs every job submitted, then joins the threads; later submits run on
  // the caller's thread.
  void finish();

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
    bool started = false;
    bool worked = false;
  };
  void run();

  const unsigned wanted;
  mutable std::mutex lock;
  std::condition_variable wake;  // a job to start, or stopping
  std::condition_variable idle;  // the line is empty
  std::deque<Job> line;          // in submission order; guarded by lock
  size_t unstarted = 0;          // jobs in line not yet started
  bool ordering = false;  // a thread is running the `then`s; guarded by lock
  bool stopping = false;  // guarded by lock
  std::vector<std::thread> workers;
};
