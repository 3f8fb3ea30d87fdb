// SPDX-License-Identifier: Apache-2.0
// ImageWriter: the writer thread's loop.
#include "tools/ImageWriter.h"

#include <utility>

#include "png/PngFile.h"

ImageWriter::ImageWriter(std::string folder, Report reportFn)
    : dir(std::move(folder)), report(std::move(reportFn)) {}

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

void ImageWriter::finish() {
  {
    std::lock_guard<std::mutex> guard(lock);
    finishing = true;
  }
  wake.notify_one();
  if (worker.joinable()) worker.join();
}

// Takes a batch, writes each image, then rewrites the page once for the
// batch; ends when finishing and the queue is empty.
void ImageWriter::run() {
  for (;;) {
    std::deque<ImageJob> batch;
    bool last = false;
    {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return finishing || !queue.empty(); });
      batch.swap(queue);
      last = finishing && batch.empty();
    }
    if (last) return;
    for (const ImageJob& job : batch) {
      std::string error;
      const IndexEntry& e = job.entry;
      if (writeGreyPng(dir + "/" + e.fileName, e.width, e.height,
                       job.pixels.data(), e.xDpi, e.yDpi, error)) {
        saved.push_back(e);
        report(&job, Outcome::Saved, error);
      } else {
        report(&job, Outcome::ImageFailed, error);
      }
    }
    std::string error;
    if (!writeIndexPage(dir, saved, error)) {
      report(nullptr, Outcome::PageFailed, error);
    }
  }
}
