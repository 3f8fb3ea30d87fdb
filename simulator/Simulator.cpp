// SPDX-License-Identifier: Apache-2.0
// Simulator: scanner bank state and the behaviour of every entry point.
//
// A capture, step by step (all under `lock`, waiting on the scanner's
// condition variable):
//   register as waiting (note the abort count and the deadline)
//   -> wait until: detached (SCANNER_GONE) | uninit (NOT_INITIALIZED)
//      | an abort after registering (CAPTURE_ABORTED) | deadline (TIMEOUT)
//      | an uncaptured placement whose capture time has passed (OK)
//   -> hold the placement's image until UFS_ClearCaptureImageBuffer.
// An abort only releases captures registered before it; it is not remembered.
// A finger lifted after its capture time while a capture waited still counts
// as captured by that wait (the sensor had the image; the thread ran late).
#include "simulator/Simulator.h"

#include <pthread.h>
#include <time.h>
#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#ifdef KV_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "png/FilePath.h"
#include "simulator/ImageFile.h"
#include "simulator/ImageSource.h"
#include "simulator/Scenario.h"
#include "threads/ThreadLocal.h"

namespace {

thread_local std::string tlsError KV_DYNAMIC_TLS;  // see ThreadLocal.h

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

constexpr int kTapImpressions = 4;

}  // namespace

void setLastError(const std::string& text) {
  try {
    tlsError = text;
  } catch (...) {
    tlsError.clear();
  }
}

const char* lastError() { return tlsError.c_str(); }

Simulator& Simulator::instance() {
  static Simulator* sim = [] {
    Simulator* made = new Simulator;  // never destroyed, see header
#ifdef KV_ASAN
    // Unloaded, the library takes the only pointer to it along: the leak
    // check would count it, though it is kept on purpose.
    __lsan_ignore_object(made);
#endif
    return made;
  }();
  return *sim;
}

Simulator::Simulator()
    : log(UFSIM_CALL_LOG_CAPACITY), logSeq(UFSIM_CALL_LOG_CAPACITY) {}

int Simulator::argError(const char* what) {
  setLastError(what);
  return UFSIM_ERR_BAD_ARGUMENT;
}

Simulator::ScannerPtr Simulator::find(uint32_t handle) {
  for (auto& s : scanners) {
    if (s->handle == handle) return s;
  }
  return nullptr;
}

int Simulator::lookup(uint32_t handle, ScannerPtr& s) {
  s = find(handle);
  if (s) return UFSIM_OK;
  setLastError("no scanner with handle " + std::to_string(handle));
  return UFSIM_ERR_INVALID_HANDLE;
}

// ---- entry bookkeeping ------------------------------------------------------

