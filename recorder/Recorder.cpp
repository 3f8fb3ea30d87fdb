// SPDX-License-Identifier: Apache-2.0
// Recorder: the recording SDK's twelve entry points. Each forwards its call
// unchanged to the real SDK (loaded from UFSREC_SDK by the first call) and
// queues a record of it for RecordWriter: entry, handle, arguments, result,
// outputs, calling thread, start and duration. Nothing here touches a file.
// A recording runs from the first UFS_Init until the UFS_Uninit that matches
// it (or until the library is unloaded or the process exits: its end line then
// says "exit without UFS_Uninit"), into UFSREC_DIR.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "record/RecordFormat.h"
#include "recorder/RecordWriter.h"
#include "scanner/UFScannerApi.h"
#include "threads/ThreadLocal.h"

#define UFSREC_API extern "C" __attribute__((visibility("default")))

// Answer of every entry point when the real SDK could not be loaded.
constexpr int UFSREC_ERR_NO_SDK = -201;
// Over an SDK without UFS_IsFingerOn, the longest one call of the stand-in
// waits for an abort of its scanner (see UFS_IsFingerOn below).
constexpr int kAbsentFingerOnWaitMs = 100;

UFSREC_API int UFS_Init(void);

namespace {

struct RealSdk {
  void* library = nullptr;
  UFS_InitFn init = nullptr;
  UFS_UninitFn uninit = nullptr;
  UFS_GetScannerNumberFn getScannerNumber = nullptr;
  UFS_GetScannerHandleFn getScannerHandle = nullptr;
  UFS_GetScannerIDFn getScannerId = nullptr;
  UFS_AbortCapturingFn abortCapturing = nullptr;
  UFS_SetParameterFn setParameter = nullptr;
  UFS_CaptureSingleImageFn captureSingleImage = nullptr;
  UFS_GetCaptureImageBufferInfoFn getInfo = nullptr;
  UFS_GetCaptureImageBufferFn getBuffer = nullptr;
  UFS_IsFingerOnFn isFingerOn = nullptr;
  UFS_ClearCaptureImageBufferFn clearBuffer = nullptr;
};

template <class Fn>
void bind(void* library, const char* name, Fn& fn) {
  void* address = ::dlsym(library, name);
  static_assert(sizeof address == sizeof fn);
  std::memcpy(&fn, &address, sizeof fn);
}

// Process-wide state, never destroyed: a host that returns from main while
// its threads still call in (no UFS_Uninit) runs the library's teardown under
// them, and they must still find it all there.
struct Recorder {
  std::mutex loadLock;
  std::atomic<bool> loaded{false};
  bool loadFailed = false;  // guarded by loadLock
  RealSdk sdk;
  int inits = 0;  // successful UFS_Init calls not yet matched; loadLock
  RecordWriter writer;
  std::atomic<uint32_t> threads{0};
  // Image size of the last successful info call, per handle: the size of the
  // buffer the next fetch fills.
  std::mutex sizeLock;
  std::unordered_map<uint32_t, std::pair<int, int>> sizes;
  // Aborts per handle and UFS_Uninit calls, for the stand-in of an absent
  // UFS_IsFingerOn; guarded by abortLock.
  std::mutex abortLock;
  std::condition_variable aborted;
  std::unordered_map<uint32_t, uint64_t> aborts;
  uint64_t uninits = 0;

  // The real SDK stays loaded: it may keep threads or state of its own
  // beyond its last call, as SDKs that are never unloaded do.

