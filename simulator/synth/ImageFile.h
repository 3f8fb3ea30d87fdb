// SPDX-License-Identifier: Apache-2.0
// ImageFile: writes 8-bit grey images as PNG (the project's PNG writer: a
// failed write leaves no file), binary PGM or raw bytes. Each call writes one
// whole file and returns false on any failure (an unwritable path, a bad
// size); a failed PGM or raw write may leave a partial file.
#pragma once

#include <string>

namespace synth {

bool writePng(const std::string& path, int width, int height,
              const unsigned char* pixels);
bool writePgm(const std::string& path, int width, int height,
              const unsigned char* pixels);
// Picks the format by the path's ending: ".png", ".pgm"; anything else raw.
bool writeImage(const std::string& path, int width, int height,
                const unsigned char* pixels);

}  // namespace synth
