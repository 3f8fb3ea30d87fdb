// SPDX-License-Identifier: Apache-2.0
// ImageSource: finger images from the synthetic-fingerprint generator in
// synth (masters cached per seed and class, one impression per
// placement).
#include "simulator/ImageSource.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "synth/Synth.h"

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t fingerSeedFor(const char* scannerId, int finger) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the ID
  for (const char* p = scannerId; p && *p; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
  }
  uint64_t state =
      h ^ (static_cast<uint64_t>(static_cast<uint32_t>(finger)) << 32);
  return splitmix64(state);
}

namespace {

constexpr synth::FingerClass kClasses[] = {
    synth::FingerClass::Arch, synth::FingerClass::TentedArch,
    synth::FingerClass::LeftLoop, synth::FingerClass::RightLoop,
    synth::FingerClass::Whorl};
constexpr int kClassCount = int(sizeof kClasses / sizeof kClasses[0]);

}  // namespace

bool renderFingerImpression(const Finger& finger, int impression, int width,
                            int height, int dpi, unsigned char* out) {
  if (finger.fingerClass < kClassFromSeed || finger.fingerClass >= kClassCount)
    return false;
  synth::FingerSpec spec{finger.seed, std::nullopt};
  if (finger.fingerClass != kClassFromSeed)
    spec.fingerClass = kClasses[finger.fingerClass];
  // The generator keeps each finger's master print; a new impression only
  // renders it with that impression's placement, pressure and noise.
  synth::ImpressionStyle style;
  style.hard = finger.hard;
  if (!synth::renderFingerImpression(spec, impression, width, height, dpi, out,
                                     style))
    return false;
  // UFSIM_RENDER_COST=N: the work of N images, each with a master of its
  // own, for trying timelines against a slower generator. The extra work
  // changes no pixel.
  static const int cost = [] {
    const char* v = std::getenv("UFSIM_RENDER_COST");
    const int n = v ? std::atoi(v) : 1;
    return std::min(std::max(n, 1), 100);
  }();
  if (cost > 1) {
    std::vector<unsigned char> scratch(size_t(width) * size_t(height));
    for (int k = 1; k < cost; ++k) {
      const auto master = synth::makeMasterPrint(spec);
      if (!master) break;
      synth::renderFingerImpression(spec, impression, width, height, dpi,
                                    scratch.data(), style);
    }
  }
  return true;
}

bool parseFingerClass(const char* name, int& fingerClass) {
  if (!name || !*name) {
    fingerClass = kClassFromSeed;
    return true;
  }
  const std::optional<synth::FingerClass> c = synth::parseClass(name);
  if (!c) return false;
  for (int k = 0; k < kClassCount; ++k) {
    if (kClasses[k] == *c) {
      fingerClass = k;
      return true;
    }
  }
  return false;
}

const char* fingerClassNames() {
  return "arch, tented-arch, left-loop, right-loop, whorl";
}
