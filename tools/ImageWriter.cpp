// SPDX-License-Identifier: Apache-2.0
// ImageWriter: the writer thread's loop.
#include "tools/ImageWriter.h"

#include <utility>

#include "png/PngFile.h"

ImageWriter::ImageWriter(std::string folder,
                         std::chrono::system_clock::time_point started,
                         Report reportFn)
    : dir(std::move(folder)), report(std::move(reportFn)), page(dir, started) {}

ImageWriter::~ImageWriter() { finish(); }

bool ImageWriter::start() {
  try {
    worker = std::thread(&ImageWriter::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ImageWriter::push(ImageJob job) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (finishing) return;
    queue.push_back(std::move(job));
  }
  wake.notify_one();
}

void ImageWriter::finish(const std::function<void(size_t left)>& progress) {
  {
    std::unique_lock<std::mutex> guard(lock);
    finishing = true;
    wake.notify_one();
    while (worker.joinable() && !done) {
      if (ended.wait_for(guard, std::chrono::seconds(1),
                         [this] { return done; })) {
        break;
      }
      const size_t left = queue.size() + inHand;
      if (progress && left > 0) {
        guard.unlock();
        progress(left);
        guard.lock();
      }
    }
  }
  if (worker.joinable()) worker.join();
}

// Takes a batch and writes each image, then adds it to the page; ends when
// finishing and the queue is empty.
void ImageWriter::run() {
  for (;;) {
    std::deque<ImageJob> batch;
    bool last = false;
    {
      std::unique_lock<std::mutex> guard(lock);
      inHand = 0;
      wake.wait(guard, [this] { return finishing || !queue.empty(); });
      batch.swap(queue);
      inHand = batch.size();
      last = finishing && batch.empty();
      if (last) {
        done = true;
        ended.notify_all();
        return;
      }
    }
    for (ImageJob& job : batch) {
      std::string error;
      const IndexEntry& e = job.entry;
      if (writeGreyPng(dir + "/" + e.fileName, e.width, e.height,
                       job.pixels.data(), e.xDpi, e.yDpi, error)) {
        report(&job, Outcome::Saved, error);
        if (!page.add(e, error)) report(nullptr, Outcome::PageFailed, error);
      } else {
        report(&job, Outcome::ImageFailed, error);
      }
      job.pixels = Pixels();  // back to the budget at once
      std::lock_guard<std::mutex> guard(lock);
      inHand -= 1;
    }
  }
}
