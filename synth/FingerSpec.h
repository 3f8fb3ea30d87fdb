// SPDX-License-Identifier: Apache-2.0
// FingerSpec: names one synthetic finger, by seed and optionally by class.
// A spec without a class gets one drawn from the seed in the proportions of
// real fingers; the same spec always yields the same master print.
#pragma once

#include <cstdint>
#include <optional>

namespace synth {

enum class FingerClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl };

struct FingerSpec {
  uint64_t seed = 0;
  std::optional<FingerClass> fingerClass;  // Unset: drawn from the seed.
};

inline bool operator==(const FingerSpec& a, const FingerSpec& b) {
  return a.seed == b.seed && a.fingerClass == b.fingerClass;
}

// The class a spec without one gets: about 3.7% arch, 2.9% tented arch,
// 33.8% left loop, 31.7% right loop, 27.9% whorl over many seeds.
FingerClass classForSeed(uint64_t seed);
FingerClass resolvedClass(const FingerSpec& spec);

// Lower-case names "arch", "tented-arch", "left-loop", "right-loop", "whorl".
const char* className(FingerClass c);
// Parses those names (also "tented_arch", "tentedarch", "left_loop", ...,
// case-insensitive); nullopt for anything else or null.
std::optional<FingerClass> parseClass(const char* name);

}  // namespace synth
