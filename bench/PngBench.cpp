// SPDX-License-Identifier: Apache-2.0
// PngBench: PNG encoding of synthetic fingerprints, the settings of earlier
// versions (zlib's default level, adaptive filters: PngCompression::Small)
// against today's (Sub filter, runs only: Fast), one core, in the same run;
// and images written per second by the encoder pool with 1 to 4 threads
// (encode side by side, files written in order, as kvcapture does).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "png/EncoderPool.h"
#include "png/PngFile.h"
#include "synth/Synth.h"

namespace {

struct Image {
  int width, height;
  std::vector<unsigned char> pixels;
};

// Eight impressions of one finger at 500 dpi.
const std::vector<Image>& images(int width, int height) {
  static std::vector<Image> small, large;
  std::vector<Image>& set = width == 320 ? small : large;
  if (set.empty()) {
    const synth::FingerSpec finger{11, std::nullopt};
    for (int k = 0; k < 8; ++k) {
      Image im{width, height,
               std::vector<unsigned char>(size_t(width) * height)};
      synth::renderFingerImpression(finger, k, width, height, 500,
                                    im.pixels.data());
      set.push_back(std::move(im));
    }
  }
  return set;
}

// Images encoded a second on this thread, and bytes an image, for about
// `seconds`.
void encodeFor(const std::vector<Image>& set, PngCompression c, double seconds,
               double& perSecond, double& bytes) {
  std::vector<unsigned char> out;
  std::string error;
  size_t n = 0, total = 0;
  const auto start = std::chrono::steady_clock::now();
  double s = 0;
  do {
    const Image& im = set[n % set.size()];
    encodeGreyPng("bench.png", im.width, im.height, im.pixels.data(), 500, 500,
                  out, error, c);
    total += out.size();
    ++n;
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
  } while (s < seconds);
  perSecond = double(n) / s;
  bytes = double(total) / double(n);
}

// range(0), range(1): the image size.
void BM_EncodeOneCore(benchmark::State& state) {
  const auto& set = images(int(state.range(0)), int(state.range(1)));
  double oldRate = 0, oldBytes = 0, newRate = 0, newBytes = 0;
  for (auto _ : state) {
    encodeFor(set, PngCompression::Small, 1.5, oldRate, oldBytes);
    encodeFor(set, PngCompression::Fast, 1.5, newRate, newBytes);
  }
  state.counters["old_per_s"] = oldRate;
  state.counters["new_per_s"] = newRate;
  state.counters["new_over_old"] = newRate / oldRate;
  state.counters["old_bytes"] = oldBytes;
  state.counters["new_bytes"] = newBytes;
  state.counters["bytes_new_over_old"] = newBytes / oldBytes;
  state.counters["raw_bytes"] = double(state.range(0) * state.range(1));
}
BENCHMARK(BM_EncodeOneCore)
    ->Args({320, 480})
    ->Args({1000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// 400 images of 320x480 through a pool of range(0) threads into files under
// /tmp, until the last is written.
void BM_PoolWrites(benchmark::State& state) {
  const auto& set = images(320, 480);
  char tmpl[] = "/tmp/kv-pngbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  constexpr int kImages = 400;
  double perSecond = 0;
  for (auto _ : state) {
    EncoderPool pool(unsigned(state.range(0)));
    pool.start();
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kImages; ++k) {
      auto bytes = std::make_shared<std::vector<unsigned char>>();
      const Image& im = set[size_t(k) % set.size()];
      const std::string path = dir + "/" + std::to_string(k) + ".png";
      pool.submit(
          [bytes, &im, path] {
            std::string error;
            encodeGreyPng(path, im.width, im.height, im.pixels.data(), 500, 500,
                          *bytes, error);
          },
          [bytes, path] {
            std::string error;
            writePrivateBytes(path, bytes->data(), bytes->size(), error);
          });
    }
    pool.waitIdle();
    perSecond = kImages / std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    pool.finish();
  }
  std::filesystem::remove_all(dir);
  state.counters["images_per_s"] = perSecond;
}
BENCHMARK(BM_PoolWrites)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
