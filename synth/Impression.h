// SPDX-License-Identifier: Apache-2.0
// Impression: one placement of a finger on a scanner, drawn from its master
// print at the scanner's resolution and image size.
// Pure functions: the same master, parameters and size give the same bytes;
// they only read the master, so any number of threads may render at once.
#pragma once

#include <cstdint>

#include "synth/MasterPrint.h"

namespace synth {

constexpr int kMaxSide = 8192, kMinDpi = 50, kMaxDpi = 5000;

enum class SkinCondition { Dry, Normal, Wet };

// How one placement differs from the master. impressionParams derives all of
// it from the finger's seed and the impression number.
struct ImpressionParams {
  double shiftXMm = 0,
         shiftYMm = 0;     // Fingertip centre from the window centre.
  double rotationDeg = 0;  // Turn of the finger.
  double pressure = 0.6;   // 0 light .. 1 hard: contact area, ridge width,
                           // contrast.
  SkinCondition skin = SkinCondition::Normal;
  double dragXMm = 0, dragYMm = 0;  // Skin pulled outside the contact centre.
  double distortionMm = 0.3;        // Uneven part of the skin distortion.
  double smearMm = 0;               // Finger slid while captured: length,
  double smearAngle = 0;            // and direction in radians.
  double sideLift = 0;  // Share of the finger's half width that does not
                        // touch the glass, on its left (< 0) or right (> 0).
  double tipContactMm = 0;  // > 0: only the tip touches, down to this far
                            // below the pad centre.
  bool pores = true, creases = true, scars = true;  // Skin marks shown.
  uint64_t noiseSeed = 0;  // Contact edge, contrast, ridge breaks, noise.
};

// How impressions are drawn beyond what the finger and impression number
// decide. Normal placements spread as a careful user's do (a few millimetres,
// about ten degrees, the skin dragged up to 0.6 mm, within 60 degrees of
// the finger's own direction), and 6 % touch only in part: 3 % lie
// 1.8-2.8 mm off the window's centre sideways, 3 % touch with the tip only
// (6.5-8.5 mm of the pad below its centre, the pad centre 0-2.5 mm above
// the window's centre, the window's bottom bare).
// Hard ones spread as careless use does: partly off the window,
// turned up to 45 degrees, strongly distorted, smeared, pressed too lightly
// or too hard.
struct ImpressionStyle {
  bool hard = false;
  bool pores = true, creases = true, scars = true;  // Skin marks shown.
};

// The placement of impression `impression` of the finger with `fingerSeed`.
ImpressionParams impressionParams(uint64_t fingerSeed, int impression,
                                  const ImpressionStyle& style = {});

// Fills width*height bytes (row-major, one byte a pixel, dark ridges on a
// light background). Returns false, writing nothing, unless out is non-null,
// width and height are 1..kMaxSide and dpi is kMinDpi..kMaxDpi.
bool renderImpression(const MasterPrint& master, const ImpressionParams& params,
                      int width, int height, int dpi, unsigned char* out);

}  // namespace synth
