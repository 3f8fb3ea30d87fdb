// SPDX-License-Identifier: Apache-2.0
// ImageFile: PNG through libpng's simplified API, PGM and raw by hand.
// Fingerprint images are biometric data: every file is made readable and
// writable by its owner alone (mode 0600), also when it existed before.
#include "simulator/synth/ImageFile.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace synth {
namespace {

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool validSize(int width, int height, const unsigned char* pixels) {
  return pixels && width > 0 && height > 0 && width <= 65535 && height <= 65535;
}

// Opens path for writing, truncated, private to the user where the system
// has modes; null on failure.
std::FILE* openPrivate(const std::string& path) {
#ifdef _WIN32
  return std::fopen(path.c_str(), "wb");
#else
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) ::close(fd);
  return f;
#endif
}

bool writeBytes(const std::string& path, const std::string& header, int width,
                int height, const unsigned char* pixels) {
  std::FILE* f = openPrivate(path);
  if (!f) return false;
  const size_t n = static_cast<size_t>(width) * height;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
            std::fwrite(pixels, 1, n, f) == n;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

bool writePng(const std::string& path, int width, int height,
              const unsigned char* pixels) {
  if (!validSize(width, height, pixels)) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  std::FILE* f = openPrivate(path);
  if (!f) return false;
  const int ok = png_image_write_to_stdio(&image, f, 0, pixels, width, nullptr);
  png_image_free(&image);
  return (std::fclose(f) == 0) && ok != 0;
}

bool writePgm(const std::string& path, int width, int height,
              const unsigned char* pixels) {
  if (!validSize(width, height, pixels)) return false;
  return writeBytes(
      path,
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n",
      width, height, pixels);
}

bool writeImage(const std::string& path, int width, int height,
                const unsigned char* pixels) {
  if (endsWith(path, ".png") || endsWith(path, ".PNG"))
    return writePng(path, width, height, pixels);
  if (endsWith(path, ".pgm") || endsWith(path, ".PGM"))
    return writePgm(path, width, height, pixels);
  if (!validSize(width, height, pixels)) return false;
  return writeBytes(path, "", width, height, pixels);
}

}  // namespace synth
