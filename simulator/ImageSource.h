// ImageSource: the grey-scale finger images the simulator serves when no file
// or explicit pixels are given. One function, so that a fuller generator can
// replace this one without touching the rest of the simulator.
// Pure and deterministic: the same arguments give the same bytes on every call
// and every thread. Called outside the simulator's lock, at placement time.
#pragma once

#include <stdint.h>

// Writes width*height bytes (row-major, one byte a pixel, 255 white) of
// impression `impression` (0, 1, ...) of the finger with seed `fingerSeed`, as
// a sensor of `dpi` dots per inch would see it. Impressions of one finger
// differ slightly (position, pressure); fingers differ in their ridge pattern.
// Returns false, writing nothing, for a null out or a size or dpi <= 0.
bool renderFingerImpression(uint64_t fingerSeed, int impression, int width,
                            int height, int dpi, unsigned char* out);

// Seed of finger `finger` of the scanner with this ID.
uint64_t fingerSeedFor(const char* scannerId, int finger);
