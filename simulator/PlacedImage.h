// SPDX-License-Identifier: Apache-2.0
// PlacedImage: a grey image as it lies on a simulated scanner's window, made
// ahead of time by the render pool or read from a file. The pixels are shared
// and never change once made, so a placement, the image a capture holds and
// ufsim_last_image's copy are one buffer, never copied in the bank.
#pragma once

#include <memory>
#include <vector>

struct PlacedImage {
  using Pixels = std::shared_ptr<const std::vector<unsigned char>>;
  Pixels pixels;  // width * height bytes, row-major, 255 white
  int width = 0;
  int height = 0;
  int dpi = 0;  // 0: the scanner's
};
