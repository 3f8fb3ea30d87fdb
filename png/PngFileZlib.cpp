// SPDX-License-Identifier: Apache-2.0
// PngFile for builds without libpng (the Windows cross build, which has
// zlib alone): the few chunks of an 8-bit grey PNG written by hand, the
// image data compressed by zlib (PngFileWrite.cpp makes the file).
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "png/PngFile.h"

uint32_t pixelsPerMetre(int32_t dpi) {
  return static_cast<uint32_t>(std::lround(dpi / 0.0254));
}

namespace {

void putBigEndian(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 24));
  out.push_back(static_cast<unsigned char>(value >> 16));
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

// One chunk: length, type, data, and the CRC of type and data.
void putChunk(std::vector<unsigned char>& out, const char* type,
              const unsigned char* data, size_t size) {
  putBigEndian(out, static_cast<uint32_t>(size));
  const size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + typeAt, static_cast<uInt>(size + 4));
  putBigEndian(out, static_cast<uint32_t>(crc));
}

// The image data, each row behind its filter byte, deflated. Fast: filter 1
// (Sub, each byte less its left neighbour) and runs only, as the libpng
// build does; Small: filter 0 (None) at zlib's default level.
bool compressRows(int32_t width, int32_t height, const unsigned char* pixels,
                  PngCompression compression, std::vector<unsigned char>& out) {
  const bool fast = compression == PngCompression::Fast;
  const size_t row = static_cast<size_t>(width) + 1;
  std::vector<unsigned char> raw(row * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    const unsigned char* from = pixels + static_cast<size_t>(y) * width;
    unsigned char* to = &raw[row * y];
    to[0] = fast ? 1 : 0;
    if (fast) {
      to[1] = from[0];
      for (int32_t x = 1; x < width; ++x) {
        to[x + 1] = static_cast<unsigned char>(from[x] - from[x - 1]);
      }
    } else {
      std::memcpy(to + 1, from, static_cast<size_t>(width));
    }
  }
  z_stream z{};
  if (deflateInit2(&z, fast ? 1 : Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
                   fast ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out.resize(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok;
}

}  // namespace

bool encodeGreyPng(const std::string& name, int32_t width, int32_t height,
                   const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                   std::vector<unsigned char>& png, std::string& error,
                   PngCompression compression) {
  png.clear();
  if (width <= 0 || height <= 0 || !pixels) {
    error = name + ": no image to write (" + std::to_string(width) + "x" +
            std::to_string(height) + ")";
    return false;
  }
  std::vector<unsigned char> data;
  try {
    static const unsigned char signature[8] = {0x89, 'P',  'N',  'G',
                                               '\r', '\n', 0x1a, '\n'};
    png.assign(signature, signature + 8);
    std::vector<unsigned char> header;
    putBigEndian(header, static_cast<uint32_t>(width));
    putBigEndian(header, static_cast<uint32_t>(height));
    // 8 bits, grey, deflate, adaptive filtering, no interlace.
    const unsigned char rest[5] = {8, 0, 0, 0, 0};
    header.insert(header.end(), rest, rest + 5);
    putChunk(png, "IHDR", header.data(), header.size());
    if (xDpi > 0 && yDpi > 0) {
      std::vector<unsigned char> phys;
      putBigEndian(phys, pixelsPerMetre(xDpi));
      putBigEndian(phys, pixelsPerMetre(yDpi));
      phys.push_back(1);  // the unit is the metre
      putChunk(png, "pHYs", phys.data(), phys.size());
    }
    if (!compressRows(width, height, pixels, compression, data)) {
      error = "cannot write " + name + ": compression failed";
      png.clear();
      return false;
    }
    putChunk(png, "IDAT", data.data(), data.size());
    putChunk(png, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    error = "cannot write " + name + ": out of memory";
    png.clear();
    return false;
  }
  return true;
}
