// SPDX-License-Identifier: Apache-2.0
// The file side of PngFile, the same whichever encoder made the bytes
// (libpng in PngFile.cpp, zlib alone in PngFileZlib.cpp): a private file
// under a temporary name, renamed into place once written whole.
#include <string>
#include <vector>

#include "files/PrivateFile.h"
#include "png/PngFile.h"

bool writePrivateBytes(const std::string& path, const unsigned char* bytes,
                       size_t size, std::string& error,
                       PrivateFile::Target target) {
  PrivateFile file(path, target);
  if (!file.open(error)) return false;
  file.write(bytes, size);  // a failed write is reported by the commit
  return file.commit(error);
}

bool writeGreyPng(const std::string& path, int32_t width, int32_t height,
                  const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                  std::string& error, PngCompression compression,
                  PrivateFile::Target target) {
  std::vector<unsigned char> bytes;
  if (!encodeGreyPng(path, width, height, pixels, xDpi, yDpi, bytes, error,
                     compression)) {
    return false;
  }
  return writePrivateBytes(path, bytes.data(), bytes.size(), error, target);
}
