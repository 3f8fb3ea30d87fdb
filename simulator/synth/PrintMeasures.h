// SPDX-License-Identifier: Apache-2.0
// PrintMeasures: a few image statistics that tell a plausible fingerprint
// capture from a too-clean synthetic one, computed the same way on any 8-bit
// grey image with dark ridges on a light background at about 500 dpi.
//
// The foreground is the set of 8x8 blocks whose grey spread is a fair part of
// the image's; every other measure is taken over the foreground only.
#pragma once

#include <cstddef>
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

// Finer measures of the skin's look, beside measurePrint's: the pixel grain,
// the spread of the ridge period, creases, patches and where the finger lies.
struct SkinMeasures {
  // The residual left after smoothing along the ridges (a 1-D Gaussian of
  // 1.5 px along each 16 px block's ridge direction): the lag-1 correlation
  // of neighbouring pixels' residuals, and its standard deviation over the
  // foreground's grey spread (p90 - p10).
  double grainCorrelation = 0;
  double grainStrength = 0;
  double periodIqr = 0;  // Interquartile range of 16 px blocks' periods.
  // Both 16 px corner blocks at the top of the image are background.
  bool topCornersBare = false;
  // Pale bands: connected areas of the 9 px local mean lighter than p10 +
  // 0.75 s, at least 40 px long and three times as long as wide, away from
  // the outline. Their count, median width (area over length), and the
  // share of their area in the lower third of the foreground.
  int creases = 0;
  double creaseWidth = 0;
  double creaseLowShare = 0;
  // The bands' median turn from the horizontal (their long axis), degrees,
  // and the share of their area in the lower half of the foreground.
  double creaseAngle = 0;
  double creaseLowHalf = 0;
  // Share of the foreground (away from the outline) where the 9 px local
  // mean changes by more than 0.35 s over 6 px: the edges of sharp patches
  // and bands, which smooth clouds of contrast never reach.
  double sharpEdges = 0;
  // Speckle as the eye sees it: the standard deviation of the image minus
  // its Gaussian blur (sigma 1 px) over the foreground, over its grey spread.
  double blurGrain = 0;
  // Near-black blobs with a sharp edge, like drops of ink: connected areas,
  // at least 30 px and at most 3000 px, where the 5 px local mean is below
  // p10 + 0.1 s, ringed 4-7 px outside by skin whose local mean is above
  // p10 + 0.45 s. Wet skin darkens gradually and does not count.
  int darkBlobs = 0;
};

SkinMeasures measureSkin(const unsigned char* pixels, int width, int height);

// Share of the n pixels of a and b that differ by more than `by` grey levels.
double changedShare(const unsigned char* a, const unsigned char* b, size_t n,
                    int by);

}  // namespace synth
