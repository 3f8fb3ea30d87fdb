// SPDX-License-Identifier: Apache-2.0
// ImageWriter: saves queued images as PNG files and adds each saved one to
// the folder's index.html (IndexPage). The images are encoded side by side by
// an EncoderPool; the files are written, reported and added to the page one
// at a time in the order pushed, so each sensor's files appear in capture
// order. push() only queues (a short lock, no I/O), so the tool's controller
// can hand work to it without waiting for the disk. The report function runs
// on one of the writer's threads after each image, one call at a time, and
// must not call back into the writer.
// An image's pixels are replaced by its encoded file once encoded, under the
// same budget (Pixels), and released once written; memory the writer frees
// is given back to the system whenever its queue runs empty and after every
// kTrimBytes, so a run's resident size follows what is queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "png/EncoderPool.h"
#include "tools/Inbox.h"
#include "tools/IndexPage.h"

struct ImageJob {
  IndexEntry entry;  // entry.fileName is relative to the writer's folder
  Pixels pixels;     // released once written
};

class ImageWriter {
 public:
  enum class Outcome { Saved, ImageFailed, PageFailed };
  // Saved and ImageFailed name the job; PageFailed has job null. error says
  // what failed.
  using Report = std::function<void(const ImageJob* job, Outcome outcome,
                                    const std::string& error)>;

  // encoders: threads that encode (0: one per usable core).
  ImageWriter(std::string dir, std::chrono::system_clock::time_point started,
              Report report, unsigned encoders = 0);
  ~ImageWriter();  // finish()
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Starts the threads; false if none could be started.
  bool start();
  // Queues an image; any thread.
  void push(ImageJob job);
  // Writes everything queued and joins the thread. Called by the owner;
  // further pushes are dropped. While images are left after a second, calls
  // progress (on the caller's thread) about once a second with their number.
  void finish(const std::function<void(size_t left)>& progress = nullptr);

  // Freed bytes after which memory is given back though the queue is busy.
  static constexpr size_t kTrimBytes = size_t{32} << 20;
  // Times memory was given back so far (for tests); any thread.
  size_t memoryReleases() const { return releases.load(); }

 private:
  struct Item;
  void encode(Item& item);
  void save(Item& item);  // in order

  const std::string dir;
  const Report report;
  std::mutex lock;
  std::condition_variable drained;  // queued fell to 0
  size_t queued = 0;                // pushed, not yet saved; guarded by lock
  bool finishing = false;           // guarded by lock
  bool started = false;             // guarded by lock
  IndexPage page;                   // in-order step only
  size_t freedSinceTrim = 0;        // in-order step only
  std::atomic<size_t> releases{0};
  EncoderPool pool;
};
