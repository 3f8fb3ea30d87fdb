// SPDX-License-Identifier: Apache-2.0
// ImageFile: PNG through libpng's simplified reading API, PGM by hand.
#include "simulator/ImageFile.h"

#ifndef KV_NO_LIBPNG
#include <png.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "files/FilePath.h"

namespace {

// Reads a grey image, or just its size, from a file whose kind is told by its leading bytes.
// loadGreyImage and probeGreyImage both go through readGreyImage, which opens the file, looks at
// up to 8 bytes and passes on to loadPng or loadPgm; the headerOnly flag makes these stop once the
// size is checked. Failures leave through fail, which sets the message and returns false. The
// caller's image is filled in only after the last check has passed, so a failed read leaves it as
// it was.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool fail(std::string& error, const std::string& path, const std::string& why) {
  error = "'" + path + "': " + why;
  return false;
}

// Bounds both sides before pixels are allocated: at most 8192 * 8192 = 67108864 bytes.
bool sizeOk(long w, long h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide;
}

#ifdef KV_NO_LIBPNG
// A build without libpng (the Windows one) reads PGM files only.
bool isPng(const unsigned char* magic) {
  static const unsigned char signature[8] = {0x89, 'P',  'N',  'G',
                                             '\r', '\n', 0x1a, '\n'};
  return std::memcmp(magic, signature, sizeof signature) == 0;
}

// Lets a recognised PNG get this advice rather than the "neither a PNG" message.
bool loadPng(const std::string& path, GreyImage&, bool, std::string& error) {
  return fail(error, path,
              "PNG files are not read by this build; convert it to a binary "
              "PGM (P5)");
}
#else
bool isPng(const unsigned char* magic) { return png_sig_cmp(magic, 0, 8) == 0; }

bool loadPng(const std::string& path, GreyImage& image, bool headerOnly,
             std::string& error) {
  png_image png;
  // libpng wants the structure zeroed and its version set before the read begins.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    return fail(error, path, std::string("unreadable PNG: ") + png.message);
  }
  // Grey, 8 bits a sample (libpng widens 1, 2 and 4 bit grey to 8), no alpha,
  // no palette; 16-bit grey shows up as the linear flag.
  if (png.format != PNG_FORMAT_GRAY) {
    // After a successful begin libpng holds the open file and its read state, so each early return
    // has to free them.
    png_image_free(&png);
    return fail(error, path,
                "not an 8-bit grey PNG (colour, alpha, palette or 16-bit)");
  }
  if (!sizeOk(png.width, png.height)) {
    png_image_free(&png);
    return fail(error, path, "PNG size out of range");
  }
  if (headerOnly) {
    image.width = int(png.width);
    image.height = int(png.height);
    png_image_free(&png);
    return true;
  }
  std::vector<unsigned char> pixels;
  // Caught here although readGreyImage catches too, because png must be freed first.
  try {
    pixels.resize(PNG_IMAGE_SIZE(png));
  } catch (const std::bad_alloc&) {
    png_image_free(&png);
    return fail(error, path, "out of memory");
  }
  // The null background will do because the format has no alpha; a row stride of 0 means rows
  // packed without gaps, width * height bytes in all.
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
    std::string why = std::string("unreadable PNG: ") + png.message;
    png_image_free(&png);
    return fail(error, path, why);
  }
  image.width = int(png.width);
  image.height = int(png.height);
  image.pixels = std::move(pixels);
  return true;
}
#endif

// Reads one header number of a PGM, skipping white space and # comments.
bool pgmNumber(FILE* f, long& value) {
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    // White space and comments are skipped in turn, since a comment may be followed by more of
    // either.
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  if (c == EOF || !std::isdigit(c)) return false;
  value = 0;
  while (c != EOF && std::isdigit(c)) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so value never gets past 10000009 and cannot overflow a 32-bit
    // long.
    if (value > 1000000) return false;
    c = std::fgetc(f);
  }
  // Exactly one white space character ends the number.
  return c != EOF && std::isspace(c);
}

bool loadPgm(const std::string& path, FILE* f, GreyImage& image,
             bool headerOnly, std::string& error) {
  long w = 0, h = 0, maxval = 0;
  // pgmNumber also eats the one white space after maxval, which leaves the file on the first
  // pixel: after "P5 4 3 255 " come 12 pixel bytes.
  if (!pgmNumber(f, w) || !pgmNumber(f, h) || !pgmNumber(f, maxval)) {
    return fail(error, path, "malformed PGM header");
  }
  if (maxval != 255)
    return fail(error, path, "PGM maxval is not 255 (not 8-bit grey)");
  if (!sizeOk(w, h)) return fail(error, path, "PGM size out of range");
  if (headerOnly) {
    image.width = int(w);
    image.height = int(h);
    return true;
  }
  std::vector<unsigned char> pixels;
  try {
    pixels.resize(size_t(w) * size_t(h));
  } catch (const std::bad_alloc&) {
    return fail(error, path, "out of memory");
  }
  // Too few bytes fail; bytes after the last pixel are not looked at.
  if (std::fread(pixels.data(), 1, pixels.size(), f) != pixels.size()) {
    return fail(error, path, "PGM pixel data truncated");
  }
  image.width = int(w);
  image.height = int(h);
  image.pixels = std::move(pixels);
  return true;
}

bool readGreyImage(const std::string& path, GreyImage& image, bool headerOnly,
                   std::string& error);

}  // namespace

bool loadGreyImage(const std::string& path, GreyImage& image,
                   std::string& error) {
  return readGreyImage(path, image, false, error);
}

bool probeGreyImage(const std::string& path, int& width, int& height,
                    std::string& error) {
  // A local, so width and height stay untouched when the read fails.
  GreyImage header;
  if (!readGreyImage(path, header, true, error)) return false;
  width = header.width;
  height = header.height;
  return true;
}

namespace {

bool readGreyImage(const std::string& path, GreyImage& image, bool headerOnly,
                   std::string& error) {
  try {
    File f(openFile(path, "rb"));
    if (!f) return fail(error, path, std::strerror(errno));
    unsigned char magic[8] = {};
    size_t n = std::fread(magic, 1, sizeof magic, f.get());
    if (n == sizeof magic && isPng(magic)) {
      // loadPng opens the file again by its path, so this handle is no longer needed.
      f.reset();
      return loadPng(path, image, headerOnly, error);
    }
    if (n >= 3 && magic[0] == 'P' && magic[1] == '5' &&
        std::isspace(magic[2])) {
      // Back to just after "P5", because the bytes read for the format test may already hold part
      // of the size.
      std::fseek(f.get(), 2, SEEK_SET);
      return loadPgm(path, f.get(), image, headerOnly, error);
    }
    // Also reached by "P5" with no white space after it.
    if (n >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7') {
      return fail(error, path, "not a binary grey PGM (P5)");
    }
    return fail(error, path, "neither a PNG nor a binary PGM file");
  } catch (...) {
    return fail(error, path, "out of memory");
  }
}

}  // namespace
