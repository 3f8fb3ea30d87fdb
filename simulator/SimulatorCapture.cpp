// SPDX-License-Identifier: Apache-2.0
// Simulator: the SDK calls on the bank, each under its scanner's lock alone.
//
// A capture, step by step (under the scanner's lock, waiting on its
// condition variable):
//   register as waiting (note the abort count and the deadline)
//   -> wait until: detached (SCANNER_GONE) | uninit (NOT_INITIALIZED)
//      | an abort after registering (CAPTURE_ABORTED) | deadline (TIMEOUT)
//      | an uncaptured placement whose capture time has passed (OK)
//   -> hold the placement's image until UFS_ClearCaptureImageBuffer.
// An abort only releases captures registered before it; it is not remembered.
// A finger lifted after its capture time while a capture waited still counts
// as captured by that wait (the sensor had the image; the thread ran late).
#include <algorithm>
#include <cstring>
#include <limits>

#include "simulator/Simulator.h"

#define NEED_INIT()                                       \
  do {                                                    \
    if (!initialized()) return UFSIM_ERR_NOT_INITIALIZED; \
  } while (0)

int Simulator::getScannerNumber(int* count) {
  NEED_INIT();
  if (!count) return UFSIM_ERR_BAD_ARGUMENT;
  std::shared_lock<BankLock> g(bankLock);
  *count = int(scanners.size());
  return UFSIM_OK;
}

int Simulator::getScannerHandle(int index, uint32_t* handle) {
  NEED_INIT();
  std::shared_lock<BankLock> g(bankLock);
  if (!handle || index < 0 || size_t(index) >= scanners.size()) {
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  *handle = scanners[size_t(index)]->handle;
  return UFSIM_OK;
}

int Simulator::getScannerId(uint32_t handle, char* id) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
  if (!id) return UFSIM_ERR_BAD_ARGUMENT;
  std::memcpy(id, s->id.c_str(), s->id.size() + 1);  // at most 40 bytes
  return UFSIM_OK;
}

int Simulator::abortCapturing(uint32_t handle) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
  ++s->aborts;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::setParameter(uint32_t handle, int param, void* value) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
  if (param != UFSIM_PARAM_CAPTURE_TIMEOUT || !value)
    return UFSIM_ERR_BAD_ARGUMENT;
  int ms;
  std::memcpy(&ms, value, sizeof ms);
  if (ms < 0) return UFSIM_ERR_BAD_ARGUMENT;
  s->timeoutMs = ms;
  return UFSIM_OK;
}

int Simulator::captureSingleImage(uint32_t handle) {
  NEED_INIT();
  Locked l = locked(handle);
  if (!l.ok()) return UFSIM_ERR_INVALID_HANDLE;
  Scanner& s = *l.s;
  std::unique_lock<std::mutex>& g = l.guard;

  const uint64_t aborts = s.aborts;
  ++s.waiting;
  struct Unregister {
    Scanner& scanner;
    ~Unregister() {  // runs with the lock held again
      if (--scanner.waiting == 0) scanner.liftedReady = false;
    }
  } unregister{s};
  const auto start = Clock::now();
  const bool limited = s.timeoutMs > 0;
  const auto deadline = start + std::chrono::milliseconds(s.timeoutMs);
  for (;;) {
    // An injected code first: it may come with a detach right behind it.
    if (int& injected = s.injected[UFSIM_CAPTURE_SINGLE_IMAGE]) {
      const int code = injected;
      injected = 0;
      scannerFaults.fetch_sub(1, std::memory_order_acq_rel);
      return code;
    }
    if (!s.attached) return UFSIM_ERR_SCANNER_GONE;
    if (!initialized()) return UFSIM_ERR_NOT_INITIALIZED;
    if (s.aborts != aborts) return UFSIM_ERR_CAPTURE_ABORTED;

    const auto now = Clock::now();
    const bool tapping = !s.taps.empty();
    const bool fresh =
        tapping || ((s.fingerOn || s.liftedReady) && s.placement != s.captured);
    auto readyAt =
        (tapping ? start : s.placedAt) + std::chrono::milliseconds(s.captureMs);
    if (fresh && now >= readyAt) {
      if (tapping) {
        s.served = s.taps[s.nextTap++ % s.taps.size()];
        s.tapPollsLeft = s.tapPollsOn;
      } else {
        s.served = s.placed;
        s.captured = s.placement;
      }
      s.holding = true;
      return UFSIM_OK;
    }
    if (limited && now >= deadline) return UFSIM_ERR_CAPTURE_TIMEOUT;

    if (fresh && (!limited || readyAt < deadline)) {
      s.changed.wait_until(g, readyAt);
    } else if (limited) {
      s.changed.wait_until(g, deadline);
    } else {
      s.changed.wait(g);
    }
  }
}

