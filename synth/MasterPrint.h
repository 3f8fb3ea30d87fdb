// SPDX-License-Identifier: Apache-2.0
// MasterPrint: the whole fingertip pattern of one synthetic finger, drawn
// once at 500 dpi and then read by every impression of that finger.
// makeMasterPrint is a pure function of its spec (deterministic, no shared
// state) and may run on several threads at once; a finished MasterPrint is
// never changed, so any number of threads may read it.
#pragma once

#include <memory>
#include <vector>

#include "synth/FingerSpec.h"

namespace synth {

struct SingularPoint {
  double x = 0, y = 0;  // Master pixels.
  bool core = true;     // false: a delta.
};

struct MasterPrint {
  static constexpr int kDpi = 500;

  int width = 0, height = 0;  // Master pixels; row-major planes below.
  FingerSpec spec;
  FingerClass fingerClass = FingerClass::Arch;
  std::vector<SingularPoint> singularPoints;

  // Fingertip outline: centre, half width, and half heights above and below
  // the centre (the lower half is squarer, as a finger's pad is, and runs on
  // towards the finger's first crease).
  double centerX = 0, centerY = 0;
  double halfWidth = 0, halfHeightTop = 0, halfHeightBottom = 0;

  std::vector<float> orientation;  // Ridge direction, radians in [0, pi).
  std::vector<float> period;       // Ridge period in pixels.
  std::vector<float> ridges;       // -1 valley .. +1 ridge centre.
  std::vector<float> mask;         // 1 inside the outline, 0 outside.
  // Skin marks an impression may show: sweat pores on the ridges, creases and
  // scars, each 0 (none) .. 1 (the ridge is gone there).
  std::vector<float> pores, creases, scars;
  // Incipient ridges in the valleys: 0 (none) .. 1 (as dark as a ridge).
  std::vector<float> incipient;

  // Outline distance measure: < 1 inside, 1 on the outline, > 1 outside, for a
  // point in master pixels relative to nothing (absolute coordinates).
  double outlineRadius(double x, double y) const;
  float at(const std::vector<float>& plane, int x, int y) const {
    return plane[static_cast<size_t>(y) * width + x];
  }
};

// Draws the master print of `spec`: class, singular points, orientation and
// frequency maps, outline, and ridges grown by iterated Gabor filtering.
// Takes about a hundred milliseconds; callers cache the result (MasterCache).
std::unique_ptr<MasterPrint> makeMasterPrint(const FingerSpec& spec);

}  // namespace synth
