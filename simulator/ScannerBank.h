// SPDX-License-Identifier: Apache-2.0
// ScannerBank: what a timeline does to the simulated scanners (attach, detach,
// place, lift, fail), the narrow side of the simulator that the scenario
// runner drives. The simulator implements it; the runner never sees the
// rest. Every call may come from any thread and returns a UFSIM_ code.
#pragma once

#include <stdint.h>

#include "simulator/ImageSource.h"
#include "simulator/PlacedImage.h"
#include "simulator/ufsim.h"

class ScannerBank {
 public:
  virtual int attach(const char* id, uint32_t* handle) = 0;
  virtual int detach(uint32_t handle) = 0;
  virtual int setImageSize(uint32_t handle, int width, int height) = 0;
  virtual int setResolution(uint32_t handle, int dpi) = 0;
  virtual int setTiming(uint32_t handle, int captureMs, int fingerOnMs) = 0;
  virtual int placeImage(uint32_t handle, int width, int height,
                         const unsigned char* pixels) = 0;
  // Puts an image made ahead of its time on the scanner, as impression
  // `impression` of `finger`; `placement` (may be null) gets its serial.
  virtual int placePrepared(uint32_t handle, PlacedImage image,
                            const Finger& finger, int impression,
                            uint64_t* placement) = 0;
  // True once placement `placement` of that scanner has been captured, or
  // can no longer be: replaced by a later one, or the scanner is gone.
  virtual bool placementTaken(uint32_t handle, uint64_t placement) = 0;
  virtual int liftFinger(uint32_t handle) = 0;
  // The next `count` calls of `entry` on any scanner answer `code`.
  virtual int fail(ufsim_entry entry, int code, int count) = 0;
  // The next call of `entry` on that scanner answers `code`.
  virtual int failScanner(uint32_t handle, ufsim_entry entry, int code) = 0;

 protected:
  ~ScannerBank() = default;
};
