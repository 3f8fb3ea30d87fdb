// SPDX-License-Identifier: Apache-2.0
// PngFile: libpng writer for 8-bit grey images.
#include "tools/PngFile.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// Writes a grey image through libpng and turns each libpng error into a false return with a
// message. writeGreyPng owns the file and the libpng structs, and encode does the calls that can
// fail; on an error onPngError stores the message in the PngJob and jumps back into encode, which
// returns false so that writeGreyPng can clean up. The resolution is stored per metre: 500 dpi /
// 0.0254 is 19685.04, rounded to 19685.
uint32_t pixelsPerMetre(int32_t dpi) {
  return static_cast<uint32_t>(std::lround(dpi / 0.0254));
}

namespace {

// libpng reports errors through these; the message is kept for the caller
// and the error path leaves through the png_ptr's jump buffer.
void onPngError(png_structp png, png_const_charp message) {
  // The pointer is the job's libpngError, registered in writeGreyPng. libpng requires that this
  // handler not return, and the jump skips destructors, so encode must hold no locals that need
  // one.
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error) *error = message;
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Everything the setjmp path touches after a longjmp lives here, outside
// the frame that calls setjmp, so no local goes indeterminate.
struct PngJob {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string libpngError;
};

bool encode(PngJob& job, int32_t width, int32_t height,
            const unsigned char* pixels, int32_t xDpi, int32_t yDpi) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_init_io(job.png, job.file);
  png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (xDpi > 0 && yDpi > 0) {
    png_set_pHYs(job.png, job.info, pixelsPerMetre(xDpi), pixelsPerMetre(yDpi),
                 PNG_RESOLUTION_METER);
  }
  png_write_info(job.png, job.info);
  for (int32_t y = 0; y < height; ++y) {
    // Rows are packed without padding. The cast comes before the multiplication because the offset
    // can pass the int32_t limit: row 49999 of a 50000-wide image starts at 2499950000.
    png_write_row(job.png, pixels + static_cast<size_t>(y) * width);
  }
  png_write_end(job.png, nullptr);
  return true;
}

}  // namespace

bool writeGreyPng(const std::string& path, int32_t width, int32_t height,
                  const unsigned char* pixels, int32_t xDpi, int32_t yDpi,
                  std::string& error) {
  if (width <= 0 || height <= 0 || !pixels) {
    error = path + ": no image to write (" + std::to_string(width) + "x" +
            std::to_string(height) + ")";
    return false;
  }
  PngJob job;
  job.file = std::fopen(path.c_str(), "wb");
  if (!job.file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job.libpngError,
                                    onPngError, onPngWarning);
  if (job.png) job.info = png_create_info_struct(job.png);
  bool ok =
      job.png && job.info && encode(job, width, height, pixels, xDpi, yDpi);
  if (job.png) png_destroy_write_struct(&job.png, &job.info);
  // Buffered bytes may reach the disk only at the flush or close, so a full disk can first show
  // here. Testing ok last keeps an earlier error's message and still closes the file.
  if (std::fflush(job.file) != 0 && ok) {
    ok = false;
    job.libpngError = std::strerror(errno);
  }
  if (std::fclose(job.file) != 0 && ok) {
    ok = false;
    job.libpngError = std::strerror(errno);
  }
  if (!ok) {
    error = "cannot write " + path + ": " +
            (job.libpngError.empty() ? "out of memory" : job.libpngError);
    std::remove(path.c_str());
  }
  return ok;
}
