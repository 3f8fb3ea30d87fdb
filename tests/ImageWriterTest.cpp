// SPDX-License-Identifier: Apache-2.0
// Tests of the encoder pool and kvcapture's image writer on top of it: the
// steps after encoding run in submission order however the encodings
// overlap, each sensor's files are saved in order under their names, and
// the memory the writer frees is given back once its queue has drained.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "png/EncoderPool.h"
#include "tools/ImageWriter.h"
#include "tools/IndexPage.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The first job's work waits until a later job's work has run to its end,
// so the later job is encoded first; its `then` still comes after.
TEST(EncoderPoolTest, ThenStepsRunInSubmissionOrderOneAtATime) {
  EncoderPool pool(4);
  ASSERT_TRUE(pool.start());
  ASSERT_EQ(pool.threads(), 4u);
  std::mutex m;
  std::condition_variable cv;
  bool laterWorked = false;
  bool waitedInVain = false;
  std::vector<int> order;
  std::atomic<int> inThen{0};
  std::atomic<bool> overlapped{false};
  constexpr int kJobs = 200;
  for (int k = 0; k < kJobs; ++k) {
    std::function<void()> work;
    if (k == 0) {
      work = [&] {
        std::unique_lock<std::mutex> g(m);
        // Bounded: a pool that runs one job at a time fails, not hangs.
        if (!cv.wait_for(g, seconds(10), [&] { return laterWorked; })) {
          waitedInVain = true;
        }
      };
    } else if (k == 1) {
      work = [&] {
        std::lock_guard<std::mutex> g(m);
        laterWorked = true;
        cv.notify_all();
      };
    } else {
      // Uneven work, so the jobs finish out of order.
      work = [k] {
        if (k % 7 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      };
    }
    pool.submit(std::move(work), [&, k] {
      if (inThen.fetch_add(1) != 0) overlapped = true;
      order.push_back(k);  // guarded by the pool: one `then` at a time
      inThen.fetch_sub(1);
    });
  }
  pool.waitIdle();
  EXPECT_FALSE(waitedInVain) << "the second job never ran beside the first";
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), size_t(kJobs));
  for (int k = 0; k < kJobs; ++k) ASSERT_EQ(order[k], k);
  EXPECT_EQ(pool.pending(), 0u);
  pool.finish();
  // After finish, a job runs on the caller's thread, in full.
  bool ran = false;
  pool.submit([&] { ran = true; }, [&] { EXPECT_TRUE(ran); });
  EXPECT_TRUE(ran);
}

struct Decoded {
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  png_uint_32 xPpm = 0;
  std::vector<unsigned char> pixels;
};

Decoded decode(const std::string& path) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
  image.format = PNG_FORMAT_GRAY;
  d.width = image.width;
  d.height = image.height;
  d.pixels.resize(PNG_IMAGE_SIZE(image));
  d.ok = png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr);
  png_image_free(&image);
  // pHYs through the classic reader.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                             nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!setjmp(png_jmpbuf(png))) {
      png_init_io(png, f);
      png_read_info(png, info);
      png_uint_32 y = 0;
      int unit = 0;
      png_get_pHYs(png, info, &d.xPpm, &y, &unit);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
  }
  return d;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-imagewriter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // An image of `sensor`, its pixels from seed; big ones take longer to
  // encode than small ones.
  static ImageJob job(const std::string& sensor, int n, int w, int h) {
    ImageJob j;
    j.entry.sensor = sensor;
    j.entry.fileName = sensor + "-" + std::to_string(n) + ".png";
    j.entry.width = w;
    j.entry.height = h;
    j.entry.xDpi = j.entry.yDpi = 500;
    std::vector<unsigned char> px(size_t(w) * h);
    uint32_t x = uint32_t(n) * 2654435761u + 7;
    for (unsigned char& p : px) {
      x = x * 1664525u + 1013904223u;
      p = static_cast<unsigned char>(x >> 24);
    }
    EXPECT_TRUE(j.pixels.copy(px.data(), px.size()));
    return j;
  }

  std::string dir;
};