  // Loads the real SDK once; false (with a message when `loud`) when it
  // cannot be loaded.
  bool load(bool loud) {
    if (loaded.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(loadLock);
    if (loaded.load(std::memory_order_relaxed)) return true;
    std::string why;
    const char* path = std::getenv("UFSREC_SDK");
    if (!path || !*path) {
      why = "UFSREC_SDK is not set: name the scanner SDK's file to record";
    } else if (void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
      Dl_info self;
      void* me = nullptr;
      if (::dladdr(reinterpret_cast<void*>(&UFS_Init), &self) && self.dli_fname)
        me = ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
      if (me) ::dlclose(me);
      if (me == library) {
        ::dlclose(library);
        why = std::string("UFSREC_SDK=") + path +
              " is the recording SDK itself: name the real SDK's file";
      } else {
        sdk.library = library;
        bind(library, kUfsEntryNames[kUfsInit], sdk.init);
        bind(library, kUfsEntryNames[kUfsUninit], sdk.uninit);
        bind(library, kUfsEntryNames[kUfsGetScannerNumber],
             sdk.getScannerNumber);
        bind(library, kUfsEntryNames[kUfsGetScannerHandle],
             sdk.getScannerHandle);
        bind(library, kUfsEntryNames[kUfsGetScannerId], sdk.getScannerId);
        bind(library, kUfsEntryNames[kUfsAbortCapturing], sdk.abortCapturing);
        bind(library, kUfsEntryNames[kUfsSetParameter], sdk.setParameter);
        bind(library, kUfsEntryNames[kUfsCaptureSingleImage],
             sdk.captureSingleImage);
        bind(library, kUfsEntryNames[kUfsGetCaptureImageBufferInfo],
             sdk.getInfo);
        bind(library, kUfsEntryNames[kUfsGetCaptureImageBuffer], sdk.getBuffer);
        bind(library, kUfsEntryNames[kUfsIsFingerOn], sdk.isFingerOn);
        bind(library, kUfsEntryNames[kUfsClearCaptureImageBuffer],
             sdk.clearBuffer);
        loaded.store(true, std::memory_order_release);
        return true;
      }
    } else {
      const char* e = ::dlerror();
      why = std::string("cannot load UFSREC_SDK=") + path + ": " +
            (e ? e : "unknown error");
    }
    if (loud || !loadFailed) std::fprintf(stderr, "ufsrec: %s\n", why.c_str());
    loadFailed = true;
    return false;
  }
};

Recorder& recorder() {
  static Recorder* r = new Recorder;  // never freed, see above
  return *r;
}

// When the library is unloaded or the process exits: the writer thread is
// joined while its code is still mapped, after writing what is queued and an
// end line marked "exit without UFS_Uninit" if the recording was still on.
// The state stays: calls still coming in are forwarded, unrecorded.
struct Unload {
  ~Unload() { recorder().writer.closeForGood(kIncompleteExit); }
} unload;

uint32_t threadNumber() {
  thread_local uint32_t number KV_DYNAMIC_TLS = 0;  // see ThreadLocal.h
  if (!number) number = ++recorder().threads;
  return number;
}

// One call under way: its start time, then its record.
class Probe {
 public:
  Probe(int entry, uint32_t handle = 0) : r(recorder()) {
    if (!r.writer.recording()) return;
    on = true;
    rec.entry = entry;
    rec.handle = handle;
    rec.thread = threadNumber();
    rec.t = r.writer.microsNow();
  }
  bool recording() const { return on; }
  CallRecord& record() { return rec; }
  int done(int result, bool absent = false) {
    if (!on) return result;
    rec.dur = r.writer.microsNow() - rec.t;
    rec.result = result;
    rec.absent = absent;
    r.writer.push(std::move(rec));
    return result;
  }

 private:
  Recorder& r;
  bool on = false;
  CallRecord rec;
};

// Calls `fn` with the arguments, or answers 0 for an entry the real SDK
// lacks, as a host's binding answers for a call it cannot make.
template <class Fn, class... Args>
int forward(Probe& p, Fn fn, Args... args) {
  if (!fn) return p.done(0, true);
  return p.done(fn(args...));
}

}  // namespace

UFSREC_API int UFS_Init(void) {
  Recorder& r = recorder();
  if (!r.load(true)) return UFSREC_ERR_NO_SDK;
  {
    std::lock_guard<std::mutex> g(r.loadLock);
    if (r.inits == 0 && !r.writer.recording()) {
      const char* dir = std::getenv("UFSREC_DIR");
      if (dir && *dir) {
        r.writer.open(dir);
      } else {
        std::fprintf(stderr, "ufsrec: UFSREC_DIR is not set; not recording\n");
      }
    }
  }
  Probe p(kUfsInit);
  const int result = forward(p, r.sdk.init);
  if (result == 0) {
    std::lock_guard<std::mutex> g(r.loadLock);
    ++r.inits;
  }
  return result;
}

UFSREC_API int UFS_Uninit(void) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsUninit);
  const int result = forward(p, r.sdk.uninit);
  {
    std::lock_guard<std::mutex> g(r.abortLock);
    ++r.uninits;
  }
  r.aborted.notify_all();
  std::lock_guard<std::mutex> g(r.loadLock);
  if (result == 0 && r.inits > 0 && --r.inits == 0) r.writer.close();
  return result;
}

UFSREC_API int UFS_GetScannerNumber(int* count) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsGetScannerNumber);
  if (!r.sdk.getScannerNumber) return p.done(0, true);
  const int result = r.sdk.getScannerNumber(count);
  if (p.recording() && count) {
    p.record().a = *count;
    p.record().has |= kHasA;
  }
  return p.done(result);
}

UFSREC_API int UFS_GetScannerHandle(int index, uint32_t* handle) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsGetScannerHandle);
  p.record().a = index;
  if (!r.sdk.getScannerHandle) return p.done(0, true);
  const int result = r.sdk.getScannerHandle(index, handle);
  if (p.recording() && handle) {
    p.record().listed = *handle;
    p.record().has |= kHasB;
  }
  return p.done(result);
}

