// SPDX-License-Identifier: Apache-2.0
// ImageFile: writes 8-bit grey images as PNG (the project's PNG writer),
// binary PGM or raw bytes. Each call writes one whole file and returns false
// on any failure (an unwritable path, a bad size); a failed write leaves no
// file, and error (if given) says why ("cannot write PATH: reason"). Files
// are private to the user (mode 0600): fingerprints are biometric data. The
// path is one the user named: "-" is standard output, and a FIFO or a
// character device there is written into (PrivateFile::Target::Named).
#pragma once

#include <string>

namespace synth {

bool writePng(const std::string& path, int width, int height,
              const unsigned char* pixels, std::string* error = nullptr);
bool writePgm(const std::string& path, int width, int height,
              const unsigned char* pixels, std::string* error = nullptr);
// Picks the format by the path's ending: ".png" (and "-"), ".pgm"; anything
// else raw.
bool writeImage(const std::string& path, int width, int height,
                const unsigned char* pixels, std::string* error = nullptr);

}  // namespace synth
