// SPDX-License-Identifier: Apache-2.0
// FingerSpec: seeds, class proportions and class names.
#include "synth/FingerSpec.h"

#include <cctype>
#include <string>

#include "synth/Random.h"

namespace synth {

// Turns a seed into a finger class, and a class into text and back. classForSeed places one
// uniform draw, scaled to percent, among rising bounds; resolvedClass uses it only when the spec
// names no class. parseClass reads back each name className gives the five classes.
FingerClass classForSeed(uint64_t seed) {
  Rng rng(deriveSeed(seed, 1));
  const double u = rng.uniform() * 100.0;
  if (u < 3.7) return FingerClass::Arch;
  // The bounds are running totals, so their order matters: this share is 6.6 - 3.7 = 2.9, and a
  // draw of 5.0 lands here.
  if (u < 6.6) return FingerClass::TentedArch;
  if (u < 40.4) return FingerClass::LeftLoop;
  if (u < 72.1) return FingerClass::RightLoop;
  return FingerClass::Whorl;
}

FingerClass resolvedClass(const FingerSpec& spec) {
  return spec.fingerClass ? *spec.fingerClass : classForSeed(spec.seed);
}

const char* className(FingerClass c) {
  switch (c) {
    case FingerClass::Arch:
      return "arch";
    case FingerClass::TentedArch:
      return "tented-arch";
    case FingerClass::LeftLoop:
      return "left-loop";
    case FingerClass::RightLoop:
      return "right-loop";
    case FingerClass::Whorl:
      return "whorl";
  }
  return "?";
}

std::optional<FingerClass> parseClass(const char* name) {
  if (!name) return std::nullopt;
  std::string key;
  for (const char* p = name; *p; ++p) {
    const char c =
        static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Separators are dropped wherever they stand, so "Tented_Arch" becomes "tentedarch"; an empty
    // name matches nothing below.
    if (c != '-' && c != '_' && c != ' ') key += c;
  }
  if (key == "arch") return FingerClass::Arch;
  if (key == "tentedarch") return FingerClass::TentedArch;
  if (key == "leftloop") return FingerClass::LeftLoop;
  if (key == "rightloop") return FingerClass::RightLoop;
  if (key == "whorl") return FingerClass::Whorl;
  return std::nullopt;
}

}  // namespace synth