UFSREC_API int UFS_GetScannerID(uint32_t handle, char* id) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsGetScannerId, handle);
  if (!r.sdk.getScannerId) return p.done(0, true);
  const int result = r.sdk.getScannerId(handle, id);
  if (p.recording() && id) {
    std::memcpy(p.record().id, id, UFS_SCANNER_ID_SIZE);
    p.record().has |= kHasId;
  }
  return p.done(result);
}

UFSREC_API int UFS_AbortCapturing(uint32_t handle) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsAbortCapturing, handle);
  {
    std::lock_guard<std::mutex> g(r.abortLock);
    ++r.aborts[handle];
  }
  r.aborted.notify_all();
  return forward(p, r.sdk.abortCapturing, handle);
}

UFSREC_API int UFS_SetParameter(uint32_t handle, int param, void* value) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsSetParameter, handle);
  p.record().a = param;
  // Only the parameter known to hold an int is read.
  if (p.recording() && value && param == UFS_PARAM_CAPTURE_TIMEOUT) {
    std::memcpy(&p.record().b, value, sizeof(int));
    p.record().has |= kHasB;
  }
  return forward(p, r.sdk.setParameter, handle, param, value);
}

UFSREC_API int UFS_CaptureSingleImage(uint32_t handle) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsCaptureSingleImage, handle);
  return forward(p, r.sdk.captureSingleImage, handle);
}

UFSREC_API int UFS_GetCaptureImageBufferInfo(uint32_t handle, int* width,
                                             int* height, int* resolution) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsGetCaptureImageBufferInfo, handle);
  if (!r.sdk.getInfo) return p.done(0, true);
  const int result = r.sdk.getInfo(handle, width, height, resolution);
  if (p.recording()) {
    CallRecord& rec = p.record();
    if (width) rec.a = *width, rec.has |= kHasA;
    if (height) rec.b = *height, rec.has |= kHasB;
    if (resolution) rec.c = *resolution, rec.has |= kHasC;
    const bool usable = result == 0 && width && height && *width > 0 &&
                        *height > 0 &&
                        static_cast<long long>(*width) * *height <= INT_MAX;
    std::lock_guard<std::mutex> g(r.sizeLock);
    if (usable) {
      r.sizes[handle] = {*width, *height};
    } else {
      r.sizes.erase(handle);
    }
  }
  return p.done(result);
}

UFSREC_API int UFS_GetCaptureImageBuffer(uint32_t handle,
                                         unsigned char* buffer) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsGetCaptureImageBuffer, handle);
  if (!r.sdk.getBuffer) return p.done(0, true);
  const int result = r.sdk.getBuffer(handle, buffer);
  if (p.recording() && result == 0 && buffer) {
    std::pair<int, int> size{0, 0};
    {
      std::lock_guard<std::mutex> g(r.sizeLock);
      auto it = r.sizes.find(handle);
      if (it != r.sizes.end()) size = it->second;
    }
    // The buffer holds as many bytes as the last info call announced; the
    // image is copied here and encoded on the writer thread.
    if (size.first > 0) {
      const size_t bytes = size_t(size.first) * size_t(size.second);
      CallRecord& rec = p.record();
      rec.pixels.reset(new (std::nothrow) unsigned char[bytes]);
      if (rec.pixels) {
        std::memcpy(rec.pixels.get(), buffer, bytes);
        rec.a = size.first;
        rec.b = size.second;
        rec.has |= kHasA | kHasB;
      }
    }
  }
  return p.done(result);
}

UFSREC_API int UFS_IsFingerOn(uint32_t handle, int* fingerOn) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsIsFingerOn, handle);
  if (p.recording() && fingerOn) {
    p.record().a = *fingerOn;
    p.record().has |= kHasA;
  }
  if (!r.sdk.isFingerOn) {
    // A host without the entry point waits for its stop instead of polling
    // (the finger counts as on until then), and one that finds it must not
    // poll harder for being recorded: the stand-in answers 0, flag
    // unchanged, once the scanner's capture is aborted or the SDK uninit,
    // and at the latest after kAbsentFingerOnWaitMs.
    std::unique_lock<std::mutex> g(r.abortLock);
    const uint64_t abortsBefore = r.aborts[handle];
    const uint64_t uninitsBefore = r.uninits;
    r.aborted.wait_for(
        g, std::chrono::milliseconds(kAbsentFingerOnWaitMs), [&] {
          return r.aborts[handle] != abortsBefore || r.uninits != uninitsBefore;
        });
    g.unlock();
    return p.done(0, true);
  }
  const int result = r.sdk.isFingerOn(handle, fingerOn);
  if (p.recording() && fingerOn) {
    p.record().b = *fingerOn;
    p.record().has |= kHasB;
  }
  return p.done(result);
}

UFSREC_API int UFS_ClearCaptureImageBuffer(uint32_t handle) {
  Recorder& r = recorder();
  if (!r.load(false)) return UFSREC_ERR_NO_SDK;
  Probe p(kUfsClearCaptureImageBuffer, handle);
  return forward(p, r.sdk.clearBuffer, handle);
}
