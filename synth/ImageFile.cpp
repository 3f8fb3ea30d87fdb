// SPDX-License-Identifier: Apache-2.0
// ImageFile: PNG through the project's PNG writer, PGM and raw by hand, all
// through PrivateFile (mode 0600, renamed into place once whole).
#include "synth/ImageFile.h"

#include <cstdio>
#include <cstring>

#include "files/PrivateFile.h"
#include "png/PngFile.h"

namespace synth {
namespace {

// Writes a grey image in the format its path's ending selects. writeImage hands PNG and PGM paths
// to their own writers and sends the rest out raw. Each route passes validSize before a file is
// opened; PGM and raw then share writeBytes, which differs for them only in the header.
bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool validSize(const std::string& path, int width, int height,
               const unsigned char* pixels, std::string* error) {
  if (pixels && width > 0 && height > 0 && width <= 65535 && height <= 65535)
    return true;
  if (error) *error = "cannot write " + path + ": bad image size";
  return false;
}

bool writeBytes(const std::string& path, const std::string& header, int width,
                int height, const unsigned char* pixels, std::string* error) {
  PrivateFile file(path, PrivateFile::Target::Named);
  std::string why;
  bool ok = file.open(why);
  if (ok) {
    file.write(header.data(), header.size());
    // Widening before the multiplication matters: 65535 x 65535 is 4294836225, too large for a
    // 32-bit int.
    file.write(pixels, static_cast<size_t>(width) * height);
    // The result rests on open and commit alone, and either one's reason ends up in error.
    ok = file.commit(why);
  }
  if (!ok && error) *error = why;
  return ok;
}

}  // namespace

bool writePng(const std::string& path, int width, int height,
              const unsigned char* pixels, std::string* error) {
  if (!validSize(path, width, height, pixels, error)) return false;
  std::string why;
  if (writeGreyPng(path, width, height, pixels, 0, 0, why, PngCompression::Fast,
                   PrivateFile::Target::Named))
    return true;
  if (error) *error = why;
  return false;
}

bool writePgm(const std::string& path, int width, int height,
              const unsigned char* pixels, std::string* error) {
  if (!validSize(path, width, height, pixels, error)) return false;
  // A 2 x 3 image gets the header "P5\n2 3\n255\n", followed by 6 pixel bytes, row by row without
  // padding.
  return writeBytes(
      path,
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n",
      width, height, pixels, error);
}

bool writeImage(const std::string& path, int width, int height,
                const unsigned char* pixels, std::string* error) {
  // Only all-lower or all-upper endings match: "a.Png" falls through to raw.
  if (path == "-" || endsWith(path, ".png") || endsWith(path, ".PNG"))
    return writePng(path, width, height, pixels, error);
  if (endsWith(path, ".pgm") || endsWith(path, ".PGM"))
    return writePgm(path, width, height, pixels, error);
  // writeBytes checks neither size nor pixels, so the raw route must do it here.
  if (!validSize(path, width, height, pixels, error)) return false;
  return writeBytes(path, "", width, height, pixels, error);
}

}  // namespace synth
