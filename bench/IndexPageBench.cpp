// SPDX-License-Identifier: Apache-2.0
// kvcapture's index page over a long run: the time to add each image to the
// page, at 1,000, 10,000 and 100,000 images. A page that is rewritten whole
// for every image costs more per image the longer the run; this one appends,
// so the cost per image stays flat.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/IndexPage.h"

namespace {

void BM_IndexPageAdd(benchmark::State& state) {
  const int images = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/index-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  IndexEntry e;
  e.sensor = "Supr012345";
  e.scannerId = "SIM-00012345";
  e.width = 320;
  e.height = 480;
  e.xDpi = e.yDpi = 500;
  double lastTenthSeconds = 0;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    IndexPage page(dir, std::chrono::system_clock::now());
    std::string error;
    auto tenthFrom = std::chrono::steady_clock::now();
    for (int i = 1; i <= images; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Supr012345-%04d.png", i);
      e.fileName = name;
      e.seconds = i * 0.5;
      e.captured = std::chrono::system_clock::now();
      if (!page.add(e, error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      if (i == images - images / 10)
        tenthFrom = std::chrono::steady_clock::now();
    }
    lastTenthSeconds = std::chrono::duration<double>(
                           std::chrono::steady_clock::now() - tenthFrom)
                           .count();
    bytes = std::filesystem::file_size(dir + "/index.html");
  }
  state.SetItemsProcessed(state.iterations() * images);
  // The cost of one image among the run's last tenth: flat if linear.
  state.counters["us_per_image_last_tenth"] =
      lastTenthSeconds * 1e6 / (images / 10);
  state.counters["page_MB"] = static_cast<double>(bytes) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IndexPageAdd)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
