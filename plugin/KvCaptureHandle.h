// SPDX-License-Identifier: Apache-2.0
// KvCaptureHandle: the object a host gets from getVesks. It forwards every
// operation to its capture manager (KvCaptureSuprema), which it owns, and
// makes each a HostCall (plugin/HostCall.h):
//   - an operation called on a thread already inside an operation or the
//     destruction of the same object answers ERR_WRONG_THREAD at once
//     (getName, which cannot fail and waits for nothing, is answered);
//   - `delete` on such a thread frees the handle and leaves the manager to
//     the call under way, which destroys it as it returns. The host's
//     pointer is dead from the nested delete on, as after any delete.
//   - `delete` inside the destruction of the same handle (a host deleting
//     twice, the second time from a window procedure that the first one's
//     waits let run) does nothing.
// A forwarding operation touches nothing of the handle once the manager's
// operation has begun, so a nested delete may free it meanwhile.
#pragma once

#include <stdint.h>

#include "plugin/KvCaptureBase.h"

class KvCaptureSuprema;

class KvCaptureHandle final : public KvCaptureBase {
 public:
  // A handle with a new manager; null when either cannot be allocated.
  static KvCaptureHandle* create() noexcept;
  ~KvCaptureHandle() override;
  KvCaptureHandle(const KvCaptureHandle&) = delete;
  KvCaptureHandle& operator=(const KvCaptureHandle&) = delete;
  // Frees the handle, unless this thread is destroying it already.
  static void operator delete(void* handle) noexcept;

  int32_t startCapture(const char* sensorName, EventCallback eventCallback,
                       ImageCallback imageCallback,
                       int32_t hostValue) noexcept override;
  int32_t stopCapture(const char* sensorName) noexcept override;
  int32_t initialize(EventCallback callback) noexcept override;
  int32_t finalize() noexcept override;
  const char* getName() noexcept override;
  int32_t getScannerId(const char* sensorName,
                       const char** scannerId) noexcept override;
  int32_t reserved7(const char* sensorName) noexcept override;
  int32_t reserved8(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved9(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved10(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved11(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved12(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved13(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved14(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved15(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved16(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved17(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved18(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved19(const char* sensorName, int32_t value) noexcept override;
  int32_t reserved20(const char* sensorName, int32_t first,
                     int32_t second) noexcept override;
  int32_t reserved21(const char* sensorName, int32_t first,
                     int32_t second) noexcept override;

 private:
  explicit KvCaptureHandle(KvCaptureSuprema* owned) : manager(owned) {}
  // Makes `operation` on `owned` a host call; `owned` is passed by value,
  // read before the handle can be freed.
  template <typename Operation>
  static int32_t call(KvCaptureSuprema* owned, Operation operation);
  // Destroys the manager as a host call, so that what the teardown's waits
  // let run cannot call it. `holder`: the handle being freed, if any.
  static void destroy(KvCaptureSuprema* owned, const void* holder);

  KvCaptureSuprema* const manager;
};