bool Simulator::enter(ufsim_entry entry, uint32_t handle, Call& call,
                      int& code) {
  int delay;
  {
    std::lock_guard<std::mutex> g(lock);
    ++counts[entry];
    call.entry = entry;
    call.seq = logTotal++;
    size_t slot = call.seq % UFSIM_CALL_LOG_CAPACITY;
    log[slot] = ufsim_call{entry, handle, uint64_t(pthread_self()),
                           monotonicNs(), UFSIM_CALL_PENDING};
    logSeq[slot] = call.seq;
    delay = delays[entry];
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> g(lock);
  if (ScannerPtr s = handle ? find(handle) : nullptr) {
    if (int& injected = s->injected[entry]) {
      code = injected;
      injected = 0;
      return true;
    }
  }
  Fault& f = faults[entry];
  if (f.count == 0) return false;
  if (f.count > 0) --f.count;
  code = f.code;
  return true;
}

int Simulator::leave(const Call& call, int result) {
  std::lock_guard<std::mutex> g(lock);
  size_t slot = call.seq % UFSIM_CALL_LOG_CAPACITY;
  if (logSeq[slot] == call.seq) log[slot].result = result;
  return result;
}

// ---- SDK entry points
// --------------------------------------------------------

int Simulator::init() {
  std::lock_guard<std::mutex> ig(initLock);
  {
    std::lock_guard<std::mutex> g(lock);
    if (initCount > 0) {
      ++initCount;
      return UFSIM_OK;
    }
  }
  // First init: read the scenario, if one is named, before counting.
  const std::string named = environmentText("UFSIM_SCENARIO");
  const char* path = named.c_str();
  std::unique_ptr<ScenarioRunner> runner;
  if (path && *path) {
    std::vector<ScenarioEvent> events;
    std::string error;
    if (!parseScenario(path, events, error)) {
      std::fprintf(stderr, "ufsim: %s\n", error.c_str());
      setLastError(error);
      return UFSIM_ERR_SCENARIO;
    }
    try {
      // UFSIM_TIMELINE=absolute: events keep their planned times (Scenario.h).
      const char* timeline = std::getenv("UFSIM_TIMELINE");
      const bool absolute = timeline && std::strcmp(timeline, "absolute") == 0;
      runner.reset(
          new ScenarioRunner(*this, std::move(events), path, absolute));
    } catch (const std::bad_alloc&) {
      setLastError(std::string(path) + ": out of memory");
      return UFSIM_ERR_SCENARIO;
    }
  }
  {
    std::lock_guard<std::mutex> g(lock);
    initCount = 1;
  }
  if (runner) {
    if (!runner->start()) {
      std::lock_guard<std::mutex> g(lock);
      initCount = 0;
      setLastError(std::string(path) + ": cannot start the scenario thread");
      return UFSIM_ERR_SCENARIO;
    }
    scenario = std::move(runner);
  }
  return UFSIM_OK;
}

void Simulator::ensureInitialized() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (initCount > 0) return;
  }
  init();
}

int Simulator::uninit() {
  std::lock_guard<std::mutex> ig(initLock);
  {
    std::lock_guard<std::mutex> g(lock);
    if (initCount == 0) return UFSIM_ERR_NOT_INITIALIZED;
    if (--initCount > 0) return UFSIM_OK;
    for (auto& s : scanners) s->changed.notify_all();  // waiters see uninit
  }
  if (scenario) {
    scenario->stop();
    scenario.reset();
  }
  return UFSIM_OK;
}

#define NEED_INIT()                                       \
  do {                                                    \
    if (initCount == 0) return UFSIM_ERR_NOT_INITIALIZED; \
  } while (0)

int Simulator::getScannerNumber(int* count) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  if (!count) return UFSIM_ERR_BAD_ARGUMENT;
  *count = int(scanners.size());
  return UFSIM_OK;
}

int Simulator::getScannerHandle(int index, uint32_t* handle) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  if (!handle || index < 0 || size_t(index) >= scanners.size()) {
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  *handle = scanners[size_t(index)]->handle;
  return UFSIM_OK;
}

int Simulator::getScannerId(uint32_t handle, char* id) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  if (!id) return UFSIM_ERR_BAD_ARGUMENT;
  std::memcpy(id, s->id.c_str(), s->id.size() + 1);  // at most 40 bytes
  return UFSIM_OK;
}

int Simulator::abortCapturing(uint32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  ++s->aborts;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::setParameter(uint32_t handle, int param, void* value) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  if (param != UFSIM_PARAM_CAPTURE_TIMEOUT || !value)
    return UFSIM_ERR_BAD_ARGUMENT;
  int ms;
  std::memcpy(&ms, value, sizeof ms);
  if (ms < 0) return UFSIM_ERR_BAD_ARGUMENT;
  s->timeoutMs = ms;
  return UFSIM_OK;
}