// Two sensors, big and small images interleaved, four encoders: the writer
// reports and indexes the files in the order pushed, each one already
// whole under its name (0600, its resolution in pHYs) when reported.
TEST_F(ImageWriterTest, FilesAreSavedInPushOrderUnderTheirNames) {
  std::mutex m;
  std::vector<std::string> reported;
  std::vector<std::string> problems;
  ImageWriter writer(
      dir, std::chrono::system_clock::now(),
      [&](const ImageJob* j, ImageWriter::Outcome outcome,
          const std::string& error) {
        std::lock_guard<std::mutex> g(m);
        if (outcome != ImageWriter::Outcome::Saved || !j) {
          problems.push_back(error);
          return;
        }
        const std::string path = dir + "/" + j->entry.fileName;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          problems.push_back(path + " missing when reported");
        } else if ((st.st_mode & 0777) != 0600) {
          problems.push_back(path + " not 0600");
        }
        reported.push_back(j->entry.fileName);
      },
      4);
  ASSERT_TRUE(writer.start());
  std::vector<std::string> pushed;
  for (int n = 0; n < 60; ++n) {
    // Sensor A's images are large, B's small: B's encode first.
    ImageJob a = job("A", n, 600, 800);
    ImageJob b = job("B", n, 40, 30);
    pushed.push_back(a.entry.fileName);
    pushed.push_back(b.entry.fileName);
    writer.push(std::move(a));
    writer.push(std::move(b));
  }
  writer.finish();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(reported, pushed);
  // The page lists them in the same order.
  std::ifstream in(dir + "/index.html");
  std::stringstream page;
  page << in.rdbuf();
  size_t at = 0;
  for (const std::string& name : pushed) {
    const size_t found = page.str().find("\"" + name + "\"", at);
    ASSERT_NE(found, std::string::npos) << name << " not in order on the page";
    at = found;
  }
  const ImageJob again = job("A", 59, 600, 800);
  const Decoded d = decode(dir + "/A-59.png");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 600u);
  EXPECT_EQ(d.height, 800u);
  EXPECT_EQ(d.xPpm, 19685u);  // 500 dpi
  EXPECT_TRUE(
      std::equal(d.pixels.begin(), d.pixels.end(), again.pixels.data()));
  // No temporary file left behind.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// Resident set size in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// Some 200 MB of images queued at once, then drained while the writer
// stays open: the resident size falls back near where it started. The
// copies are made on a thread of their own, as the plug-in's capture
// threads make them, each followed by a small allocation that outlives it
// (a log line, say), so the freed images sit between blocks still in use
// where the heap would keep them.
TEST_F(ImageWriterTest, MemoryIsGivenBackAfterADrain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back on purpose (to catch
  // a use after free), whatever the heap is asked to give back.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
  constexpr int kImages = 200;  // 1000x1000 each
  std::mutex m;
  std::condition_variable cv;
  int saved = 0;
  ImageWriter writer(
      dir, std::chrono::system_clock::now(),
      [&](const ImageJob*, ImageWriter::Outcome outcome, const std::string&) {
        std::lock_guard<std::mutex> g(m);
        if (outcome == ImageWriter::Outcome::Saved) ++saved;
        cv.notify_all();
      },
      2);
  ASSERT_TRUE(writer.start());
  std::vector<std::unique_ptr<std::string>> kept;
  // The heap's dynamic threshold rises with the first large frees, so later
  // images come from the heap rather than from maps of their own: a round
  // first, as in a run that has gone on for a while.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> g(m);
      saved = 0;
    }
    const size_t before = residentBytes();
    std::vector<ImageJob> jobs;
    std::thread capture([&] {
      for (int n = 0; n < kImages; ++n) {
        jobs.push_back(job("R" + std::to_string(round), n, 1000, 1000));
        kept.push_back(std::make_unique<std::string>(200, 'x'));
      }
    });
    capture.join();
    const size_t peak = residentBytes();
    ASSERT_GT(peak, before + size_t(150) * 1000 * 1000)
        << "the images were not all held at once";
    for (ImageJob& j : jobs) writer.push(std::move(j));
    jobs.clear();
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, seconds(120), [&] { return saved == kImages; }))
        << saved << " of " << kImages << " saved";
    g.unlock();
    // The last save gives memory back before it counts as saved; allow the
    // heap some slack (a few arenas' worth).
    const size_t after = residentBytes();
    EXPECT_LT(after, before + (size_t(48) << 20))
        << "round " << round << ": " << before / 1000 << " kB before, "
        << peak / 1000 << " kB with the images, " << after / 1000
        << " kB after the drain";
  }
  writer.finish();
}

