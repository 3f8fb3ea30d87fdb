// SPDX-License-Identifier: Apache-2.0
// TimelineBench: a scenario timeline of new fingers through the capture
// manager (core library linked in) on the simulator, as a host sees it. One
// scanner; 160 fingers never seen before, each placed for 0.25 s and lifted
// for 0.1 s (16 a round, ten rounds). Each iteration is one run of the whole
// timeline (56 s); run it with --benchmark_repetitions=10.
//
// Counters per run: lost (placements that gave no image), and the delay of
// each image after its capture time (placement + the scanner's 40 ms capture
// time) as p50, p90 and max in ms; over50ms, the images later than 50 ms,
// and over50ms_from2s, those of them due 2 s or more after UFS_Init. The
// delays pair the n-th image with the n-th placement: they hold when lost
// is 0.
// UFSIM_RENDER_COST=N in the environment makes every synthetic image cost N
// times as much to make, to try the simulator's look-ahead against a slower
// generator.
//
// Rules: run it alone on the machine where possible; nothing else may use
// the simulator in this process.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/KvCaptureSuprema.h"
#include "simulator/ufsim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFingers = 160;
constexpr double kFirst = 0.5, kOn = 0.25, kOff = 0.1;
constexpr double kCaptureS = UFSIM_DEFAULT_CAPTURE_MS / 1000.0;

KvCaptureSuprema* manager = nullptr;
std::mutex arrivalsLock;
std::vector<int64_t> arrivals;  // monotonic ns of each image callback

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

void onFinger(const char*, int32_t) {}
void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  const int64_t t = nowNs();
  std::lock_guard<std::mutex> g(arrivalsLock);
  arrivals.push_back(t);
}
void onHostEvent(const char* sensor, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED)
    manager->startCapture(sensor, onFinger, onImage, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// The timeline, with seeds no earlier run of this process has drawn.
std::string writeScenario(uint64_t base) {
  const std::string path =
      "/tmp/timeline-bench-" + std::to_string(getpid()) + ".scenario";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fprintf(f, "at 0 attach A SIM-0000BE9C\n");
  for (int k = 0; k < kFingers; ++k) {
    fprintf(f, "at %.3f place A seed %#llx\nwait %.3f\nlift A\n",
            kFirst + k * (kOn + kOff),
            static_cast<unsigned long long>(base + k), kOn);
  }
  fclose(f);
  return path;
}

// UFS_Init's time in the simulator's call log: the timeline's zero.
int64_t initTimeNs() {
  std::vector<ufsim_call> log(static_cast<size_t>(ufsim_call_log(nullptr, 0)));
  const int n = ufsim_call_log(log.data(), static_cast<int>(log.size()));
  for (int k = 0; k < n; ++k) {
    if (log[k].entry == UFSIM_INIT) return static_cast<int64_t>(log[k].time_ns);
  }
  return 0;
}

void BM_NewFingerTimeline(benchmark::State& state) {
  static uint64_t run = 0;
  for (auto _ : state) {
    ufsim_reset();
    const std::string path = writeScenario(0xBE9C000000ull + (run++ << 16));
    setenv("UFSIM_SCENARIO", path.c_str(), 1);
    {
      std::lock_guard<std::mutex> g(arrivalsLock);
      arrivals.clear();
    }
    manager = new KvCaptureSuprema;
    if (manager->initialize(onHostEvent) != 0) abort();
    // Every image, or the end of the timeline and two seconds more.
    const double endS = kFirst + kFingers * (kOn + kOff) + 2;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(endS));
    for (;;) {
      {
        std::lock_guard<std::mutex> g(arrivalsLock);
        if (arrivals.size() >= static_cast<size_t>(kFingers)) break;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int64_t t0 = initTimeNs();
    manager->finalize();
    delete manager;
    manager = nullptr;
    unsetenv("UFSIM_SCENARIO");
    unlink(path.c_str());

    std::vector<double> delays;
    {
      std::lock_guard<std::mutex> g(arrivalsLock);
      for (size_t k = 0; k < arrivals.size(); ++k) {
        const double due = kFirst + k * (kOn + kOff) + kCaptureS;
        delays.push_back((arrivals[k] - t0) / 1e6 - due * 1e3);
      }
    }
    state.counters["lost"] = kFingers - static_cast<double>(delays.size());
    state.counters["p50_ms"] = percentile(delays, 0.5);
    state.counters["p90_ms"] = percentile(delays, 0.9);
    state.counters["max_ms"] =
        delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    state.counters["over50ms"] = static_cast<double>(std::count_if(
        delays.begin(), delays.end(), [](double d) { return d > 50; }));
    // The same from 2 s on: a new finger due sooner after UFS_Init than its
    // master takes to draw cannot be on time.
    int laterLate = 0;
    for (size_t k = 0; k < delays.size(); ++k) {
      if (kFirst + k * (kOn + kOff) >= 2 && delays[k] > 50) ++laterLate;
    }
    state.counters["over50ms_from2s"] = laterLate;
  }
  ufsim_reset();
}
BENCHMARK(BM_NewFingerTimeline)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
