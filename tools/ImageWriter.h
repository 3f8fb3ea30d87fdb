// SPDX-License-Identifier: Apache-2.0
// ImageWriter: a thread of its own that saves queued images as PNG files and
// adds each saved one to the folder's index.html (IndexPage). push() only
// queues (a short lock, no I/O), so the tool's controller can hand work to it
// without waiting for the disk. The report function runs on the writer thread
// after each image and must not call back into the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  ImageWriter(std::string dir, std::chrono::system_clock::time_point started,
              Report report);
  ~ImageWriter();  // finish()
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Starts the thread; false if it could not be started.
  bool start();
  // Queues an image; any thread.
  void push(ImageJob job);
  // Writes everything queued and joins the thread. Called by the owner;
  // further pushes are dropped. While images are left after a second, calls
  // progress (on the caller's thread) about once a second with their number.
  void finish(const std::function<void(size_t left)>& progress = nullptr);

 private:
  void run();

  const std::string dir;
  const Report report;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable ended;  // the thread is about to return
  std::deque<ImageJob> queue;     // guarded by lock
  size_t inHand = 0;  // taken off the queue, not yet written; guarded by lock
  bool finishing = false;  // guarded by lock
  bool done = false;       // guarded by lock
  IndexPage page;          // writer thread only
  std::thread worker;
};
