// SPDX-License-Identifier: Apache-2.0
// PngMemory: the chunks of a grey PNG written by hand, the rows stored by
// zlib uncompressed: a tenth of the time of its fastest level, and a
// fingerprint's grain compresses poorly anyway.
#include "png/PngMemory.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "png/PngFile.h"

namespace {

// PNG stores integers with the most significant byte first; each cast keeps the low 8 bits of the
// shifted value, so 500 (0x1F4) becomes 00 00 01 F4.
void putBigEndian(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// One chunk: length, type, data, and the CRC of type and data.
void putChunk(std::string& out, const char* type, const unsigned char* data,
              size_t size) {
  putBigEndian(out, static_cast<uint32_t>(size));
  // The CRC leaves out the length field, so it starts here. An offset is kept, not a pointer,
  // because the appends below may move the string's buffer.
  const size_t typeAt = out.size();
  out.append(type, 4);
  // IEND comes with a null pointer and size 0, and its CRC then covers the four type bytes alone.
  if (size) out.append(reinterpret_cast<const char*>(data), size);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + typeAt),
              static_cast<uInt>(size + 4));
  putBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool encodeGreyPng(int32_t width, int32_t height, const unsigned char* pixels,
                   std::string& out, int32_t xDpi, int32_t yDpi) {
  out.clear();
  if (width <= 0 || height <= 0 || !pixels) return false;
  // Each row behind filter type 0 (none).
  const size_t row = static_cast<size_t>(width) + 1;
  // One extra byte per row holds the filter type: a 3x2 image takes 8 bytes, with filter bytes at
  // 0 and 4 and pixels at 1 to 3 and 5 to 7.
  std::vector<unsigned char> raw(row * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    raw[row * y] = 0;
    // The cast comes before the multiplication, so the offset of a late row in a large image is
    // not computed in 32-bit int.
    std::memcpy(&raw[row * y + 1], pixels + static_cast<size_t>(y) * width,
                static_cast<size_t>(width));
  }
  // An upper bound at first; compress2 replaces it with the length really written.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> data(size);
  // Level 0 still produces a zlib stream with its header and checksum, which IDAT requires. On
  // failure out is still empty, as nothing is put there before this succeeds.
  if (compress2(data.data(), &size, raw.data(), static_cast<uLong>(raw.size()),
                Z_NO_COMPRESSION) != Z_OK) {
    return false;
  }
  static const char signature[8] = {'\x89', 'P',  'N',    'G',
                                    '\r',   '\n', '\x1a', '\n'};
  // The length is given because the array has no terminating zero.
  out.assign(signature, 8);
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  const unsigned char fields[13] = {static_cast<unsigned char>(w >> 24),
                                    static_cast<unsigned char>(w >> 16),
                                    static_cast<unsigned char>(w >> 8),
                                    static_cast<unsigned char>(w),
                                    static_cast<unsigned char>(h >> 24),
                                    static_cast<unsigned char>(h >> 16),
                                    static_cast<unsigned char>(h >> 8),
                                    static_cast<unsigned char>(h),
                                    8,   // bits
                                    0,   // grey
                                    0,   // deflate
                                    0,   // adaptive filtering
                                    0};  // no interlace
  putChunk(out, "IHDR", fields, sizeof fields);
  // Both resolutions must be positive, otherwise neither is written. 500 dpi gives 500 / 0.0254 =
  // 19685 pixels per metre, stored as 00 00 4C E5. PNG wants pHYs ahead of the first IDAT.
  if (xDpi > 0 && yDpi > 0) {
    const uint32_t x = pixelsPerMetre(xDpi), y = pixelsPerMetre(yDpi);
    const unsigned char phys[9] = {static_cast<unsigned char>(x >> 24),
                                   static_cast<unsigned char>(x >> 16),
                                   static_cast<unsigned char>(x >> 8),
                                   static_cast<unsigned char>(x),
                                   static_cast<unsigned char>(y >> 24),
                                   static_cast<unsigned char>(y >> 16),
                                   static_cast<unsigned char>(y >> 8),
                                   static_cast<unsigned char>(y),
                                   1};  // the unit is the metre
    putChunk(out, "pHYs", phys, sizeof phys);
  }
  // Uses size, not data.size(): the vector keeps its full bound, and the bytes past size are not
  // part of the stream.
  putChunk(out, "IDAT", data.data(), size);
  putChunk(out, "IEND", nullptr, 0);
  return true;
}
