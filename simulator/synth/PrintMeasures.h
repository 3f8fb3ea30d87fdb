// SPDX-License-Identifier: Apache-2.0
// PrintMeasures: a few image statistics that tell a plausible fingerprint
// capture from a too-clean synthetic one, computed the same way on any 8-bit
// grey image with dark ridges on a light background at about 500 dpi.
//
// The foreground is the set of 8x8 blocks whose grey spread is a fair part of
// the image's; every other measure is taken over the foreground only.
#pragma once

#include <utility>
#include <vector>

namespace synth {

struct PrintMeasures {
  double foreground = 0;     // Share of the image in the foreground.
  double borderContact = 0;  // Share of the image's edge blocks in it.
  // Share of foreground pixels between p10 + s/4 and p90 - s/4, where
  // s = p90 - p10 of the foreground's grey levels.
  double midTones = 0;
  double coherence = 0;          // Mean gradient coherence of 16 px blocks.
  double contrastSpread = 0;     // Coefficient of variation of 16 px block
                                 // grey spreads (p90 - p10 within each block).
  double period = 0;             // Mean ridge period, pixels.
  double periodSpread = 0;       // Its standard deviation over 16 px blocks.
  int minutiae = 0;              // Ridge endings and forks found.
  double minutiaeOnOutline = 0;  // Their share within 12 px of the outline
                                 // (the foreground's edge inside the image).
};

// Measures width*height bytes. An image with no foreground gives all zeros.
PrintMeasures measurePrint(const unsigned char* pixels, int width, int height);

// The share of `points` (pixel x, y; another detector's minutiae, say) that
// lie within 12 px of the print's outline, with measurePrint's foreground;
// points off the image or the foreground do not count. 0 for none.
double shareNearOutline(const unsigned char* pixels, int width, int height,
                        const std::vector<std::pair<int, int>>& points);

}  // namespace synth
