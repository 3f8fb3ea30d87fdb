// SPDX-License-Identifier: Apache-2.0
// The simulator's scanner bank under load: one thread per tapping scanner,
// each making capture cycles as the plug-in does (capture, image info, fetch,
// finger-on polls, clear) as fast as the simulator serves them. The total
// rate, and its ratio to one scanner's, shows whether scanners hold each
// other up inside the simulator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scanner/UFScannerApi.h"
#include "simulator/ufsim.h"

namespace {

// One capture cycle as the plug-in makes it.
void cycle(uint32_t h, std::vector<unsigned char>& pixels) {
  UFS_CaptureSingleImage(h);
  int w = 0, hh = 0, dpi = 0;
  UFS_GetCaptureImageBufferInfo(h, &w, &hh, &dpi);
  pixels.resize(size_t(w) * size_t(hh));
  UFS_GetCaptureImageBuffer(h, pixels.data());
  int on = 1;
  while (UFS_IsFingerOn(h, &on) == 0 && on) {
  }
  UFS_ClearCaptureImageBuffer(h);
}

double oneScannerRate = 0;  // images/s of the 1-scanner run, for the ratio

// range(0): scanners; range(1): image side (square) in pixels.
void BM_BankScaling(benchmark::State& state) {
  const int scanners = int(state.range(0));
  const int side = int(state.range(1));
  ufsim_reset();
  std::vector<uint32_t> handles(static_cast<size_t>(scanners));
  for (int k = 0; k < scanners; ++k) {
    const std::string id = "SIM-" + std::to_string(10000000 + k);
    ufsim_attach(id.c_str(), &handles[size_t(k)]);
    ufsim_set_image_size(handles[size_t(k)], side, side);
    ufsim_set_timing(handles[size_t(k)], 0, 0);
    ufsim_set_tapping(handles[size_t(k)], 1, 1);
  }
  UFS_Init();
  double images = 0, seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (uint32_t h : handles) {
      threads.emplace_back([h, &stop, &total] {
        std::vector<unsigned char> pixels;
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          cycle(h, pixels);
          ++n;
        }
        total += n;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads) t.join();
    seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    images += double(total.load());
  }
  UFS_Uninit();
  ufsim_reset();
  const double rate = images / seconds;
  if (scanners == 1) oneScannerRate = rate;
  state.counters["images_per_s"] = rate;
  if (oneScannerRate > 0) state.counters["vs_one"] = rate / oneScannerRate;
}
BENCHMARK(BM_BankScaling)
    ->ArgNames({"scanners", "side"})
    ->ArgsProduct({{1, 8, 32, 64}, {1, 320}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
