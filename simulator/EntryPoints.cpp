// SPDX-License-Identifier: Apache-2.0
// EntryPoints: the twelve SDK entry points with C linkage, each a thin shell
// over Simulator: count and log the call, sleep an entry delay, answer an
// injected code, else do the work. Nothing throws out of them.
// Built once per library variant: UFSIM_NO_INIT, UFSIM_NO_FINGERON and
// UFSIM_NO_ABORT leave out UFS_Init, UFS_IsFingerOn and UFS_AbortCapturing;
// UFSIM_STDCALL makes them __stdcall on 32-bit Windows (ufsim.h).
#include <type_traits>

#include "scanner/UFScannerApi.h"
#include "simulator/Simulator.h"
#include "simulator/ufsim.h"

#ifndef UFSIM_STDCALL  // the types name the C default
static_assert(std::is_same_v<decltype(&UFS_Init), UFS_InitFn>);
static_assert(std::is_same_v<decltype(&UFS_Uninit), UFS_UninitFn>);
static_assert(
    std::is_same_v<decltype(&UFS_GetScannerNumber), UFS_GetScannerNumberFn>);
static_assert(
    std::is_same_v<decltype(&UFS_GetScannerHandle), UFS_GetScannerHandleFn>);
static_assert(std::is_same_v<decltype(&UFS_GetScannerID), UFS_GetScannerIDFn>);
static_assert(
    std::is_same_v<decltype(&UFS_AbortCapturing), UFS_AbortCapturingFn>);
static_assert(std::is_same_v<decltype(&UFS_SetParameter), UFS_SetParameterFn>);
static_assert(std::is_same_v<decltype(&UFS_CaptureSingleImage),
                             UFS_CaptureSingleImageFn>);
static_assert(std::is_same_v<decltype(&UFS_GetCaptureImageBufferInfo),
                             UFS_GetCaptureImageBufferInfoFn>);
static_assert(std::is_same_v<decltype(&UFS_GetCaptureImageBuffer),
                             UFS_GetCaptureImageBufferFn>);
static_assert(std::is_same_v<decltype(&UFS_IsFingerOn), UFS_IsFingerOnFn>);
static_assert(std::is_same_v<decltype(&UFS_ClearCaptureImageBuffer),
                             UFS_ClearCaptureImageBufferFn>);
#endif
static_assert(UFS_PARAM_CAPTURE_TIMEOUT == UFSIM_PARAM_CAPTURE_TIMEOUT);
static_assert(UFS_SCANNER_ID_SIZE == UFSIM_MAX_ID_LENGTH + 1);

namespace {

// Runs `work` as entry `entry` of scanner `handle`.
template <class Work>
int call(ufsim_entry entry, uint32_t handle, Work work) {
  try {
    Simulator& sim = Simulator::instance();
#ifdef UFSIM_NO_INIT
    // A library without UFS_Init cannot be started by its host: it is
    // started by whatever call comes first, and again after a final Uninit.
    if (entry != UFSIM_UNINIT) sim.ensureInitialized();
#endif
    Simulator::Call c;
    int code = 0;
    if (sim.enter(entry, handle, c, code)) return sim.leave(c, code);
    return sim.leave(c, work(sim));
  } catch (...) {
    return UFSIM_ERR_BAD_ARGUMENT;  // out of memory inside the simulator
  }
}

}  // namespace

extern "C" {

#ifndef UFSIM_NO_INIT
int UFSIM_CALL UFS_Init(void) {
  return call(UFSIM_INIT, 0, [](Simulator& s) { return s.init(); });
}
#endif

int UFSIM_CALL UFS_Uninit(void) {
  return call(UFSIM_UNINIT, 0, [](Simulator& s) { return s.uninit(); });
}

int UFSIM_CALL UFS_GetScannerNumber(int* count) {
  return call(UFSIM_GET_SCANNER_NUMBER, 0,
              [=](Simulator& s) { return s.getScannerNumber(count); });
}

int UFSIM_CALL UFS_GetScannerHandle(int index, uint32_t* handle) {
  return call(UFSIM_GET_SCANNER_HANDLE, 0,
              [=](Simulator& s) { return s.getScannerHandle(index, handle); });
}

int UFSIM_CALL UFS_GetScannerID(uint32_t handle, char* id) {
  return call(UFSIM_GET_SCANNER_ID, handle,
              [=](Simulator& s) { return s.getScannerId(handle, id); });
}

#ifndef UFSIM_NO_ABORT
int UFSIM_CALL UFS_AbortCapturing(uint32_t handle) {
  return call(UFSIM_ABORT_CAPTURING, handle,
              [=](Simulator& s) { return s.abortCapturing(handle); });
}
#endif

int UFSIM_CALL UFS_SetParameter(uint32_t handle, int param, void* value) {
  return call(UFSIM_SET_PARAMETER, handle, [=](Simulator& s) {
    return s.setParameter(handle, param, value);
  });
}

int UFSIM_CALL UFS_CaptureSingleImage(uint32_t handle) {
  return call(UFSIM_CAPTURE_SINGLE_IMAGE, handle,
              [=](Simulator& s) { return s.captureSingleImage(handle); });
}

int UFSIM_CALL UFS_GetCaptureImageBufferInfo(uint32_t handle, int* width,
                                             int* height, int* resolution) {
  return call(UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO, handle, [=](Simulator& s) {
    return s.getCaptureImageBufferInfo(handle, width, height, resolution);
  });
}

int UFSIM_CALL UFS_GetCaptureImageBuffer(uint32_t handle,
                                         unsigned char* buffer) {
  return call(UFSIM_GET_CAPTURE_IMAGE_BUFFER, handle, [=](Simulator& s) {
    return s.getCaptureImageBuffer(handle, buffer);
  });
}

#ifndef UFSIM_NO_FINGERON
int UFSIM_CALL UFS_IsFingerOn(uint32_t handle, int* fingerOn) {
  return call(UFSIM_IS_FINGER_ON, handle,
              [=](Simulator& s) { return s.isFingerOn(handle, fingerOn); });
}
#endif

int UFSIM_CALL UFS_ClearCaptureImageBuffer(uint32_t handle) {
  return call(UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER, handle,
              [=](Simulator& s) { return s.clearCaptureImageBuffer(handle); });
}

}  // extern "C"
