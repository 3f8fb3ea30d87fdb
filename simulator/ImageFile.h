// SPDX-License-Identifier: Apache-2.0
// ImageFile: reads 8-bit grey images from PNG (libpng) or binary PGM files
// (P5, maxval 255). The format is told by the file's first bytes, not its name.
// Safe on any input: a file that cannot be read or is not 8-bit grey yields
// false and a message naming the file; nothing is thrown.
#pragma once

#include <string>
#include <vector>

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // width*height, row-major
};

// Largest width or height accepted from a file.
constexpr int kMaxImageSide = 8192;

bool loadGreyImage(const std::string& path, GreyImage& image,
                   std::string& error);
// The same checks from the file's header alone, pixels unread: its size.
bool probeGreyImage(const std::string& path, int& width, int& height,
                    std::string& error);
