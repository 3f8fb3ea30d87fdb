// SPDX-License-Identifier: Apache-2.0
// SupremaInter: the binding of the scanner SDK library, one call operation
// per SDK entry point, named as the entry point and passing its arguments
// unchanged.
//
// Rules for callers (see PDLL for the rest):
// - Name and load the library with setLibraryName and load, on one thread
//   before any call; unload after the last call has returned.
// - The calls may be made from any number of threads at once.
// - A call that cannot be made (no library loaded, or the entry point missing
//   from it) is not made and yields 0, which looks like success: clear every
//   output before the call. The binding itself never writes an output.
#pragma once

#include <stdint.h>

#include "scanner/PDLL.h"
#include "scanner/UFScannerApi.h"

class SupremaInter : public PDLL {
 public:
  SupremaInter();

  // The call operations are defined here so that a resolved call is inlined
  // into its caller: one comparison and one indirect call.
  int UFS_Init() { return callEntry(UFS_InitEntry, "UFS_Init"); }
  int UFS_Uninit() { return callEntry(UFS_UninitEntry, "UFS_Uninit"); }
  int UFS_GetScannerNumber(int* count) {
    return callEntry(UFS_GetScannerNumberEntry, "UFS_GetScannerNumber", count);
  }
  int UFS_GetScannerHandle(int index, uint32_t* handle) {
    return callEntry(UFS_GetScannerHandleEntry, "UFS_GetScannerHandle", index,
                     handle);
  }
  int UFS_GetScannerID(uint32_t handle, char* id) {
    return callEntry(UFS_GetScannerIDEntry, "UFS_GetScannerID", handle, id);
  }
  int UFS_AbortCapturing(uint32_t handle) {
    return callEntry(UFS_AbortCapturingEntry, "UFS_AbortCapturing", handle);
  }
  int UFS_SetParameter(uint32_t handle, int param, void* value) {
    return callEntry(UFS_SetParameterEntry, "UFS_SetParameter", handle, param,
                     value);
  }
  int UFS_CaptureSingleImage(uint32_t handle) {
    return callEntry(UFS_CaptureSingleImageEntry, "UFS_CaptureSingleImage",
                     handle);
  }
  int UFS_GetCaptureImageBufferInfo(uint32_t handle, int* width, int* height,
                                    int* resolution) {
    return callEntry(UFS_GetCaptureImageBufferInfoEntry,
                     "UFS_GetCaptureImageBufferInfo", handle, width, height,
                     resolution);
  }
  int UFS_GetCaptureImageBuffer(uint32_t handle, unsigned char* buffer) {
    return callEntry(UFS_GetCaptureImageBufferEntry,
                     "UFS_GetCaptureImageBuffer", handle, buffer);
  }
  int UFS_IsFingerOn(uint32_t handle, int* fingerOn) {
    return callEntry(UFS_IsFingerOnEntry, "UFS_IsFingerOn", handle, fingerOn);
  }
  int UFS_ClearCaptureImageBuffer(uint32_t handle) {
    return callEntry(UFS_ClearCaptureImageBufferEntry,
                     "UFS_ClearCaptureImageBuffer", handle);
  }

  // Whether UFS_IsFingerOn can be called: without it a poll answers 0 and
  // leaves the flag as it was, so a finger would never be seen lifted.
  bool hasIsFingerOn() {
    return hasEntry(UFS_IsFingerOnEntry, "UFS_IsFingerOn");
  }

 private:
  // The cache entries, in this order.
  Entry<UFS_InitFn> UFS_InitEntry{*this};
  Entry<UFS_UninitFn> UFS_UninitEntry{*this};
  Entry<UFS_GetScannerNumberFn> UFS_GetScannerNumberEntry{*this};
  Entry<UFS_AbortCapturingFn> UFS_AbortCapturingEntry{*this};
  Entry<UFS_CaptureSingleImageFn> UFS_CaptureSingleImageEntry{*this};
  Entry<UFS_ClearCaptureImageBufferFn> UFS_ClearCaptureImageBufferEntry{*this};
  Entry<UFS_GetScannerHandleFn> UFS_GetScannerHandleEntry{*this};
  Entry<UFS_GetScannerIDFn> UFS_GetScannerIDEntry{*this};
  Entry<UFS_GetCaptureImageBufferFn> UFS_GetCaptureImageBufferEntry{*this};
  Entry<UFS_IsFingerOnFn> UFS_IsFingerOnEntry{*this};
  Entry<UFS_SetParameterFn> UFS_SetParameterEntry{*this};
  Entry<UFS_GetCaptureImageBufferInfoFn> UFS_GetCaptureImageBufferInfoEntry{
      *this};
};
