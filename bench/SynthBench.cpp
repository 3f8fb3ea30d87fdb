// SPDX-License-Identifier: Apache-2.0
// SynthBench: time to draw a master print, and to render one impression from
// a cached master, at 500 dpi into a 320x400 window (and 1000 dpi, 640x800).
#include <benchmark/benchmark.h>

#include <vector>

#include "simulator/synth/Synth.h"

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

void BM_ImpressionFromCachedMaster(benchmark::State& state) {
  const int dpi = static_cast<int>(state.range(0));
  const int w = 320 * dpi / 500, h = 400 * dpi / 500;
  const synth::FingerSpec finger{7, std::nullopt};
  std::vector<unsigned char> px(static_cast<size_t>(w) * h);
  synth::renderFingerImpression(finger, 0, w, h, dpi,
                                px.data());  // draws the master
  int impression = 0;
  for (auto _ : state) {
    synth::renderFingerImpression(finger, impression++, w, h, dpi, px.data());
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_ImpressionFromCachedMaster)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
