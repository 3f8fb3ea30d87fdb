// SPDX-License-Identifier: Apache-2.0
// CaptureBench: the capture manager (core library linked in) on the
// simulator with its timings at 0: capture throughput against the same SDK
// calls in a plain loop, stopCapture and finalize latency (finalize against a
// condition-variable wake and join), initialize to the first plug event, heap
// allocations per image with resident memory over 100,000 images, the monitor's
// pass over 16 scanners, the CPU that failing captures cost, and stops made
// during a back-off or a long host callback. Latency figures are counters over
// all samples of a run (p50, p90, max); run with --benchmark_repetitions to get
// medians of runs.
//
// Rules: run it alone on the machine where possible; nothing else may use
// the simulator in this process.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plugin/KvCaptureSuprema.h"
#include "sensor/SensorGroup.h"
#include "simulator/ufsim.h"

// --- allocations made on plug-in capture threads ---

namespace {
std::atomic<long> captureAllocations{0};

void* counted(size_t size) {
  if (currentThread.sensor)
    captureAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(size ? size : 1);
  return p;
}
}  // namespace

// Plain malloc and free underneath; the pairing is ours, not the compiler's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* p = counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSensor = "SuprBENCH1";

// --- the host side: plain callbacks over globals ---

std::atomic<int> plugged{0};
std::atomic<long> imageCount{0};
std::atomic<long> markFrom{-1}, markTo{-1};
std::atomic<int64_t> markStartNs{0}, markEndNs{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

void onHostEvent(const char*, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED) ++plugged;
}
void onFinger(const char*, int32_t) {}
void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  const long n = ++imageCount;
  if (n == markFrom) markStartNs = nowNs();
  if (n == markTo) markEndNs = nowNs();
}

bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

long residentKb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One scanner, timings at 0; tapping gives a fresh image at every capture
// and "finger off" at the first poll.
uint32_t attachScanner(const char* id, bool tapping) {
  uint32_t handle = 0;
  if (ufsim_attach(id, &handle) != UFSIM_OK) abort();
  ufsim_set_timing(handle, 0, 0);
  if (tapping) ufsim_set_tapping(handle, 0, 0);
  return handle;
}

// An initialized manager whose first pass has listed `scanners` sensors.
KvCaptureSuprema* startManager(int scanners) {
  plugged = 0;
  auto* manager = new KvCaptureSuprema;
  if (manager->initialize(onHostEvent) != 0) abort();
  if (!waitUntil([&] { return plugged >= scanners; }, std::chrono::seconds(10)))
    abort();
  return manager;
}

// The plug-in's SDK call sequence for one image, made directly.
void directImage(uint32_t h) {
  if (UFS_CaptureSingleImage(h) != 0) return;
  int width = 0, height = 0, resolution = 0;
  UFS_GetCaptureImageBufferInfo(h, &width, &height, &resolution);
  unsigned char* pixels =
      new unsigned char[static_cast<size_t>(width) * height];
  UFS_GetCaptureImageBuffer(h, pixels);
  benchmark::DoNotOptimize(pixels);
  int on = 1;
  while (UFS_IsFingerOn(h, &on) == 0 && on) on = 1;
  delete[] pixels;
  UFS_ClearCaptureImageBuffer(h);
}

