// SPDX-License-Identifier: Apache-2.0
#include "plugin/KvCaptureHandle.h"

#include <new>

#include "plugin/HostCall.h"
#include "plugin/KvCaptureSuprema.h"

KvCaptureHandle* KvCaptureHandle::create() noexcept {
  KvCaptureSuprema* owned = new (std::nothrow) KvCaptureSuprema();
  if (!owned) return nullptr;
  KvCaptureHandle* handle = new (std::nothrow) KvCaptureHandle(owned);
  if (!handle) delete owned;
  return handle;
}

// Inside a call of the manager on this thread, that call destroys it as it
// returns (this one may be waiting for threads that the manager's teardown
// would wait for too, and holds its locks); otherwise it is destroyed here.
// A delete inside the destruction of the same handle runs this destructor
// again within the first, which returns at once and leaves the memory to
// the first (operator delete below): nothing of the handle is changed by
// it. The vptr check of the undefined-behaviour sanitizer (which clears the
// vptr as a destructor ends, to catch calls after it) is kept out of this
// one destructor, whose second run the first outlives by design.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
KvCaptureHandle::~KvCaptureHandle() {
  KvCaptureSuprema* const owned = manager;
  if (HostCall::deferDestroy(owned)) return;
  destroy(owned, this);
}

void KvCaptureHandle::operator delete(void* handle) noexcept {
  if (!HostCall::isDestroying(handle)) ::operator delete(handle);
}

void KvCaptureHandle::destroy(KvCaptureSuprema* owned, const void* holder) {
  HostCall teardown(owned, holder);
  delete owned;
}

template <typename Operation>
int32_t KvCaptureHandle::call(KvCaptureSuprema* owned, Operation operation) {
  HostCall record(owned);
  if (record.nested()) return ERR_WRONG_THREAD;
  const int32_t result = operation(*owned);
  if (record.leave()) destroy(owned, nullptr);  // deleted from inside the call
  return result;
}

int32_t KvCaptureHandle::startCapture(const char* sensorName,
                                      EventCallback eventCallback,
                                      ImageCallback imageCallback,
                                      int32_t hostValue) noexcept {
  return call(manager, [&](KvCaptureSuprema& owned) {
    return owned.startCapture(sensorName, eventCallback, imageCallback,
                              hostValue);
  });
}

int32_t KvCaptureHandle::stopCapture(const char* sensorName) noexcept {
  return call(manager, [&](KvCaptureSuprema& owned) {
    return owned.stopCapture(sensorName);
  });
}

int32_t KvCaptureHandle::initialize(EventCallback callback) noexcept {
  return call(manager, [&](KvCaptureSuprema& owned) {
    return owned.initialize(callback);
  });
}

int32_t KvCaptureHandle::finalize() noexcept {
  return call(manager,
              [](KvCaptureSuprema& owned) { return owned.finalize(); });
}

const char* KvCaptureHandle::getName() noexcept { return manager->getName(); }

int32_t KvCaptureHandle::getScannerId(const char* sensorName,
                                      const char** scannerId) noexcept {
  return call(manager, [&](KvCaptureSuprema& owned) {
    return owned.getScannerId(sensorName, scannerId);
  });
}

int32_t KvCaptureHandle::reserved7(const char* sensorName) noexcept {
  return call(manager, [&](KvCaptureSuprema& owned) {
    return owned.reserved7(sensorName);
  });
}

#define KV_RESERVED_1(n)                                         \
  int32_t KvCaptureHandle::reserved##n(const char* sensorName,   \
                                       int32_t value) noexcept { \
    return call(manager, [&](KvCaptureSuprema& owned) {          \
      return owned.reserved##n(sensorName, value);               \
    });                                                          \
  }
#define KV_RESERVED_2(n)                                                      \
  int32_t KvCaptureHandle::reserved##n(const char* sensorName, int32_t first, \
                                       int32_t second) noexcept {             \
    return call(manager, [&](KvCaptureSuprema& owned) {                       \
      return owned.reserved##n(sensorName, first, second);                    \
    });                                                                       \
  }
KV_RESERVED_1(8)
KV_RESERVED_1(9)
KV_RESERVED_1(10)
KV_RESERVED_1(11)
KV_RESERVED_1(12)
KV_RESERVED_1(13)
KV_RESERVED_1(14)
KV_RESERVED_1(15)
KV_RESERVED_1(16)
KV_RESERVED_1(17)
KV_RESERVED_1(18)
KV_RESERVED_1(19)
KV_RESERVED_2(20)
KV_RESERVED_2(21)
#undef KV_RESERVED_1
#undef KV_RESERVED_2
