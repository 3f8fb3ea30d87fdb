// SPDX-License-Identifier: Apache-2.0
// ImageFile: PNG through the project's PNG writer, PGM and raw by hand.
#include "simulator/synth/ImageFile.h"

#include <cstdio>
#include <cstring>

#include "png/PngFile.h"

namespace synth {
namespace {

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The size test comes first: without it, a string shorter than the tail would wrap the unsigned
  // subtraction.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool validSize(int width, int height, const unsigned char* pixels) {
  // The buffer's length is unknown here; callers must supply width * height bytes.
  return pixels && width > 0 && height > 0 && width <= 65535 && height <= 65535;
}

bool writeBytes(const std::string& path, const std::string& header, int width,
                int height, const unsigned char* pixels) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Widened before multiplying: 65535 x 65535 is 4294836225, too large for a 32-bit int.
  const size_t n = static_cast<size_t>(width) * height;
  // An empty header passes as 0 == 0; a short header write skips the pixels.
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
            std::fwrite(pixels, 1, n, f) == n;
  // fclose stands first so that it runs even after a failed write; it also flushes, so a late
  // write error still turns the result false.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

bool writePng(const std::string& path, int width, int height,
              const unsigned char* pixels) {
  if (!validSize(width, height, pixels)) return false;
  std::string error;
  return writeGreyPng(path, width, height, pixels, 0, 0, error);
}

bool writePgm(const std::string& path, int width, int height,
              const unsigned char* pixels) {
  if (!validSize(width, height, pixels)) return false;
  // A 300x400 image gets the header lines P5, 300 400 and 255, then 120000 pixel bytes.
  return writeBytes(
      path,
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n",
      width, height, pixels);
}

bool writeImage(const std::string& path, int width, int height,
                const unsigned char* pixels) {
  // Only all-lower or all-upper endings match; "a.Png" is written raw.
  if (endsWith(path, ".png") || endsWith(path, ".PNG"))
    return writePng(path, width, height, pixels);
  if (endsWith(path, ".pgm") || endsWith(path, ".PGM"))
    return writePgm(path, width, height, pixels);
  // The other two writers check the size themselves; the raw path must do it here.
  if (!validSize(width, height, pixels)) return false;
  return writeBytes(path, "", width, height, pixels);
}

}  // namespace synth