// Images per second through the plug-in against the direct loop, in the
// same iteration; the counter `ratio` is plug-in / direct (target >= 0.95).
// range(0): images a run; range(1): image side, 0 for the default 320x480
// (1: the per-image cost that larger images hide).
void BM_ThroughputVsDirect(benchmark::State& state) {
  const long n = state.range(0);
  ufsim_reset();
  const uint32_t h = attachScanner("BENCH1", true);
  if (state.range(1) > 0) {
    const int side = int(state.range(1));
    ufsim_set_image_size(h, side, side);
    ufsim_set_tapping(h, 0, 0);  // tapping images at the new size
  }
  KvCaptureSuprema* manager = startManager(1);
  std::vector<double> ratios, direct, plugin;
  for (auto _ : state) {
    // Direct: the same calls in a plain loop on this thread.
    UFS_Init();
    int param = 0;
    UFS_SetParameter(h, UFSIM_PARAM_CAPTURE_TIMEOUT, &param);
    for (int i = 0; i < 20; ++i) directImage(h);
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) directImage(h);
    const double directS =
        std::chrono::duration<double>(Clock::now() - t0).count();
    UFS_Uninit();

    // Through the plug-in: timed between two images on the capture thread.
    imageCount = 0;
    markStartNs = 0;
    markEndNs = 0;
    markFrom = 20;
    markTo = 20 + n;
    if (manager->startCapture(kSensor, onFinger, onImage, 0) != 0) abort();
    if (!waitUntil([] { return markEndNs.load() != 0; },
                   std::chrono::seconds(60)))
      abort();
    manager->stopCapture(kSensor);
    const double pluginS = (markEndNs - markStartNs) / 1e9;
    direct.push_back(n / directS);
    plugin.push_back(n / pluginS);
    ratios.push_back(directS / pluginS);
    state.SetIterationTime(directS + pluginS);
  }
  state.counters["direct_ips"] = percentile(direct, 0.5);
  state.counters["plugin_ips"] = percentile(plugin, 0.5);
  state.counters["ratio"] = percentile(ratios, 0.5);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_ThroughputVsDirect)
    ->ArgNames({"images", "side"})
    ->Args({5000, 0})
    ->Args({20000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// stopCapture while the capture thread waits in UFS_CaptureSingleImage
// (no finger): p50, p90 and max in microseconds (target p90 < 1000).
void BM_StopWhileWaiting(benchmark::State& state) {
  ufsim_reset();
  const uint32_t h = attachScanner("BENCH1", false);
  KvCaptureSuprema* manager = startManager(1);
  std::vector<double> us;
  for (auto _ : state) {
    if (manager->startCapture(kSensor, onFinger, onImage, 0) != 0) abort();
    if (!waitUntil([h] { return ufsim_waiting(h) == 1; },
                   std::chrono::seconds(10)))
      abort();
    const auto t0 = Clock::now();
    manager->stopCapture(kSensor);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    us.push_back(s * 1e6);
    state.SetIterationTime(s);
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  state.counters["max_us"] = percentile(us, 1.0);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_StopWhileWaiting)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The floor of a finalize: `threads` threads in timed waits on a condition
// variable (as the monitor and the capture threads wait), woken by one
// broadcast and joined. Seconds from the broadcast to the last join.
double wakeAndJoinFloor(int threads) {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> waiting{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      while (!stop) wake.wait_for(lock, std::chrono::milliseconds(100));
    });
  waitUntil([&] { return waiting == threads; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // all asleep
  const auto t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (std::thread& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct BenchSensor {
  uint32_t handle;
  std::string name;
};
std::vector<BenchSensor> benchSensors(int scanners) {
  std::vector<BenchSensor> sensors;
  char id[16];
  for (int i = 0; i < scanners; ++i) {
    snprintf(id, sizeof id, "BENCH%d", i + 1);
    const uint32_t handle = attachScanner(id, false);
    sensors.push_back({handle, std::string("Supr") + (id + strlen(id) - 6)});
  }
  return sensors;
}

// finalize with 1 or 16 scanners, every sensor capturing (each capture
// thread waiting in UFS_CaptureSingleImage for a finger), made right after
// the monitor's first pass (moment 0: as soon as every capture thread
// waits, a few ms into the first 100 ms step of the monitor's wait) or at a
// random point of its wait (moment 1, 20 to 420 ms in). Counters: p50 and p99
// in ms, and the floor: as many threads as the plug-in has (the monitor and one
// per sensor), woken from condition-variable waits and joined, measured in the
// same iterations; ratio = finalize p99 / floor p99 (goal: p99 <= 2 ms).
void BM_FinalizeVsWakeJoinFloor(benchmark::State& state) {
  const int scanners = static_cast<int>(state.range(0));
  const bool randomMoment = state.range(1) != 0;
  ufsim_reset();
  const std::vector<BenchSensor> sensors = benchSensors(scanners);
  std::vector<double> ms, floorMs;
  unsigned seed = 7;
  for (auto _ : state) {
    KvCaptureSuprema* manager = startManager(scanners);
    for (const BenchSensor& sensor : sensors)
      manager->startCapture(sensor.name.c_str(), onFinger, onImage, 0);
    for (const BenchSensor& sensor : sensors)
      waitUntil([&] { return ufsim_waiting(sensor.handle) == 1; },
                std::chrono::seconds(10));
    if (randomMoment) {
      seed = seed * 1103515245u + 12345u;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(20 + (seed >> 16) % 400));
    }
    const auto t0 = Clock::now();
    manager->finalize();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1e3);
    state.SetIterationTime(s);
    delete manager;
    floorMs.push_back(wakeAndJoinFloor(scanners + 1) * 1e3);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["floor_p50_ms"] = percentile(floorMs, 0.5);
  state.counters["floor_p99_ms"] = percentile(floorMs, 0.99);
  state.counters["ratio"] = percentile(ms, 0.99) / percentile(floorMs, 0.99);
  ufsim_reset();
}
BENCHMARK(BM_FinalizeVsWakeJoinFloor)
    ->ArgNames({"scanners", "random"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalizeVsWakeJoinFloor)
    ->ArgNames({"scanners", "random"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// From initialize's call to the first EVENT_SENSOR_PLUGGED (one scanner),
// against its floor: starting a thread and hearing from it, measured in the
// same iterations. Counters in ms.
std::atomic<int64_t> firstPluggedNs{0};
void onFirstPlugged(const char*, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED && firstPluggedNs == 0)
    firstPluggedNs = nowNs();
}
void BM_InitializeToFirstPlugged(benchmark::State& state) {
  ufsim_reset();
  attachScanner("BENCH1", false);
  std::vector<double> ms, floorMs;
  for (auto _ : state) {
    auto* manager = new KvCaptureSuprema;
    firstPluggedNs = 0;
    const int64_t t0 = nowNs();
    if (manager->initialize(onFirstPlugged) != 0) abort();
    if (!waitUntil([] { return firstPluggedNs.load() != 0; },
                   std::chrono::seconds(10)))
      abort();
    ms.push_back((firstPluggedNs - t0) / 1e6);
    state.SetIterationTime((firstPluggedNs - t0) / 1e9);
    manager->finalize();
    delete manager;
    std::atomic<int64_t> startedNs{0};
    const int64_t t1 = nowNs();
    std::thread([&] { startedNs = nowNs(); }).join();
    floorMs.push_back((startedNs - t1) / 1e6);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["floor_p50_ms"] = percentile(floorMs, 0.5);
  state.counters["floor_p99_ms"] = percentile(floorMs, 0.99);
  ufsim_reset();
}
BENCHMARK(BM_InitializeToFirstPlugged)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Heap allocations on the capture thread per image (expected 1: the pixel
// buffer) and resident memory over 100,000 images.
void BM_AllocationsAndResidentMemory(benchmark::State& state) {
  const long n = state.range(0);
  ufsim_reset();
  attachScanner("BENCH1", true);
  KvCaptureSuprema* manager = startManager(1);
  double perImage = 0;
  long rssAt1k = 0, rssEnd = 0;
  for (auto _ : state) {
    imageCount = 0;
    markFrom = -1;
    markTo = -1;
    manager->startCapture(kSensor, onFinger, onImage, 0);
    if (!waitUntil([] { return imageCount >= 1000; }, std::chrono::seconds(60)))
      abort();
    rssAt1k = residentKb();
    const long allocs0 = captureAllocations;
    const long images0 = imageCount;
    if (!waitUntil([n] { return imageCount >= n; }, std::chrono::seconds(600)))
      abort();
    const long allocs1 = captureAllocations;
    const long images1 = imageCount;
    rssEnd = residentKb();
    manager->stopCapture(kSensor);
    perImage = static_cast<double>(allocs1 - allocs0) / (images1 - images0);
  }
  state.counters["allocs_per_image"] = perImage;
  state.counters["rss_kb_at_1k"] = static_cast<double>(rssAt1k);
  state.counters["rss_kb_at_end"] = static_cast<double>(rssEnd);
  state.counters["rss_growth_kb"] = static_cast<double>(rssEnd - rssAt1k);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_AllocationsAndResidentMemory)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The monitor's first pass with 16 scanners attached (16 sensors created
// and reported): from UFS_GetScannerNumber to the last SDK call of the pass,
// from the simulator's call log.
void BM_MonitorPass16(benchmark::State& state) {
  ufsim_reset();
  char id[16];
  for (int i = 0; i < 16; ++i) {
    snprintf(id, sizeof id, "BENCH%02d", i);
    attachScanner(id, false);
  }
  std::vector<double> us;
  std::vector<ufsim_call> log(UFSIM_CALL_LOG_CAPACITY);
  for (auto _ : state) {
    const int before = ufsim_call_log(nullptr, 0);
    KvCaptureSuprema* manager = startManager(16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pass ends
    const int held = ufsim_call_log(log.data(), static_cast<int>(log.size()));
    uint64_t first = 0, last = 0;
    for (int i = before; i < held; ++i) {
      const ufsim_call& c = log[i];
      if (c.entry == UFSIM_GET_SCANNER_NUMBER && !first) first = c.time_ns;
      if (first && (c.entry == UFSIM_GET_SCANNER_HANDLE ||
                    c.entry == UFSIM_GET_SCANNER_ID))
        last = c.time_ns;
    }
    manager->finalize();
    delete manager;
    const double s = (last - first) / 1e9;
    us.push_back(s * 1e6);
    state.SetIterationTime(s);
    ufsim_reset();
    for (int i = 0; i < 16; ++i) {
      snprintf(id, sizeof id, "BENCH%02d", i);
      attachScanner(id, false);
    }
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["max_us"] = percentile(us, 1.0);
  ufsim_reset();
}
BENCHMARK(BM_MonitorPass16)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// --- failing captures ---

std::atomic<int> unplugged{0};
void onHostEventCountingUnplugs(const char* sensor, int32_t event) {
  if (event == EVENT_SENSOR_UNPLUGGED) ++unplugged;
  onHostEvent(sensor, event);
}

// User and system CPU time of the whole process so far, in seconds.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}

// Polls coarsely, so that the waiting costs next to no CPU itself.
bool sleepUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// N scanners capturing, all pulled out at once right after the monitor's
// first pass: their captures fail until the next pass (about 5 s later)
// finds them gone. The counter is the process's CPU over that time, per
// pulled scanner, in percent of a core (target <= 5).
void BM_CpuPerPulledScanner(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> percents;
  for (auto _ : state) {
    ufsim_reset();
    std::vector<uint32_t> handles;
    std::vector<std::string> names;
    char id[16];
    for (int i = 0; i < n; ++i) {
      snprintf(id, sizeof id, "PULL%02d", i);
      handles.push_back(attachScanner(id, false));
      names.push_back(std::string("Supr") + id);
    }
    unplugged = 0;
    plugged = 0;
    auto* manager = new KvCaptureSuprema;
    if (manager->initialize(onHostEventCountingUnplugs) != 0) abort();
    if (!waitUntil([&] { return plugged >= n; }, std::chrono::seconds(10)))
      abort();
    for (const std::string& name : names)
      if (manager->startCapture(name.c_str(), onFinger, onImage, 0) != 0)
        abort();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    for (uint32_t h : handles) ufsim_detach(h);
    if (!sleepUntil([&] { return unplugged >= n; }, std::chrono::seconds(15)))
      abort();
    const double wall =
        std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;
    percents.push_back(100.0 * cpu / wall / n);
    state.SetIterationTime(wall);
    manager->finalize();
    delete manager;
  }
  state.counters["cpu_pct_per_scanner"] = percentile(percents, 0.5);
  ufsim_reset();
}
BENCHMARK(BM_CpuPerPulledScanner)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A listed scanner whose every capture fails (a USB fault that lasts): the
// process's CPU over 3 s, in percent of a core (target <= 5).
void BM_CpuWhileCaptureKeepsFailing(benchmark::State& state) {
  ufsim_reset();
  attachScanner("BENCH1", false);
  KvCaptureSuprema* manager = startManager(1);
  std::vector<double> percents;
  for (auto _ : state) {
    ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, -1);
    if (manager->startCapture(kSensor, onFinger, onImage, 0) != 0) abort();
    const long calls0 = ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall =
        std::chrono::duration<double>(Clock::now() - t0).count();
    percents.push_back(100.0 * (processCpuSeconds() - cpu0) / wall);
    state.counters["captures_per_s"] =
        (ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE) - calls0) / wall;
    state.SetIterationTime(wall);
    manager->stopCapture(kSensor);
    ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, 0, 0);
  }
  state.counters["cpu_pct"] = percentile(percents, 0.5);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_CpuWhileCaptureKeepsFailing)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// stopCapture while the capture loop backs off between failing captures
// (at its longest wait, 100 ms): p50, p90 and max in microseconds (target
// p90 < 1000).
void BM_StopDuringBackOff(benchmark::State& state) {
  ufsim_reset();
  attachScanner("BENCH1", false);
  KvCaptureSuprema* manager = startManager(1);
  ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, -1, -1);
  std::vector<double> us;
  unsigned seed = 11;
  for (auto _ : state) {
    if (manager->startCapture(kSensor, onFinger, onImage, 0) != 0) abort();
    // Past the doubling (1 + 2 + ... + 64 ms), at a random point of a wait.
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300 + (seed >> 16) % 100));
    const auto t0 = Clock::now();
    manager->stopCapture(kSensor);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    us.push_back(s * 1e6);
    state.SetIterationTime(s);
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  state.counters["max_us"] = percentile(us, 1.0);
  ufsim_fail(UFSIM_CAPTURE_SINGLE_IMAGE, 0, 0);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_StopDuringBackOff)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// --- a stop made during a long host callback ---

std::atomic<bool> inSlowCallback{false};
std::atomic<int64_t> slowReturnNs{0};
void onSlowImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
                 int32_t) {
  inSlowCallback = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  slowReturnNs = nowNs();
}

// The host stops a sensor while its image callback runs for 30 ms: from the
// callback's return to the stop's return, p50, p90 and max in microseconds
// (target: about a millisecond). The end of the capture loop wakes the
// stopper; it does not wait for its next abort retry.
void BM_StopAfterLongCallback(benchmark::State& state) {
  ufsim_reset();
  attachScanner("BENCH1", true);
  KvCaptureSuprema* manager = startManager(1);
  std::vector<double> us;
  for (auto _ : state) {
    inSlowCallback = false;
    slowReturnNs = 0;
    if (manager->startCapture(kSensor, onFinger, onSlowImage, 0) != 0) abort();
    if (!waitUntil([] { return inSlowCallback.load(); },
                   std::chrono::seconds(10)))
      abort();
    manager->stopCapture(kSensor);
    const int64_t end = nowNs();
    const double s = (end - slowReturnNs) / 1e9;
    us.push_back(s * 1e6);
    state.SetIterationTime(s);
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  state.counters["max_us"] = percentile(us, 1.0);
  manager->finalize();
  delete manager;
  ufsim_reset();
}
BENCHMARK(BM_StopAfterLongCallback)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
