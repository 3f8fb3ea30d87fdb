// SPDX-License-Identifier: Apache-2.0
// Simulator: what the control API puts on a scanner (size, timing, fingers,
// images, tapping) and reads back. Images are rendered or read with no lock
// held and put on the scanner under its lock.
#include <algorithm>
#include <cstring>
#include <new>

#include "simulator/ImageFile.h"
#include "simulator/ImageSource.h"
#include "simulator/Simulator.h"

namespace {

// Captures take these images in turn: with 4, impressions 0, 1, 2 and 3 are served and the fifth
// capture gets 0 again. Each setTapping call renders and keeps all of them at the scanner's size.
constexpr int kTapImpressions = 4;

}  // namespace

// The new size counts only for fingers rendered from now on. An image already placed, the tap
// images and a captured image keep the size they were made with.
int Simulator::setImageSize(uint32_t handle, int width, int height) {
  if (width < 1 || height < 1 || width > kMaxImageSide ||
      height > kMaxImageSide) {
    return argError("image size out of range (1 to 8192 each way)");
  }
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  s->width = width;
  s->height = height;
  return UFSIM_OK;
}

int Simulator::setPlacement(uint32_t handle, const char* mode) {
  // A null mode becomes the empty string, so it is refused below like any unknown word.
  const std::string m = mode ? mode : "";
  if (m != "normal" && m != "hard") {
    setLastError("placement must be \"normal\" or \"hard\", not '" + m + "'");
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  s->hardPlacements = m == "hard";
  return UFSIM_OK;
}

int Simulator::setResolution(uint32_t handle, int dpi) {
  if (dpi < 50 || dpi > 5000)
    return argError("resolution out of range (50 to 5000 dpi)");
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  s->dpi = dpi;
  return UFSIM_OK;
}

int Simulator::setTiming(uint32_t handle, int captureMs, int fingerOnMs) {
  if (captureMs < 0 || fingerOnMs < 0) return argError("negative time");
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  s->captureMs = captureMs;
  s->fingerOnMs = fingerOnMs;
  return UFSIM_OK;
}

// Puts `image` on the scanner as a new placement.
int Simulator::install(uint32_t handle, Image image, uint64_t* placement) {
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  // Images from a file or from raw pixels arrive with no dpi set and take the scanner's current
  // one. Rendered images keep the dpi they were rendered at.
  if (!image.dpi) image.dpi = s->dpi;
  s->placed = std::move(image);
  s->fingerOn = true;
  // Left set, this would let a waiting capture take the new image even if the finger is lifted
  // before its capture time.
  s->liftedReady = false;
  // The new serial differs from `captured`, which makes the placement fresh for one capture. An
  // earlier placement not yet captured is lost, and placementTaken then answers true for it.
  ++s->placement;
  if (placement) *placement = s->placement;
  s->placedAt = Clock::now();
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::prepareFinger(uint32_t handle, const Finger& finger,
                             Image& img) {
  int impression;
  Finger placed = finger;
  {
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
    try {
      // Taken under the lock, so two calls at once get different numbers, starting at 0 for a new
      // finger. The number stays used even if the rendering below fails.
      impression = s->impressions[finger]++;
    } catch (const std::bad_alloc&) {
      return argError("out of memory");
    }
    img.width = s->width;
    img.height = s->height;
    img.dpi = s->dpi;
    placed.hard = finger.hard || s->hardPlacements;
  }
  // Rendering takes a while: outside the lock, so everything else goes on.
  try {
    auto px = std::make_shared<std::vector<unsigned char>>(size_t(img.width) *
                                                           img.height);
    if (!renderFingerImpression(placed, impression, img.width, img.height,
                                img.dpi, px->data())) {
      return argError("the image generator refused the image size");
    }
    img.pixels = std::move(px);
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
  return UFSIM_OK;
}

// The scanner is locked twice, with the rendering in between. If it is detached meanwhile, install
// fails with the invalid-handle error and the image is dropped.
int Simulator::placeRendered(uint32_t handle, const Finger& finger) {
  Image img;
  if (int rc = prepareFinger(handle, finger, img)) return rc;
  return install(handle, std::move(img));
}

int Simulator::placePrepared(uint32_t handle, Image image, const Finger& finger,
                             int impression, uint64_t* placement) {
  {
    // This lock must be released before install, which locks the same non-recursive mutex again.
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
    try {
      int& count = s->impressions[finger];
      // The count only moves forward: at 2, impression 5 makes it 6, and a later impression 3
      // leaves it at 6.
      count = std::max(count, impression + 1);
    } catch (const std::bad_alloc&) {
      return argError("out of memory");
    }
  }
  return install(handle, std::move(image), placement);
}

bool Simulator::placementTaken(uint32_t handle, uint64_t placement) {
  // Uses locked() rather than lookup(), so a detached scanner gives true without touching the
  // thread's error text.
  Locked s = locked(handle);
  return !s.ok() || s->placement != placement || s->captured == placement;
}

std::string Simulator::scannerId(uint32_t handle) {
  Locked s = locked(handle);
  return s.ok() ? s->id : std::string();
}

int Simulator::placeFinger(uint32_t handle, int finger) {
  if (finger < 0) return argError("finger number must be >= 0");
  std::string id;
  {
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
    id = s->id;
  }
  return placeRendered(
      handle, Finger{fingerSeedFor(id.c_str(), finger), kClassFromSeed});
}

int Simulator::placeFingerSeed(uint32_t handle, uint64_t seed) {
  return placeRendered(handle, Finger{seed, kClassFromSeed});
}

int Simulator::placeFingerClass(uint32_t handle, uint64_t seed,
                                const char* fingerClass) {
  Finger finger{seed, kClassFromSeed};
  if (!parseFingerClass(fingerClass, finger.fingerClass)) {
    setLastError(std::string("unknown finger class '") + fingerClass +
                 "' (known: " + fingerClassNames() + ")");
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  return placeRendered(handle, finger);
}

int Simulator::placeImageFile(uint32_t handle, const char* path) {
  if (!path) return argError("null path");
  {
    // Only checks the handle, so that a bad one is reported before the file is read. The lock is
    // not kept, and install looks the scanner up again.
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
  }
  GreyImage file;
  std::string error;
  if (!loadGreyImage(path, file, error)) {
    setLastError(error);
    return UFSIM_ERR_FILE;
  }
  Image img;
  img.width = file.width;
  img.height = file.height;
  try {
    img.pixels =
        std::make_shared<std::vector<unsigned char>>(std::move(file.pixels));
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
  return install(handle, std::move(img));
}

int Simulator::placeImage(uint32_t handle, int width, int height,
                          const unsigned char* pixels) {
  if (!pixels) return argError("null pixels");
  if (width < 1 || height < 1 || width > kMaxImageSide ||
      height > kMaxImageSide) {
    return argError("image size out of range (1 to 8192 each way)");
  }
  Image img;
  img.width = width;
  img.height = height;
  try {
    // The caller must supply width * height bytes, one per pixel. They are copied, so its buffer
    // is free again on return.
    img.pixels = std::make_shared<std::vector<unsigned char>>(
        pixels, pixels + size_t(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
  return install(handle, std::move(img));
}

int Simulator::liftFinger(uint32_t handle) {
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  // With captureMs at 100 and a capture waiting, a lift 150 ms after the placement still hands
  // over the image. A lift after 60 ms does not, and the capture goes on waiting. The flag is
  // dropped when the last waiting capture returns or a new image is placed.
  if (s->fingerOn && s->waiting > 0 && s->placement != s->captured &&
      Clock::now() >= s->placedAt + std::chrono::milliseconds(s->captureMs)) {
    s->liftedReady = true;
  }
  s->fingerOn = false;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::setTapping(uint32_t handle, int finger, int pollsOn) {
  if (finger >= 0 && pollsOn < 0) return argError("polls_on must be >= 0");
  std::string id;
  int w, h, dpi;
  bool hard = false;
  {
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
    // A negative finger ends tapping. A placed finger was left alone meanwhile, so captures and
    // finger polls go by it again.
    if (finger < 0) {
      s->taps.clear();
      s->tapPollsLeft = 0;
      return UFSIM_OK;
    }
    id = s->id;
    w = s->width;
    h = s->height;
    dpi = s->dpi;
    hard = s->hardPlacements;
  }
  std::vector<Image> taps;
  try {
    const Finger tapped{fingerSeedFor(id.c_str(), finger), kClassFromSeed,
                        hard};
    // Tap impressions are numbered from 0 on every call and leave the scanner's impression counts
    // as they are.
    for (int k = 0; k < kTapImpressions; ++k) {
      auto px = std::make_shared<std::vector<unsigned char>>(size_t(w) * h);
      renderFingerImpression(tapped, k, w, h, dpi, px->data());
      Image img;
      img.pixels = std::move(px);
      img.width = w;
      img.height = h;
      img.dpi = dpi;
      taps.push_back(std::move(img));
    }
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
  // Looked up afresh, because the scanner may have been detached during the rendering.
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  s->taps = std::move(taps);
  s->nextTap = 0;
  s->tapPollsOn = pollsOn;
  // Polls report no finger until a capture sets this to tapPollsOn. With pollsOn 2, the two polls
  // after a capture answer 1 and the third answers 0.
  s->tapPollsLeft = 0;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::waiting(uint32_t handle) {
  // A detached scanner gives the error code, even while a capture on it is still returning.
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  return s->waiting;
}

int Simulator::lastImage(uint32_t handle, unsigned char* out, int capacity,
                         int* width, int* height) {
  if (capacity < 0 || (capacity > 0 && !out))
    return argError("null buffer or negative capacity");
  Image img;
  {
    Locked s;
    if (int rc = lookup(handle, s)) return rc;
    img = s->served;  // shared pixels: copied below with no lock held
  }
  if (!img.pixels) {
    setLastError("no image served yet");
    return UFSIM_ERR_NO_IMAGE;
  }
  // The size is written before the buffer is checked, so a call with a null `out` and capacity 0
  // asks for the size alone, and a buffer that is too small still learns it. A capture between two
  // such calls may change the image.
  if (width) *width = img.width;
  if (height) *height = img.height;
  if (!out) return UFSIM_OK;
  if (size_t(capacity) < img.pixels->size())
    return argError("buffer too small");
  std::memcpy(out, img.pixels->data(), img.pixels->size());
  return UFSIM_OK;
}