int Simulator::captureSingleImage(uint32_t handle) {
  std::unique_lock<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;

  const uint64_t aborts = s->aborts;
  ++s->waiting;
  struct Unregister {
    Scanner& scanner;
    ~Unregister() {  // runs with the lock held again
      if (--scanner.waiting == 0) scanner.liftedReady = false;
    }
  } unregister{*s};
  const auto start = Clock::now();
  const bool limited = s->timeoutMs > 0;
  const auto deadline = start + std::chrono::milliseconds(s->timeoutMs);
  for (;;) {
    // An injected code first: it may come with a detach right behind it.
    if (int& injected = s->injected[UFSIM_CAPTURE_SINGLE_IMAGE]) {
      const int code = injected;
      injected = 0;
      return code;
    }
    if (!s->attached) return UFSIM_ERR_SCANNER_GONE;
    if (initCount == 0) return UFSIM_ERR_NOT_INITIALIZED;
    if (s->aborts != aborts) return UFSIM_ERR_CAPTURE_ABORTED;

    const auto now = Clock::now();
    const bool tapping = !s->taps.empty();
    const bool fresh = tapping || ((s->fingerOn || s->liftedReady) &&
                                   s->placement != s->captured);
    auto readyAt = (tapping ? start : s->placedAt) +
                   std::chrono::milliseconds(s->captureMs);
    if (fresh && now >= readyAt) {
      if (tapping) {
        s->served = s->taps[s->nextTap++ % s->taps.size()];
        s->tapPollsLeft = s->tapPollsOn;
      } else {
        s->served = s->placed;
        s->captured = s->placement;
      }
      s->holding = true;
      return UFSIM_OK;
    }
    if (limited && now >= deadline) return UFSIM_ERR_CAPTURE_TIMEOUT;

    if (fresh && (!limited || readyAt < deadline)) {
      s->changed.wait_until(g, readyAt);
    } else if (limited) {
      s->changed.wait_until(g, deadline);
    } else {
      s->changed.wait(g);
    }
  }
}

int Simulator::getCaptureImageBufferInfo(uint32_t handle, int* width,
                                         int* height, int* resolution) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  if (!width || !height || !resolution) return UFSIM_ERR_BAD_ARGUMENT;
  if (bufferInfo.count != 0) {
    if (bufferInfo.count > 0) --bufferInfo.count;
    *width = bufferInfo.width;
    *height = bufferInfo.height;
    *resolution = bufferInfo.resolution;
    s->infoOverridden = true;
    s->infoWidth = bufferInfo.width;
    s->infoHeight = bufferInfo.height;
    return UFSIM_OK;
  }
  s->infoOverridden = false;
  if (!s->holding) return UFSIM_ERR_NO_IMAGE;
  *width = s->served.width;
  *height = s->served.height;
  *resolution = s->served.dpi;
  return UFSIM_OK;
}

int Simulator::getCaptureImageBuffer(uint32_t handle, unsigned char* buffer) {
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  if (!buffer) return UFSIM_ERR_BAD_ARGUMENT;
  if (s->infoOverridden) {
    // Write the reported size, taking pixels from the held image where it
    // overlaps and white elsewhere, so a buffer sized by that report is
    // exactly filled and a smaller one is overrun.
    const long w = s->infoWidth, h = s->infoHeight;
    if (w <= 0 || h <= 0 || w * h > std::numeric_limits<int>::max())
      return UFSIM_OK;
    const Image& img = s->served;
    for (long y = 0; y < h; ++y) {
      unsigned char* row = buffer + y * w;
      long copy = 0;
      if (s->holding && y < img.height) {
        copy = std::min<long>(w, img.width);
        std::memcpy(row, img.pixels->data() + y * img.width, size_t(copy));
      }
      std::memset(row + copy, 255, size_t(w - copy));
    }
    return UFSIM_OK;
  }
  if (!s->holding) return UFSIM_ERR_NO_IMAGE;
  std::memcpy(buffer, s->served.pixels->data(), s->served.pixels->size());
  return UFSIM_OK;
}

int Simulator::isFingerOn(uint32_t handle, int* fingerOn) {
  std::unique_lock<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s)
    return gone.count(handle) ? UFSIM_ERR_SCANNER_GONE
                              : UFSIM_ERR_INVALID_HANDLE;
  if (!fingerOn) return UFSIM_ERR_BAD_ARGUMENT;
  if (s->fingerOnMs > 0) {
    // One USB round trip; a detach or uninit cuts it short.
    s->changed.wait_for(g, std::chrono::milliseconds(s->fingerOnMs),
                        [&] { return !s->attached || initCount == 0; });
    if (!s->attached) return UFSIM_ERR_SCANNER_GONE;
    if (initCount == 0) return UFSIM_ERR_NOT_INITIALIZED;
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
  std::lock_guard<std::mutex> g(lock);
  NEED_INIT();
  ScannerPtr s = find(handle);
  if (!s) return UFSIM_ERR_INVALID_HANDLE;
  s->holding = false;
  s->infoOverridden = false;
  return UFSIM_OK;
}