// --- finishing, giving memory back, the page on disk ---

// finish() runs every job submitted, also those no thread had started when
// it was called: one thread, held in the first job's work until finish has
// begun (the pool then counts no threads), with more jobs queued behind it.
TEST(EncoderPoolTest, FinishRunsTheJobsNotYetStarted) {
  EncoderPool pool(1);
  ASSERT_TRUE(pool.start());
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> thens{0};
  pool.submit(
      [&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, seconds(20), [&] { return go; });
      },
      [&] { ++thens; });
  constexpr int kQueued = 5;
  for (int k = 0; k < kQueued; ++k) pool.submit(nullptr, [&] { ++thens; });
  std::thread finisher([&] { pool.finish(); });
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.threads(), 0u) << "finish never began";
  {
    std::lock_guard<std::mutex> g(m);
    go = true;
  }
  cv.notify_all();
  finisher.join();
  EXPECT_EQ(thens.load(), 1 + kQueued);
  EXPECT_EQ(pool.pending(), 0u);
}

// Memory is given back each time the writer's queue runs empty, not only
// after every kTrimBytes freed: three small images, each saved before the
// next is pushed, are three drains.
TEST_F(ImageWriterTest, MemoryIsGivenBackWheneverTheQueueRunsEmpty) {
  std::mutex m;
  std::condition_variable cv;
  int saved = 0;
  ImageWriter writer(
      dir, std::chrono::system_clock::now(),
      [&](const ImageJob*, ImageWriter::Outcome outcome, const std::string&) {
        std::lock_guard<std::mutex> g(m);
        if (outcome == ImageWriter::Outcome::Saved) ++saved;
        cv.notify_all();
      },
      2);
  ASSERT_TRUE(writer.start());
  constexpr int kImages = 3;
  for (int n = 1; n <= kImages; ++n) {
    writer.push(job("S", n, 40, 30));
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, seconds(20), [&] { return saved == n; }));
    g.unlock();
    // The release comes just after the report: wait for it.
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (writer.memoryReleases() < size_t(n) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(writer.memoryReleases(), size_t(n)) << "image " << n;
  }
  writer.finish();
  EXPECT_EQ(writer.memoryReleases(), size_t(kImages));
}

// Each entry is on disk when add() returns, so a browser reloading the
// page sees every image saved so far while the run goes on.
TEST_F(ImageWriterTest, EachIndexEntryIsOnDiskWhenAdded) {
  IndexPage page(dir, std::chrono::system_clock::now());
  for (int n = 1; n <= 3; ++n) {
    IndexEntry e;
    e.fileName = "S-" + std::to_string(n) + ".png";
    e.sensor = "S";
    e.width = 40;
    e.height = 30;
    e.xDpi = e.yDpi = 500;
    std::string error;
    ASSERT_TRUE(page.add(e, error)) << error;
    std::ifstream in(dir + "/index.html");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"" + e.fileName + "\""), std::string::npos)
        << e.fileName << " not yet on disk";
  }
}

}  // namespace
