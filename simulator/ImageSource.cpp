// ImageSource: finger images from the synthetic-fingerprint generator in
// simulator/synth (masters cached per seed, one impression per placement).
#include "simulator/ImageSource.h"

#include <optional>

#include "simulator/synth/Synth.h"

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t fingerSeedFor(const char* scannerId, int finger) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the ID
  for (const char* p = scannerId; p && *p; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
  }
  uint64_t state = h ^ (static_cast<uint64_t>(static_cast<uint32_t>(finger)) << 32);
  return splitmix64(state);
}

bool renderFingerImpression(uint64_t fingerSeed, int impression, int width,
                            int height, int dpi, unsigned char* out) {
  // The generator keeps each finger's master print; a new impression only
  // renders it with that impression's placement, pressure and noise.
  return synth::renderFingerImpression(synth::FingerSpec{fingerSeed, std::nullopt},
                                       impression, width, height, dpi, out);
}