// ---- control API
// -------------------------------------------------------------

int Simulator::reset() {
  std::lock_guard<std::mutex> ig(initLock);
  if (scenario) {
    scenario->stop();
    scenario.reset();
  }
  std::lock_guard<std::mutex> g(lock);
  while (!scanners.empty()) {
    ScannerPtr s = scanners.back();  // a copy: detachLocked erases the element
    detachLocked(s);
  }
  gone.clear();
  initCount = 0;
  for (auto& f : faults) f = Fault{};
  std::fill(std::begin(delays), std::end(delays), 0);
  std::fill(std::begin(counts), std::end(counts), 0L);
  bufferInfo = BufferInfo{};
  // callLog() reads from logStart on; calls still running may write their
  // result into records nobody reads any more.
  logStart = logTotal;
  return UFSIM_OK;
}

int Simulator::attach(const char* id, uint32_t* handle) {
  if (!id || !*id || std::strlen(id) > UFSIM_MAX_ID_LENGTH) {
    return argError("scanner ID must have 1 to 39 characters");
  }
  try {
    auto s = std::make_shared<Scanner>();
    s->id = id;
    std::lock_guard<std::mutex> g(lock);
    s->handle = nextHandle++;
    if (nextHandle == 0) nextHandle = 1;
    scanners.push_back(s);
    if (handle) *handle = s->handle;
    return UFSIM_OK;
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
}

void Simulator::detachLocked(const ScannerPtr& s) {
  s->attached = false;
  s->holding = false;
  s->changed.notify_all();
  scanners.erase(std::remove(scanners.begin(), scanners.end(), s),
                 scanners.end());
  gone[s->handle] = true;
}

int Simulator::detach(uint32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  detachLocked(s);
  return UFSIM_OK;
}

int Simulator::setImageSize(uint32_t handle, int width, int height) {
  if (width < 1 || height < 1 || width > kMaxImageSide ||
      height > kMaxImageSide) {
    return argError("image size out of range (1 to 8192 each way)");
  }
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->width = width;
  s->height = height;
  return UFSIM_OK;
}

int Simulator::setPlacement(uint32_t handle, const char* mode) {
  const std::string m = mode ? mode : "";
  if (m != "normal" && m != "hard") {
    setLastError("placement must be \"normal\" or \"hard\", not '" + m + "'");
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->hardPlacements = m == "hard";
  return UFSIM_OK;
}

int Simulator::setResolution(uint32_t handle, int dpi) {
  if (dpi < 50 || dpi > 5000)
    return argError("resolution out of range (50 to 5000 dpi)");
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->dpi = dpi;
  return UFSIM_OK;
}

int Simulator::setTiming(uint32_t handle, int captureMs, int fingerOnMs) {
  if (captureMs < 0 || fingerOnMs < 0) return argError("negative time");
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->captureMs = captureMs;
  s->fingerOnMs = fingerOnMs;
  return UFSIM_OK;
}

// Puts `image` on the scanner as a new placement.
int Simulator::install(uint32_t handle, Image image, uint64_t* placement) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  if (!image.dpi) image.dpi = s->dpi;
  s->placed = std::move(image);
  s->fingerOn = true;
  s->liftedReady = false;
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
    std::lock_guard<std::mutex> g(lock);
    ScannerPtr s;
    if (int rc = lookup(handle, s)) return rc;
    try {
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

int Simulator::placeRendered(uint32_t handle, const Finger& finger) {
  Image img;
  if (int rc = prepareFinger(handle, finger, img)) return rc;
  return install(handle, std::move(img));
}

int Simulator::placePrepared(uint32_t handle, Image image, const Finger& finger,
                             int impression, uint64_t* placement) {
  {
    std::lock_guard<std::mutex> g(lock);
    ScannerPtr s;
    if (int rc = lookup(handle, s)) return rc;
    try {
      int& count = s->impressions[finger];
      count = std::max(count, impression + 1);
    } catch (const std::bad_alloc&) {
      return argError("out of memory");
    }
  }
  return install(handle, std::move(image), placement);
}

bool Simulator::placementTaken(uint32_t handle, uint64_t placement) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s = find(handle);
  return !s || s->placement != placement || s->captured == placement;
}

std::string Simulator::scannerId(uint32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s = find(handle);
  return s ? s->id : std::string();
}

int Simulator::placeFinger(uint32_t handle, int finger) {
  if (finger < 0) return argError("finger number must be >= 0");
  std::string id;
  {
    std::lock_guard<std::mutex> g(lock);
    ScannerPtr s;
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
    std::lock_guard<std::mutex> g(lock);
    ScannerPtr s;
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
    img.pixels = std::make_shared<std::vector<unsigned char>>(
        pixels, pixels + size_t(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
  return install(handle, std::move(img));
}

int Simulator::liftFinger(uint32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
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
    std::lock_guard<std::mutex> g(lock);
    ScannerPtr s;
    if (int rc = lookup(handle, s)) return rc;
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
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->taps = std::move(taps);
  s->nextTap = 0;
  s->tapPollsOn = pollsOn;
  s->tapPollsLeft = 0;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::fail(ufsim_entry entry, int code, int count) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  if (count < -1) return argError("count must be -1, 0 or more");
  std::lock_guard<std::mutex> g(lock);
  faults[entry] = Fault{code, count};
  return UFSIM_OK;
}

int Simulator::failScanner(uint32_t handle, ufsim_entry entry, int code) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  s->injected[entry] = code;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::setBufferInfo(int width, int height, int resolution, int count) {
  if (count < -1) return argError("count must be -1, 0 or more");
  std::lock_guard<std::mutex> g(lock);
  bufferInfo = BufferInfo{width, height, resolution, count};
  return UFSIM_OK;
}

int Simulator::setEntryDelay(ufsim_entry entry, int ms) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  if (ms < 0) return argError("negative delay");
  std::lock_guard<std::mutex> g(lock);
  delays[entry] = ms;
  return UFSIM_OK;
}

int Simulator::waiting(uint32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  return s->waiting;
}

long Simulator::callCount(ufsim_entry entry) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT) {
    argError("no such entry point");
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  std::lock_guard<std::mutex> g(lock);
  return counts[entry];
}

int Simulator::callLog(ufsim_call* out, int max) {
  if (max < 0 || (max > 0 && !out))
    return argError("null buffer or negative max");
  std::lock_guard<std::mutex> g(lock);
  uint64_t first = std::max(logStart, logTotal > UFSIM_CALL_LOG_CAPACITY
                                          ? logTotal - UFSIM_CALL_LOG_CAPACITY
                                          : 0);
  const uint64_t held = logTotal - first;
  if (!out) return int(held);
  const uint64_t n = std::min<uint64_t>(held, uint64_t(max));
  for (uint64_t k = 0; k < n; ++k)
    out[k] = log[(first + k) % UFSIM_CALL_LOG_CAPACITY];
  return int(n);
}

int Simulator::lastImage(uint32_t handle, unsigned char* out, int capacity,
                         int* width, int* height) {
  if (capacity < 0 || (capacity > 0 && !out))
    return argError("null buffer or negative capacity");
  std::lock_guard<std::mutex> g(lock);
  ScannerPtr s;
  if (int rc = lookup(handle, s)) return rc;
  const Image& img = s->served;
  if (!img.pixels) {
    setLastError("no image served yet");
    return UFSIM_ERR_NO_IMAGE;
  }
  if (width) *width = img.width;
  if (height) *height = img.height;
  if (!out) return UFSIM_OK;
  if (size_t(capacity) < img.pixels->size())
    return argError("buffer too small");
  std::memcpy(out, img.pixels->data(), img.pixels->size());
  return UFSIM_OK;
}
