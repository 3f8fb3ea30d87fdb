// SPDX-License-Identifier: Apache-2.0
// PngFile: libpng's write API over a PrivateFile.
#include "png/PngFile.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "png/PrivateFile.h"

uint32_t pixelsPerMetre(int32_t dpi) {
  return static_cast<uint32_t>(std::lround(dpi / 0.0254));
}

namespace {

// Everything the setjmp path touches after a longjmp lives here, outside
// the frame that calls setjmp, so no local goes indeterminate.
struct PngJob {
  PrivateFile* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string libpngError;   // libpng's own complaint, if any
  bool writeFailed = false;  // the file's commit says why
};

// libpng reports errors through these; the message is kept for the caller
// and the error path leaves through the png_ptr's jump buffer.
void onPngError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job && !job->writeFailed) job->libpngError = message;
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Bytes go through the PrivateFile, which keeps the system's reason for a
// failed write (libpng's own writer would only say "Write Error").
void onPngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (!job->file->write(data, size)) {
    job->writeFailed = true;
    png_error(png, "write failed");
  }
}

void onPngFlush(png_structp) {}

bool encode(PngJob& job, int32_t width, int32_t height,
            const unsigned char* pixels, int32_t xDpi, int32_t yDpi) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_set_write_fn(job.png, &job, onPngWrite, onPngFlush);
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
  PrivateFile file(path);
  if (!file.open(error)) return false;
  PngJob job;
  job.file = &file;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onPngError,
                                    onPngWarning);
  if (job.png) job.info = png_create_info_struct(job.png);
  const bool encoded =
      job.png && job.info && encode(job, width, height, pixels, xDpi, yDpi);
  if (job.png) png_destroy_write_struct(&job.png, &job.info);
  if (encoded || job.writeFailed) {
    // A failed write is reported by the commit, with the system's reason.
    return file.commit(error) && encoded;
  }
  file.discard();
  error = "cannot write " + path + ": " +
          (job.libpngError.empty() ? "out of memory" : job.libpngError);
  return false;
}
