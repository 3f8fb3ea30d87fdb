// SPDX-License-Identifier: Apache-2.0
// Reading a recording for replay: the time per record line as the record
// grows (failed captures, each looked up against the aborts: linear, not
// quadratic), and the memory a read recording holds (its images are decoded
// when served, so 30 distinct 2048x2048 images add no pixels).
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/Replay.h"

namespace {

// Starts both recordings: a version line and two calls, which the end lines add to their counts (n
// + 2, and 2 + 2 * 30 = 62). The listed handle 7 is the one all later calls use.
const char* const kHead =
    "{\"format\":\"ufsrec\",\"version\":1}\n"
    "{\"entry\":\"UFS_GetScannerNumber\",\"thread\":2,\"t\":20,\"dur\":1,"
    "\"result\":0,\"count\":1}\n"
    "{\"entry\":\"UFS_GetScannerHandle\",\"thread\":2,\"t\":30,\"dur\":1,"
    "\"result\":0,\"index\":0,\"listed\":7}\n";

std::string tempDir() {
  // mkdtemp replaces the X's in place, so the name needs a writable array; the returned string
  // copies it.
  char tmpl[] = "/tmp/kv-replay-bench-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// The second field of statm is the resident size in pages: with 4096-byte pages, 1000 pages give
// 4000 kB.
long residentKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ReadFailedCaptures(benchmark::State& state) {
  const std::string dir = tempDir();
  const int n = int(state.range(0));
  {
    // This stream's block ends before the timing loop, so the record is flushed and closed when
    // parseReplay opens it.
    std::ofstream out(dir + "/record.jsonl");
    out << kHead;
    for (int k = 0; k < n; ++k) {
      out << "{\"entry\":\"UFS_CaptureSingleImage\",\"thread\":3,\"t\":"
          << 100 + 20 * k << ",\"dur\":10,\"result\":-7,\"handle\":7}\n";
    }
    out << "{\"end\":true,\"calls\":" << n + 2 << "}\n";
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ScenarioEvent> events;
    std::string error;
    if (!parseReplay(dir, events, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(events);
    // Added up while events is still alive, so freeing the events is not in the figure.
    seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
  }
  // Linear cost keeps this figure about level from 10000 to 80000 lines; quadratic cost would
  // raise it about eightfold. 0.1 s over 2 iterations of 10000 lines gives 5 us.
  state.counters["us_per_line"] =
      seconds * 1e6 / (double(state.iterations()) * n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadFailedCaptures)
    ->Arg(10000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryOfAReadRecording(benchmark::State& state) {
  const std::string dir = tempDir();
  const int side = 2048, images = 30;
  ::mkdir((dir + "/images").c_str(), 0700);
  std::ofstream out(dir + "/record.jsonl");
  out << kHead;
  std::vector<unsigned char> px(size_t(side) * side);
  int64_t t = 100;
  for (int k = 0; k < images; ++k, t += 100000) {
    // The shift k * 7 reaches at most 203, below 256, so no two images are equal: image 0 starts
    // 0, 31, 62 and image 1 starts 7, 38, 69.
    for (size_t i = 0; i < px.size(); ++i) px[i] = (i * 31 + k * 7) & 0xff;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = img.height = side;
    img.format = PNG_FORMAT_GRAY;
    const std::string name = "images/" + std::to_string(k) + ".png";
    png_image_write_to_file(&img, (dir + "/" + name).c_str(), 0, px.data(), 0,
                            nullptr);
    out << "{\"entry\":\"UFS_CaptureSingleImage\",\"thread\":3,\"t\":" << t
        << ",\"dur\":10,\"result\":0,\"handle\":7}\n"
        << "{\"entry\":\"UFS_GetCaptureImageBuffer\",\"thread\":3,\"t\":"
        << t + 20 << ",\"dur\":1,\"result\":0,\"handle\":7,\"width\":" << side
        << ",\"height\":" << side << ",\"image\":\"" << name << "\"}\n";
  }
  out << "{\"end\":true,\"calls\":" << 2 + 2 * images << "}\n";
  // Flushes the buffered lines before parseReplay reads them, as the stream itself lives until the
  // function returns.
  out.close();
  long added = 0;
  for (auto _ : state) {
    const long before = residentKb();
    std::vector<ScenarioEvent> events;
    std::string error;
    if (!parseReplay(dir, events, error)) state.SkipWithError(error.c_str());
    // Read while events is alive, so what it holds counts; px was filled before the first reading
    // and does not.
    added = residentKb() - before;
    benchmark::DoNotOptimize(events);
  }
  state.counters["held_kB"] = double(added);
  // The size if all pixels were held decoded, to compare with held_kB: 30 * 2048 * 2048 / 1024 =
  // 122880.
  state.counters["pixels_kB"] = double(images) * side * side / 1024;
  std::filesystem::remove_all(dir);
}
// One iteration, because a second read could reuse pages the first left with the allocator and
// show too little growth.
BENCHMARK(BM_MemoryOfAReadRecording)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
