// SPDX-License-Identifier: Apache-2.0
// ImageWriter: encoding on the pool's threads, saving in the pool's order.
#include "tools/ImageWriter.h"

#include <memory>
#include <utility>

#include "png/PngFile.h"
#include "tools/System.h"

struct ImageWriter::Item {
  ImageJob job;
  bool encoded = false;
  std::string error;  // why not
};

ImageWriter::ImageWriter(std::string folder,
                         std::chrono::system_clock::time_point startedAt,
                         Report reportFn, unsigned encoders)
    : dir(std::move(folder)),
      report(std::move(reportFn)),
      page(dir, startedAt),
      pool(encoders) {}

ImageWriter::~ImageWriter() { finish(); }

bool ImageWriter::start() {
  if (!pool.start()) return false;
  std::lock_guard<std::mutex> guard(lock);
  started = true;
  return true;
}

void ImageWriter::push(ImageJob job) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (finishing || !started) return;
    ++queued;
  }
  auto item = std::make_shared<Item>();
  item->job = std::move(job);
  pool.submit([this, item] { encode(*item); }, [this, item] { save(*item); });
}

void ImageWriter::finish(const std::function<void(size_t left)>& progress) {
  {
    std::unique_lock<std::mutex> guard(lock);
    finishing = true;
    while (queued > 0) {
      if (drained.wait_for(guard, std::chrono::seconds(1),
                           [this] { return queued == 0; })) {
        break;
      }
      if (progress) {
        const size_t left = queued;
        guard.unlock();
        progress(left);
        guard.lock();
      }
    }
  }
  pool.finish();
}

// On any pool thread: the pixels become the file's bytes.
void ImageWriter::encode(Item& item) {
  const IndexEntry& e = item.job.entry;
  std::vector<unsigned char> png;
  item.encoded =
      encodeGreyPng(dir + "/" + e.fileName, e.width, e.height,
                    item.job.pixels.data(), e.xDpi, e.yDpi, png, item.error);
  if (item.encoded) {
    // Room for the raw image was set aside; what waits is the file alone,
    // as the budget counts it.
    png.shrink_to_fit();
    item.job.pixels.replaceWith(std::move(png));
  } else {
    item.job.pixels = Pixels();
  }
}

// One image at a time, in the order pushed: the file, the report, the page.
void ImageWriter::save(Item& item) {
  const IndexEntry& e = item.job.entry;
  std::string error = item.error;
  const bool saved =
      item.encoded &&
      writePrivateBytes(dir + "/" + e.fileName, item.job.pixels.data(),
                        item.job.pixels.size(), error);
  if (saved) {
    report(&item.job, Outcome::Saved, error);
    if (!page.add(e, error)) report(nullptr, Outcome::PageFailed, error);
  } else {
    report(&item.job, Outcome::ImageFailed, error);
  }
  freedSinceTrim += item.job.pixels.size() + 1;
  item.job.pixels = Pixels();  // back to the budget at once
  std::unique_lock<std::mutex> guard(lock);
  const bool last = queued == 1;
  guard.unlock();
  if (last || freedSinceTrim >= kTrimBytes) {
    // The heap keeps what is freed for reuse; hand it back while the run
    // goes on, so a drained queue leaves no resident high-water mark. (Not
    // under the lock: push() must not wait for it.)
    releaseFreedMemory();
    releases.fetch_add(1);
    freedSinceTrim = 0;
  }
  guard.lock();
  queued -= 1;
  if (queued == 0) drained.notify_all();
}
