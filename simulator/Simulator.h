// SPDX-License-Identifier: Apache-2.0
// Simulator: the state of the simulated scanner bank behind the SDK entry
// points and the ufsim_ control API. One instance per process (instance()),
// created on first use and never destroyed, so that a thread still inside a
// call at process exit finds it alive. A library unloaded leaves it behind:
// a few kB, and what the bank still holds then (scanners not detached,
// their images); the call log, the bulk of it, is in the library's static
// storage and goes with the library.
//
// Locking, so that scanners never wait for each other's work:
// - initLock serialises UFS_Init, UFS_Uninit and reset, which start and join
//   the scenario thread; taken first, and never by the scenario thread;
// - bankLock (shared) guards the list of scanners: looked up shared by every
//   call, taken alone by attach, detach and reset;
// - each scanner's own lock guards its state; every wait is a wait on that
//   scanner's condition variable. A scanner found in the list and detached
//   before its lock is taken counts as not found;
// - configLock guards the faults and the buffer-info override, looked at only
//   while some are set; the call log takes no lock (CallLog).
// Order: initLock, bankLock, a scanner's lock, configLock.
// Images are copied out of a scanner with no lock held: its pixels are
// shared and never change.
// The code is in three files: Simulator.cpp (bank, lifecycle, faults, call
// bookkeeping), SimulatorCapture.cpp (the SDK calls) and
// SimulatorPlacement.cpp (fingers and images placed by the control API).
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "simulator/BankLock.h"
#include "simulator/CallLog.h"
#include "simulator/ImageSource.h"
#include "simulator/PlacedImage.h"
#include "simulator/ScannerBank.h"
#include "simulator/ufsim.h"

class ScenarioRunner;

class Simulator final : public ScannerBank {
 public:
  static Simulator& instance();

  // SDK entry points; entry bookkeeping (count, log, delay, injected code)
  // is done by the caller through enter()/leave().
  int init();
  // init() unless initialised; for the build that has no UFS_Init.
  void ensureInitialized();
  int uninit();
  int getScannerNumber(int* count);
  int getScannerHandle(int index, uint32_t* handle);
  int getScannerId(uint32_t handle, char* id);
  int abortCapturing(uint32_t handle);
  int setParameter(uint32_t handle, int param, void* value);
  int captureSingleImage(uint32_t handle);
  int getCaptureImageBufferInfo(uint32_t handle, int* width, int* height,
                                int* resolution);
  int getCaptureImageBuffer(uint32_t handle, unsigned char* buffer);
  int isFingerOn(uint32_t handle, int* fingerOn);
  int clearCaptureImageBuffer(uint32_t handle);

  // Entry bookkeeping. enter() counts and logs the call, sleeps the entry
  // delay, and returns true with `code` set when an injected code answers
  // the call. leave() records the result in the log.
  struct Call {
    ufsim_entry entry;
    uint64_t seq;
  };
  bool enter(ufsim_entry entry, uint32_t handle, Call& call, int& code);
  int leave(const Call& call, int result);

  // Control API (see ufsim.h).
  int reset();
  int attach(const char* id, uint32_t* handle) override;
  int detach(uint32_t handle) override;
  int setImageSize(uint32_t handle, int width, int height) override;
  int setResolution(uint32_t handle, int dpi) override;
  int setTiming(uint32_t handle, int captureMs, int fingerOnMs) override;
  int setPlacement(uint32_t handle, const char* mode);
  int placeFinger(uint32_t handle, int finger);
  int placeFingerSeed(uint32_t handle, uint64_t seed);
  int placeFingerClass(uint32_t handle, uint64_t seed, const char* fingerClass);
  int placeImageFile(uint32_t handle, const char* path);
  int placeImage(uint32_t handle, int width, int height,
                 const unsigned char* pixels) override;
  int liftFinger(uint32_t handle) override;
  int setTapping(uint32_t handle, int finger, int pollsOn);

  // A placement split in two: prepareFinger takes the next impression
  // number of `finger` on that scanner and renders it at the scanner's size
  // and resolution, outside the lock; placePrepared puts an image made
  // before on the scanner. The scenario makes its images ahead of their time
  // with impression numbers of its own: placePrepared then moves the
  // scanner's count for that finger past `impression`, so a later
  // ufsim_place_finger does not repeat it. `placement` (may be null) gets the
  // placement's serial for placementTaken.
  using Image = PlacedImage;
  int prepareFinger(uint32_t handle, const Finger& finger, Image& image);
  std::string scannerId(uint32_t handle);  // "" when not attached
  int placePrepared(uint32_t handle, Image image, const Finger& finger,
                    int impression, uint64_t* placement) override;
  // True once placement `placement` of that scanner has been captured, or
  // can no longer be: replaced by a later one, or the scanner is gone.
  bool placementTaken(uint32_t handle, uint64_t placement) override;
  int fail(ufsim_entry entry, int code, int count) override;
  // The next call of `entry` on that scanner answers `code` and does nothing
  // else; for UFS_CaptureSingleImage a capture waiting right now returns it.
  int failScanner(uint32_t handle, ufsim_entry entry, int code) override;
  int setBufferInfo(int width, int height, int resolution, int count);
  int setEntryDelay(ufsim_entry entry, int ms);
  int holdScenario(int hold);  // a test seam (ufsim.h)
  int waiting(uint32_t handle);
  long callCount(ufsim_entry entry);
  int callLog(ufsim_call* out, int max);
  int lastImage(uint32_t handle, unsigned char* out, int capacity, int* width,
                int* height);

