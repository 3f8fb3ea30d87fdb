// SPDX-License-Identifier: Apache-2.0
// Synth: cached master plus one impression.
#include "synth/Synth.h"

namespace synth {

bool renderFingerImpression(const FingerSpec& spec, int impression, int width,
                            int height, int dpi, unsigned char* out,
                            const ImpressionStyle& style) {
  // Check before drawing a master that would not be used.
  if (!out || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide || dpi < kMinDpi || dpi > kMaxDpi)
    return false;
  const auto master = MasterCache::shared().get(spec);
  return renderImpression(*master,
                          impressionParams(spec.seed, impression, style), width,
                          height, dpi, out);
}

}  // namespace synth
