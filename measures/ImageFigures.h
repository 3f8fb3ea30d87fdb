// SPDX-License-Identifier: Apache-2.0
// ImageFigures: a few plain figures on an 8-bit grey image with dark ridges
// on a light background at about 500 dpi: how much of the window the finger
// covers, how far apart its dark and light greys are, and how clearly its
// ridges run one way (orientation coherence). They describe the image; they
// are not a quality score and predict no match result.
//
// The foreground is the set of 8x8 blocks whose grey spread is a fair part of
// the image's; the other figures are taken over the foreground only.
// Pure functions; any thread.
#pragma once

#include <stdint.h>

#include <vector>

namespace measures {

constexpr int kSmallBlock = 8;  // Foreground block, pixels.
constexpr int kBlock = 16;      // Orientation block, pixels.

struct ImageFigures {
  double coverage = 0;  // Share of the window in the foreground, 0..1.
  // (p90 - p10) / 255 of the foreground's grey levels, 0..1.
  double contrast = 0;
  // Mean orientation coherence of the 16 px foreground blocks, 0..1: 1 for
  // straight parallel ridges, near 0 for noise or a blur without ridges.
  double clarity = 0;
};

// The value at quantile q (0..1) of v, reordering v; 0 for none.
double percentile(std::vector<int>& v, double q);

// The foreground flag of each 8x8 block, (width / 8) x (height / 8) of them,
// rows top to bottom. Empty when the image is smaller than one block.
std::vector<uint8_t> foregroundBlocks(const unsigned char* pixels, int width,
                                      int height);

// The gradient structure tensor of a square block (Sobel gradients; the
// image's outermost pixels are left out), and its coherence:
// sqrt((gxx - gyy)^2 + 4 gxy^2) / (gxx + gyy), 0 without any gradient.
struct Tensor {
  double gxx = 0, gyy = 0, gxy = 0;
  double coherence() const;
};
Tensor blockTensor(const unsigned char* pixels, int width, int height, int x0,
                   int y0, int size);

// The three figures of width x height bytes. An image smaller than 32 x 32
// or without foreground gives all zeros.
ImageFigures measureFigures(const unsigned char* pixels, int width, int height);

}  // namespace measures
