// SPDX-License-Identifier: Apache-2.0
// PngFile: writes one 8-bit grey-scale image as a PNG file with its
// resolution in the pHYs chunk. Safe on any thread; blocks on file I/O.
#pragma once

#include <stdint.h>

#include <string>

// Pixels per metre for a resolution in dots per inch, rounded.
uint32_t pixelsPerMetre(int32_t dpi);

// Writes width x height bytes (one byte a pixel, rows top to bottom) to path.
// A resolution <= 0 writes no pHYs chunk. On failure removes the partial file,
// sets error to a message naming the file and returns false.
bool writeGreyPng(const std::string& path, int32_t width, int32_t height,
                  const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                  std::string& error);
