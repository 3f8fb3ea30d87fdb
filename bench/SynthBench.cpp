// SPDX-License-Identifier: Apache-2.0
// SynthBench: time to draw a master print, and to render one impression from
// a cached master, at 500 dpi into 320x400 and 320x480 windows (and 1000
// dpi, 640x800), normal and hard placements.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "synth/Synth.h"

namespace {

void BM_MasterPrint(benchmark::State& state) {
  uint64_t seed = 1;
  const auto fingerClass = static_cast<synth::FingerClass>(state.range(0));
  for (auto _ : state) {
    auto m = synth::makeMasterPrint(synth::FingerSpec{seed++, fingerClass});
    benchmark::DoNotOptimize(m->ridges.data());
  }
  state.SetLabel(synth::className(fingerClass));
}
BENCHMARK(BM_MasterPrint)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Args: dpi, window width and height at that dpi.
void BM_ImpressionFromCachedMaster(benchmark::State& state) {
  const int dpi = static_cast<int>(state.range(0));
  const int w = static_cast<int>(state.range(1)),
            h = static_cast<int>(state.range(2));
  const synth::FingerSpec finger{7, std::nullopt};
  std::vector<unsigned char> px(static_cast<size_t>(w) * h);
  synth::renderFingerImpression(finger, 0, w, h, dpi,
                                px.data());  // draws the master
  int impression = 0;
  for (auto _ : state) {
    synth::renderFingerImpression(finger, impression++, w, h, dpi, px.data());
    benchmark::DoNotOptimize(px.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " at " +
                 std::to_string(dpi) + " dpi");
}
BENCHMARK(BM_ImpressionFromCachedMaster)
    ->Args({500, 320, 400})
    ->Args({500, 320, 480})
    ->Args({1000, 640, 800})
    ->Unit(benchmark::kMillisecond);

// The same with careless placements (smears read the ridges seven times).
void BM_HardImpression(benchmark::State& state) {
  const synth::FingerSpec finger{7, std::nullopt};
  synth::ImpressionStyle hard;
  hard.hard = true;
  std::vector<unsigned char> px(320 * 480);
  synth::renderFingerImpression(finger, 0, 320, 480, 500, px.data(), hard);
  int impression = 0;
  for (auto _ : state) {
    synth::renderFingerImpression(finger, impression++, 320, 480, 500,
                                  px.data(), hard);
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_HardImpression)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
