// SPDX-License-Identifier: Apache-2.0
// The recording SDK's cost: capture cycles per second with the recorder in
// front of the simulator against the simulator alone (320x480 images), and
// the time it adds to one call. Recordings go to a fresh folder under /tmp
// each run and are removed afterwards.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner/UFScannerApi.h"
#include "simulator/ufsim.h"

namespace {

struct Sdk {
  UFS_InitFn init;
  UFS_UninitFn uninit;
  UFS_GetScannerNumberFn number;
  UFS_CaptureSingleImageFn capture;
  UFS_GetCaptureImageBufferInfoFn info;
  UFS_GetCaptureImageBufferFn buffer;
  UFS_IsFingerOnFn fingerOn;
  UFS_ClearCaptureImageBufferFn clear;
};

template <class Fn>
void get(void* lib, const char* name, Fn& fn) {
  void* p = ::dlsym(lib, name);
  std::memcpy(&fn, &p, sizeof fn);
}

Sdk bindSdk(void* lib) {
  Sdk s;
  get(lib, "UFS_Init", s.init);
  get(lib, "UFS_Uninit", s.uninit);
  get(lib, "UFS_GetScannerNumber", s.number);
  get(lib, "UFS_CaptureSingleImage", s.capture);
  get(lib, "UFS_GetCaptureImageBufferInfo", s.info);
  get(lib, "UFS_GetCaptureImageBuffer", s.buffer);
  get(lib, "UFS_IsFingerOn", s.fingerOn);
  get(lib, "UFS_ClearCaptureImageBuffer", s.clear);
  return s;
}

struct Libraries {
  void* sim = ::dlopen(KV_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
  void* rec = ::dlopen(KV_REC_PATH, RTLD_NOW | RTLD_LOCAL);
  Sdk direct = bindSdk(sim);
  Sdk recorded = bindSdk(rec);
  decltype(&ufsim_reset) reset;
  decltype(&ufsim_attach) attach;
  decltype(&ufsim_set_timing) timing;
  decltype(&ufsim_set_tapping) tapping;
  Libraries() {
    get(sim, "ufsim_reset", reset);
    get(sim, "ufsim_attach", attach);
    get(sim, "ufsim_set_timing", timing);
    get(sim, "ufsim_set_tapping", tapping);
    setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  }
};

Libraries& libs() {
  static Libraries l;
  return l;
}

// A tapping scanner (320x480, five finger-on polls a finger) and a fresh
// recording folder; UFS_Init through `sdk`.
uint32_t setUp(const Sdk& sdk, int captureMs, std::string& folder) {
  Libraries& l = libs();
  l.reset();
  char tmpl[] = "/tmp/kv-recbench-XXXXXX";
  folder = ::mkdtemp(tmpl);
  setenv("UFSREC_DIR", (folder + "/rec").c_str(), 1);
  uint32_t h = 0;
  l.attach("SIM-00012345", &h);
  l.timing(h, captureMs, 0);
  l.tapping(h, 1, 5);
  sdk.init();
  return h;
}

void tearDown(const Sdk& sdk, const std::string& folder) {
  sdk.uninit();  // the recorder's writer drains and ends here
  std::filesystem::remove_all(folder);
}

// One capture cycle as the plug-in makes it.
void cycle(const Sdk& sdk, uint32_t h, std::vector<unsigned char>& pixels) {
  sdk.capture(h);
  int w = 0, hh = 0, dpi = 0;
  sdk.info(h, &w, &hh, &dpi);
  pixels.resize(size_t(w) * size_t(hh));
  sdk.buffer(h, pixels.data());
  int on = 1;
  while (sdk.fingerOn(h, &on) == 0 && on) {
  }
  sdk.clear(h);
}

// Capture cycles per second through the simulator alone (arg 0) or with the
// recorder in front (arg 1); range(1): the capture time in ms (0: as fast as
// the simulator goes; 10: a scanner's pace).
void BM_CaptureCycles(benchmark::State& state) {
  Libraries& l = libs();
  const Sdk& sdk = state.range(0) ? l.recorded : l.direct;
  std::string folder;
  const uint32_t h = setUp(sdk, int(state.range(1)), folder);
  std::vector<unsigned char> pixels;
  for (int k = 0; k < 5; ++k) cycle(sdk, h, pixels);  // images made
  const auto start = std::chrono::steady_clock::now();
  size_t images = 0;
  for (auto _ : state) {
    cycle(sdk, h, pixels);
    ++images;
  }
  tearDown(sdk, folder);  // counted: the recording is written out
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  state.counters["images_per_s"] = double(images) / s;
}
BENCHMARK(BM_CaptureCycles)
    ->ArgNames({"recorded", "capture_ms"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseRealTime()
    ->MinTime(2.0);

// Many scanners at a scanner's pace (capture time 100 ms: 10 images a second
// each, 320x480), one thread each as the plug-in runs them, for 5 s: images
// per second with the recorder in front against the simulator alone, in the
// same iteration. The recorded figure counts until the recording is written
// out. range(0): scanners.
void BM_ManyScanners(benchmark::State& state) {
  Libraries& l = libs();
  const int scanners = int(state.range(0));
  constexpr double kSeconds = 5.0;
  auto run = [&](const Sdk& sdk) {
    l.reset();
    char tmpl[] = "/tmp/kv-recbench-XXXXXX";
    const std::string folder = ::mkdtemp(tmpl);
    setenv("UFSREC_DIR", (folder + "/rec").c_str(), 1);
    std::vector<uint32_t> handles(size_t(scanners), 0);
    for (int k = 0; k < scanners; ++k) {
      char id[32];
      std::snprintf(id, sizeof id, "SIM-%08d", k);
      l.attach(id, &handles[size_t(k)]);
      l.timing(handles[size_t(k)], 100, 0);
      l.tapping(handles[size_t(k)], 1, 5);
    }
    sdk.init();
    const auto start = std::chrono::steady_clock::now();
    const auto until =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(kSeconds));
    std::vector<size_t> counts(size_t(scanners), 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < scanners; ++k) {
      threads.emplace_back([&, k] {
        std::vector<unsigned char> pixels;
        while (std::chrono::steady_clock::now() < until) {
          cycle(sdk, handles[size_t(k)], pixels);
          ++counts[size_t(k)];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    sdk.uninit();  // the recorder's writer drains and ends here
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    std::filesystem::remove_all(folder);
    size_t images = 0;
    for (size_t c : counts) images += c;
    return double(images) / s;
  };
  double direct = 0, recorded = 0;
  for (auto _ : state) {
    direct = run(l.direct);
    recorded = run(l.recorded);
  }
  state.counters["direct_per_s"] = direct;
  state.counters["recorded_per_s"] = recorded;
  state.counters["recorded_over_direct"] = recorded / direct;
}
BENCHMARK(BM_ManyScanners)
    ->ArgName("scanners")
    ->Arg(16)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Time of single calls, each timed on its own: the median with the recorder
// in front minus the median without. range(0): 0 GetScannerNumber,
// 1 IsFingerOn, 2 GetCaptureImageBufferInfo.
void BM_AddedPerCall(benchmark::State& state) {
  Libraries& l = libs();
  const int which = int(state.range(0));
  auto median = [&](const Sdk& sdk) {
    std::string folder;
    const uint32_t h = setUp(sdk, 0, folder);
    std::vector<unsigned char> pixels;
    cycle(sdk, h, pixels);
    sdk.capture(h);  // an image held, for the info call
    std::vector<double> ns;
    ns.reserve(20000);
    for (int k = 0; k < 20000; ++k) {
      int a = 0, b = 0, c = 1;
      const auto t0 = std::chrono::steady_clock::now();
      if (which == 0) sdk.number(&a);
      if (which == 1) sdk.fingerOn(h, &c);
      if (which == 2) sdk.info(h, &a, &b, &c);
      ns.push_back(std::chrono::duration<double, std::nano>(
                       std::chrono::steady_clock::now() - t0)
                       .count());
    }
    tearDown(sdk, folder);
    std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
    return ns[ns.size() / 2];
  };
  double direct = 0, recorded = 0;
  for (auto _ : state) {
    direct = median(l.direct);
    recorded = median(l.recorded);
  }
  state.counters["direct_ns"] = direct;
  state.counters["recorded_ns"] = recorded;
  state.counters["added_ns"] = recorded - direct;
}
BENCHMARK(BM_AddedPerCall)
    ->ArgName("call")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