 private:
  using Clock = std::chrono::steady_clock;

  // On cache lines of its own: scanners used at once write none in common.
  struct alignas(64) Scanner {
    std::mutex lock;  // guards everything below but handle and id
    std::condition_variable changed;  // finger, abort, detach, uninit
    uint32_t handle = 0;
    std::string id;
    bool attached = true;
    int width = UFSIM_DEFAULT_WIDTH;
    int height = UFSIM_DEFAULT_HEIGHT;
    int dpi = UFSIM_DEFAULT_DPI;
    int captureMs = UFSIM_DEFAULT_CAPTURE_MS;
    int fingerOnMs = UFSIM_DEFAULT_FINGER_ON_MS;
    int timeoutMs = 0;            // parameter 201
    bool hardPlacements = false;  // every generated finger placed carelessly

    // Finger state: a placement is captured at most once.
    bool fingerOn = false;
    // Lifted after its capture time while a capture waited: that capture
    // still gets the image, however late its thread runs.
    bool liftedReady = false;
    uint64_t placement = 0;  // serial of the latest placement
    uint64_t captured = 0;   // serial of the placement last captured
    Clock::time_point placedAt;
    Image placed;
    std::map<Finger, int> impressions;  // finger -> next impression

    // Tapping: pre-made impressions served in turn.
    std::vector<Image> taps;
    size_t nextTap = 0;
    int tapPollsOn = 0;
    int tapPollsLeft = 0;

    // Captured image: held until cleared; `served` stays for ufsim_last_image.
    bool holding = false;
    Image served;
    bool infoOverridden = false;  // last info call reported injected values
    int infoWidth = 0, infoHeight = 0;

    uint64_t aborts = 0;  // bumped by UFS_AbortCapturing; waiters compare
    int injected[UFSIM_ENTRY_COUNT] = {};  // failScanner codes, 0: none
    int waiting = 0;  // captures registered and not yet returned
  };
  using ScannerPtr = std::shared_ptr<Scanner>;

  // A scanner with its lock held, or none (ok() false).
  struct Locked {
    ScannerPtr s;
    std::unique_lock<std::mutex> guard;
    bool ok() const { return bool(s); }
    Scanner* operator->() const { return s.get(); }
  };

  Simulator();

  ScannerPtr find(uint32_t handle);  // in the list; takes bankLock shared
  // The attached scanner `handle`, locked; none if there is no such scanner
  // or it was detached before its lock was taken.
  Locked locked(uint32_t handle);
  // locked(), setting the error text when there is none.
  int lookup(uint32_t handle, Locked& s);
  void detachLocked(Scanner& s);  // needs bankLock alone and s.lock
  bool initialized() const {
    return initCount.load(std::memory_order_acquire) > 0;
  }
  int placeRendered(uint32_t handle, const Finger& finger);
  int install(uint32_t handle, Image image, uint64_t* placement = nullptr);
  static int argError(const char* what);

  std::mutex initLock;
  // Changed under initLock; read anywhere. Scanners waiting in a call are
  // notified under their lock after a change to 0.
  std::atomic<int> initCount{0};

  BankLock bankLock;
  uint32_t nextHandle = 0x51000001;  // guarded by bankLock, as the two below
  std::vector<ScannerPtr> scanners;  // attach order
  std::map<uint32_t, bool> gone;     // handles detached (for IsFingerOn)

  struct Fault {
    int code = 0;
    int count = 0;  // -1 always
  };
  std::mutex configLock;
  Fault faults[UFSIM_ENTRY_COUNT];  // guarded by configLock, as bufferInfo
  struct BufferInfo {
    int width = 0, height = 0, resolution = 0, count = 0;
  } bufferInfo;
  // Set while a fault or a buffer-info override may answer a call, so that
  // calls look at configLock only then.
  std::atomic<bool> faultsSet{false};
  std::atomic<bool> bufferInfoSet{false};
  // failScanner codes not yet answered, over all scanners.
  std::atomic<int> scannerFaults{0};
  std::atomic<int> delays[UFSIM_ENTRY_COUNT] = {};

  CallLog& calls;  // static storage, see Simulator.cpp

  std::unique_ptr<ScenarioRunner> scenario;  // guarded by initLock
  bool holdScenarioOn = false;               // guarded by initLock
};

// Sets the calling thread's ufsim_last_error text.
void setLastError(const std::string& text);
const char* lastError();
