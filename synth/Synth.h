// SPDX-License-Identifier: Apache-2.0
// Synth: the synthetic-fingerprint generator's entry point for the scanner
// simulator. Thread-safe; masters are drawn once per finger and cached.
#pragma once

#include "synth/FingerSpec.h"
#include "synth/Impression.h"
#include "synth/MasterCache.h"
#include "synth/MasterPrint.h"

namespace synth {

// Draws impression number `impression` of the finger `spec` into out
// (width*height bytes) at `dpi`. The first call for a finger draws its master
// (a few hundred ms at most); later calls only render (a few ms). Returns
// false, writing nothing, for a null out, a size outside 1..kMaxSide or a dpi
// outside kMinDpi..kMaxDpi (Impression.h).
bool renderFingerImpression(const FingerSpec& spec, int impression, int width,
                            int height, int dpi, unsigned char* out,
                            const ImpressionStyle& style = {});

}  // namespace synth
