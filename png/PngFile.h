// SPDX-License-Identifier: Apache-2.0
// PngFile: the project's one PNG writer, for 8-bit grey-scale images with
// their resolution in the pHYs chunk. Files are written through PrivateFile:
// under a temporary name, renamed into place once whole, mode 0600.
// Safe on any thread; blocks on file I/O.
//
// Encoding is split from writing so that several threads can encode at once
// (EncoderPool) while the files are still written one by one, in order.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "files/PrivateFile.h"

// How hard the image data is compressed. Fast, the default, filters each row
// by its left neighbour (PNG filter "Sub") and deflates it in runs only: on
// fingerprint images it is about four times as fast as Small and makes files
// about 3 % larger (bench/README.md has the table). Small is zlib's default
// level with libpng's adaptive filters, the files of earlier versions.
enum class PngCompression { Fast, Small };

// Pixels per metre for a resolution in dots per inch, rounded.
uint32_t pixelsPerMetre(int32_t dpi);

// Encodes width x height bytes (one byte a pixel, rows top to bottom) as a
// whole PNG file into out. A resolution <= 0 writes no pHYs chunk. On failure
// sets error to a message naming `name` (the file it is meant for) and the
// reason and returns false.
bool encodeGreyPng(const std::string& name, int32_t width, int32_t height,
                   const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                   std::vector<unsigned char>& out, std::string& error,
                   PngCompression compression = PngCompression::Fast);

// Writes size bytes as the file path through a PrivateFile (target says who
// chose the name: see PrivateFile). On failure leaves nothing under path (an
// earlier file there stays as it was), sets error ("cannot write PATH: No
// space left on device") and returns false.
bool writePrivateBytes(const std::string& path, const unsigned char* bytes,
                       size_t size, std::string& error,
                       PrivateFile::Target target = PrivateFile::Target::Own);

// encodeGreyPng, then writePrivateBytes.
bool writeGreyPng(const std::string& path, int32_t width, int32_t height,
                  const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                  std::string& error,
                  PngCompression compression = PngCompression::Fast,
                  PrivateFile::Target target = PrivateFile::Target::Own);