int Simulator::getCaptureImageBufferInfo(uint32_t handle, int* width,
                                         int* height, int* resolution) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
  if (!width || !height || !resolution) return UFSIM_ERR_BAD_ARGUMENT;
  if (bufferInfoSet.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(configLock);
    if (bufferInfo.count != 0) {
      if (bufferInfo.count > 0 && --bufferInfo.count == 0)
        bufferInfoSet.store(false, std::memory_order_release);
      *width = bufferInfo.width;
      *height = bufferInfo.height;
      *resolution = bufferInfo.resolution;
      s->infoOverridden = true;
      s->infoWidth = bufferInfo.width;
      s->infoHeight = bufferInfo.height;
      return UFSIM_OK;
    }
  }
  s->infoOverridden = false;
  if (!s->holding) return UFSIM_ERR_NO_IMAGE;
  *width = s->served.width;
  *height = s->served.height;
  *resolution = s->served.dpi;
  return UFSIM_OK;
}

int Simulator::getCaptureImageBuffer(uint32_t handle, unsigned char* buffer) {
  NEED_INIT();
  Image img;
  bool holding, overridden;
  long w, h;
  {
    Locked s = locked(handle);
    if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
    if (!buffer) return UFSIM_ERR_BAD_ARGUMENT;
    holding = s->holding;
    overridden = s->infoOverridden;
    w = s->infoWidth;
    h = s->infoHeight;
    if (!overridden && !holding) return UFSIM_ERR_NO_IMAGE;
    if (holding) img = s->served;  // the pixels are shared, not copied here
  }
  // Copied with no lock held: the held pixels never change.
  if (overridden) {
    // Write the reported size, taking pixels from the held image where it
    // overlaps and white elsewhere, so a buffer sized by that report is
    // exactly filled and a smaller one is overrun.
    if (w <= 0 || h <= 0 || w * h > std::numeric_limits<int>::max())
      return UFSIM_OK;
    for (long y = 0; y < h; ++y) {
      unsigned char* row = buffer + y * w;
      long copy = 0;
      if (holding && y < img.height) {
        copy = std::min<long>(w, img.width);
        std::memcpy(row, img.pixels->data() + y * img.width, size_t(copy));
      }
      std::memset(row + copy, 255, size_t(w - copy));
    }
    return UFSIM_OK;
  }
  std::memcpy(buffer, img.pixels->data(), img.pixels->size());
  return UFSIM_OK;
}

int Simulator::isFingerOn(uint32_t handle, int* fingerOn) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) {
    std::shared_lock<BankLock> g(bankLock);
    return gone.count(handle) ? UFSIM_ERR_SCANNER_GONE
                              : UFSIM_ERR_INVALID_HANDLE;
  }
  if (!fingerOn) return UFSIM_ERR_BAD_ARGUMENT;
  if (s->fingerOnMs > 0) {
    // One USB round trip; a detach or uninit cuts it short.
    Scanner& sc = *s.s;
    sc.changed.wait_for(s.guard, std::chrono::milliseconds(sc.fingerOnMs),
                        [&] { return !sc.attached || !initialized(); });
    if (!sc.attached) return UFSIM_ERR_SCANNER_GONE;
    if (!initialized()) return UFSIM_ERR_NOT_INITIALIZED;
  }
  if (!s->taps.empty()) {
    *fingerOn = s->tapPollsLeft > 0 ? 1 : 0;
    if (s->tapPollsLeft > 0) --s->tapPollsLeft;
  } else {
    *fingerOn = s->fingerOn ? 1 : 0;
  }
  return UFSIM_OK;
}

int Simulator::clearCaptureImageBuffer(uint32_t handle) {
  NEED_INIT();
  Locked s = locked(handle);
  if (!s.ok()) return UFSIM_ERR_INVALID_HANDLE;
  s->holding = false;
  s->infoOverridden = false;
  return UFSIM_OK;
}
