// SPDX-License-Identifier: Apache-2.0
// ImageSource: the grey-scale finger images the simulator serves when no file
// or explicit pixels are given. One function, so that a fuller generator can
// replace this one without touching the rest of the simulator.
// Pure and deterministic: the same arguments give the same bytes on every call
// and every thread. Called outside the simulator's lock, at placement time.
#pragma once

#include <stdint.h>

// fingerClass of a finger whose class the seed picks (in the proportions of
// real fingers); the others are 0 arch, 1 tented arch, 2 left loop, 3 right
// loop, 4 whorl.
constexpr int kClassFromSeed = -1;

// One synthetic finger: its seed and, optionally, its class. The same seed
// with another class is another finger (its own master print and impression
// numbering); ordered, so it can key a map.
struct Finger {
  uint64_t seed = 0;
  int fingerClass = kClassFromSeed;
  // Put down carelessly (partly off the window, turned far, distorted,
  // smeared). How the finger is placed, not which finger it is: not part of
  // the order, so it shares the finger's impression numbering.
  bool hard = false;
};

inline bool operator<(const Finger& a, const Finger& b) {
  return a.seed != b.seed ? a.seed < b.seed : a.fingerClass < b.fingerClass;
}

// Writes width*height bytes (row-major, one byte a pixel, 255 white) of
// impression `impression` (0, 1, ...) of `finger`, as a sensor of `dpi` dots
// per inch would see it. Impressions of one finger differ slightly (position,
// pressure); fingers differ in their ridge pattern. Returns false, writing
// nothing, for a null out, a size or dpi out of range or an unknown class.
bool renderFingerImpression(const Finger& finger, int impression, int width,
                            int height, int dpi, unsigned char* out);

// Seed of finger `finger` of the scanner with this ID.
uint64_t fingerSeedFor(const char* scannerId, int finger);

// Reads a class name ("arch", "tented-arch", "left-loop", "right-loop",
// "whorl"; case, '-' and '_' do not matter) into fingerClass; null or ""
// gives kClassFromSeed. False, changing nothing, for any other name.
bool parseFingerClass(const char* name, int& fingerClass);
// The names parseFingerClass knows, for messages.
const char* fingerClassNames();
