// SPDX-License-Identifier: Apache-2.0
// PngFile: the project's one PNG writer, for 8-bit grey-scale images with
// their resolution in the pHYs chunk. Files are written through PrivateFile:
// under a temporary name, renamed into place once whole, mode 0600.
// Safe on any thread; blocks on file I/O.
#pragma once

#include <stdint.h>

#include <string>

// Pixels per metre for a resolution in dots per inch, rounded.
uint32_t pixelsPerMetre(int32_t dpi);

// Writes width x height bytes (one byte a pixel, rows top to bottom) to path.
// A resolution <= 0 writes no pHYs chunk. On failure leaves nothing under
// path (an earlier file there stays as it was), sets error to a message
// naming the file and the reason ("No space left on device" for a full
// disk) and returns false.
bool writeGreyPng(const std::string& path, int32_t width, int32_t height,
                  const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                  std::string& error);
