// SPDX-License-Identifier: Apache-2.0
// Random: the generator's own deterministic random numbers and smooth noise.
// Everything here is a pure function of its seed, on every platform and
// compiler, so a finger's seed always yields the same print. Not thread-safe
// per object; make one object per thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace synth {

// Mixes a 64-bit value into a well-spread one (splitmix64's finaliser).
inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Derives an independent stream seed for one purpose of one seed.
inline uint64_t deriveSeed(uint64_t seed, uint64_t purpose) {
  return mix64(seed ^ mix64(purpose + 0x632BE59BD9B4E019ULL));
}

// xoshiro256** with uniform and normal draws of its own, so results do not
// depend on the standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& s : state_) {
      seed = mix64(seed);
      s = seed;
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Standard normal (Box-Muller; one value per call).
  double normal() {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  double normal(double mean, double sd) { return mean + sd * normal(); }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

// Value noise: random values on a square grid of the given spacing, blended
// with a smooth (C1) interpolation, in [-1, 1]. Covers [0, width) x [0, height)
// in the caller's units; points outside are clamped to the edge cells.
class SmoothNoise {
 public:
  SmoothNoise() = default;
  SmoothNoise(uint64_t seed, double width, double height, double spacing)
      : spacing_(spacing),
        cols_(static_cast<int>(std::ceil(width / spacing)) + 2),
        rows_(static_cast<int>(std::ceil(height / spacing)) + 2),
        values_(static_cast<size_t>(cols_) * rows_) {
    Rng rng(seed);
    for (auto& v : values_) v = static_cast<float>(rng.uniform(-1.0, 1.0));
  }
  float at(double x, double y) const {
    if (values_.empty()) return 0.0f;
    double gx = x / spacing_, gy = y / spacing_;
    gx = gx < 0 ? 0 : (gx > cols_ - 1.001 ? cols_ - 1.001 : gx);
    gy = gy < 0 ? 0 : (gy > rows_ - 1.001 ? rows_ - 1.001 : gy);
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    const double fx = smooth(gx - ix), fy = smooth(gy - iy);
    const float* r0 = &values_[static_cast<size_t>(iy) * cols_ + ix];
    const float* r1 = r0 + cols_;
    const double top = r0[0] + (r0[1] - r0[0]) * fx;
    const double bottom = r1[0] + (r1[1] - r1[0]) * fx;
    return static_cast<float>(top + (bottom - top) * fy);
  }

 private:
  static double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
  double spacing_ = 1.0;
  int cols_ = 0, rows_ = 0;
  std::vector<float> values_;
};

}  // namespace synth
