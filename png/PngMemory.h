// SPDX-License-Identifier: Apache-2.0
// PngMemory: an 8-bit grey PNG made in memory, for images that are shown
// rather than kept (the live view): uncompressed deflate blocks, and the
// resolution (pHYs) when given, so that a page's download of it keeps it.
// Pure function; any thread.
#pragma once

#include <stdint.h>

#include <string>

// Encodes width x height bytes (rows top to bottom) into out; a resolution
// <= 0 writes no pHYs chunk. False, leaving out empty, for an empty image or
// when compression fails; may throw std::bad_alloc.
bool encodeGreyPng(int32_t width, int32_t height, const unsigned char* pixels,
                   std::string& out, int32_t xDpi = 0, int32_t yDpi = 0);
