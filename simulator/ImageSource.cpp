// ImageSource: placeholder finger images: a light background, an elliptical
// contact area, and dark ridges of about 9 px period at 500 dpi around a core
// point, bent by a low-frequency warp. All shape values come from the seed.
#include "simulator/ImageSource.h"

#include <cmath>
#include <vector>

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [lo, hi).
double uniform(uint64_t& state, double lo, double hi) {
  return lo + (hi - lo) * (double(splitmix64(state) >> 11) * 0x1.0p-53);
}

constexpr double kPi = 3.14159265358979323846;

}  // namespace

uint64_t fingerSeedFor(const char* scannerId, int finger) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the ID
  for (const char* p = scannerId; p && *p; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
  }
  uint64_t state = h ^ (static_cast<uint64_t>(static_cast<uint32_t>(finger)) << 32);
  return splitmix64(state);
}

bool renderFingerImpression(uint64_t fingerSeed, int impression, int width,
                            int height, int dpi, unsigned char* out) {
  if (!out || width <= 0 || height <= 0 || dpi <= 0) return false;

  // The finger: ridge period, core position, warp and contact shape.
  uint64_t f = fingerSeed;
  const double period = 9.0 * dpi / 500.0;
  const double coreX = uniform(f, 0.40, 0.60) * width;
  const double coreY = uniform(f, 0.35, 0.55) * height;
  const double stretch = uniform(f, 0.6, 1.6);  // loop elongation
  // The warp bends ridges without changing their local period much: its
  // slope stays below 0.25 of the core distance's slope of 1.
  const double freqA = uniform(f, 1.0, 2.5) * 2 * kPi / width;
  const double freqB = uniform(f, 1.0, 2.5) * 2 * kPi / height;
  const double warpA = uniform(f, 0.10, 0.25) / freqA;
  const double warpB = uniform(f, 0.10, 0.25) / freqB;
  const double phaseA = uniform(f, 0, 2 * kPi);
  const double phaseB = uniform(f, 0, 2 * kPi);
  // Whole ridge periods per turn, so the spiral closes without a seam.
  const double swirl =
      double(int(splitmix64(f) % 5) - 2) * period / (2 * kPi);
  const double axisX = uniform(f, 0.34, 0.42) * width;
  const double axisY = uniform(f, 0.38, 0.45) * height;

  // The impression: where and how firmly the finger was pressed.
  uint64_t i = fingerSeed ^ (0xD1B54A32D192ED03ull * (uint64_t(impression) + 1));
  splitmix64(i);
  const double shiftX = uniform(i, -0.03, 0.03) * width;
  const double shiftY = uniform(i, -0.03, 0.03) * height;
  const double pressure = uniform(i, 0.90, 1.05);
  const double depth = uniform(i, 150, 185);
  const uint64_t noiseSeed = splitmix64(i);

  const double cx = width / 2.0 + shiftX, cy = height / 2.0 + shiftY;
  const double ax = axisX * pressure, ay = axisY * pressure;

  std::vector<double> warpCol(width), warpRow(height);
  for (int x = 0; x < width; ++x) warpCol[x] = warpA * std::sin(x * freqA + phaseA);
  for (int y = 0; y < height; ++y) warpRow[y] = warpB * std::sin(y * freqB + phaseB);

  const double k = 2 * kPi / period;
  for (int y = 0; y < height; ++y) {
    const double fy = y - shiftY;  // finger coordinates: the pattern moves with it
    const double ey = (y - cy) / ay;
    unsigned char* row = out + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      uint32_t n = uint32_t(noiseSeed) ^ (uint32_t(x) * 0x9E3779B1u) ^
                   (uint32_t(y) * 0x85EBCA77u);
      n ^= n >> 15;
      n *= 0x2C1B3C6Du;
      n ^= n >> 12;
      const int noise = int(n & 7) - 4;

      const double ex = (x - cx) / ax;
      const double r2 = ex * ex + ey * ey;
      if (r2 >= 1.0) {
        row[x] = static_cast<unsigned char>(238 + noise);
        continue;
      }
      const double fx = x - shiftX;
      const double dx = fx - coreX, dy = (fy - coreY) / stretch;
      const double dist = std::sqrt(dx * dx + dy * dy);
      const double angle = std::atan2(dy, dx);
      const double phase = dist + warpCol[x] + warpRow[y] + swirl * angle;
      const double ridge = 0.5 + 0.5 * std::cos(k * phase);  // 1 on a ridge
      // Contact fades towards the rim of the ellipse.
      const double contact = r2 < 0.75 ? 1.0 : (1.0 - r2) / 0.25;
      int v = int(238 - depth * contact * ridge) + noise;
      row[x] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return true;
}
