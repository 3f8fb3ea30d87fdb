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
  // The ridge flow's mean turn between neighbouring 16 px blocks (right
  // and below), degrees.
  double flowTurn = 0;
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
  // The median turn from the horizontal (their long axis, degrees) of the
  // bands at least 60 px long and six times as long as wide, -1 for none;
  // and the share of the bands' area in the lower half of the foreground.
  double creaseAngle = -1;
  double creaseLowHalf = 0;
  // Share of the foreground (away from the outline) where the 9 px local
  // mean changes by more than 0.35 s over 6 px: the edges of sharp patches
  // and bands, which smooth clouds of contrast never reach.
  double sharpEdges = 0;
  // Speckle as the eye sees it: the standard deviation of the image minus
  // its Gaussian blur (sigma 1 px) over the foreground, over its grey spread.
  double blurGrain = 0;
  // Near-black blobs with a sharp edge, like drops of ink: connected areas
  // of 80-1000 px, with 7 px to spare from the window's edges, where the
  // 5 px local mean is below p10 + 0.1 s, round (at least 10 px across, at
  // most three times as long as wide), on average darker than p10 - 0.05 s,
  // whose local mean 2-4 px outside is lighter than inside by more than
  // 0.62 s and 40 grey levels, and above p10 + 0.45 s on more than a third
  // of the ring 4-7 px outside. Wet skin darkens gradually and does not
  // count; nor do the real prints' dark areas.
  int darkBlobs = 0;
};

SkinMeasures measureSkin(const unsigned char* pixels, int width, int height);

// For a synthetic impression drawn with and without its creases: the median
// turn from the horizontal (degrees, 0..90) of the long axes of the creases,
// the 8-connected areas of at least 60 px where the two differ by more than
// 20 grey levels that are at least 50 px long and four times as long as
// wide (the flexion creases; the thin secondary ones are mostly shorter).
// -1 when there is none.
double creaseTurn(const unsigned char* with, const unsigned char* without,
                  int width, int height);

// Share of the n pixels of a and b that differ by more than `by` grey levels.
double changedShare(const unsigned char* a, const unsigned char* b, size_t n,
                    int by);

}  // namespace synth
