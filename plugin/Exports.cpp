// SPDX-License-Identifier: Apache-2.0
// The plug-in's two exported entry points and its plug-in list. The list is
// zero-initialised static storage: loading the library runs no code.
#include <new>

#include "platform/ThreadSupport.h"
#include "plugin/KvCaptureBase.h"
#include "plugin/KvCaptureHandle.h"

namespace {

KvCaptureBase* plugins[2];  // {the object of the last accepted call, null}

}  // namespace

extern "C" {

KV_EXPORT KvCaptureBase** getVesks(void) {
  // From the first object on, the DLL stays loaded (ThreadSupport.h).
  KeepModuleLoaded();
  // An object that cannot be allocated leaves the list empty.
  plugins[0] = KvCaptureHandle::create();
  plugins[1] = nullptr;
  return plugins;
}

KV_EXPORT KvCaptureBase** getVesksEx(int32_t first, int32_t second) {
  const bool accepted =
      (first == -1 && second == -1) ||
      (first == KV_HANDSHAKE_FIRST && second == KV_HANDSHAKE_SECOND);
  if (accepted) return getVesks();
  plugins[0] = nullptr;
  plugins[1] = nullptr;
  return plugins;
}

}  // extern "C"
