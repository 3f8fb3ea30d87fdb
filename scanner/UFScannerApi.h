// SPDX-License-Identifier: Apache-2.0
// The scanner SDK's entry points as C function types. The plug-in looks them
// up by name at run time; the simulator exports functions of these types.
// A scanner handle is an opaque 32-bit value. Every result is 0 for success.
#pragma once

#include <stdint.h>

extern "C" {
typedef int (*UFS_InitFn)(void);
typedef int (*UFS_UninitFn)(void);
typedef int (*UFS_GetScannerNumberFn)(int* count);
typedef int (*UFS_GetScannerHandleFn)(int index, uint32_t* handle);
typedef int (*UFS_GetScannerIDFn)(uint32_t handle, char* id);  // 40 bytes
typedef int (*UFS_AbortCapturingFn)(uint32_t handle);
typedef int (*UFS_SetParameterFn)(uint32_t handle, int param, void* value);
typedef int (*UFS_CaptureSingleImageFn)(uint32_t handle);
typedef int (*UFS_GetCaptureImageBufferInfoFn)(uint32_t handle, int* width,
                                               int* height, int* resolution);
typedef int (*UFS_GetCaptureImageBufferFn)(uint32_t handle,
                                           unsigned char* buffer);
typedef int (*UFS_IsFingerOnFn)(uint32_t handle, int* fingerOn);
typedef int (*UFS_ClearCaptureImageBufferFn)(uint32_t handle);
}

// Size of the buffer UFS_GetScannerID writes, terminator included.
constexpr int UFS_SCANNER_ID_SIZE = 40;
// The parameter the capture loop sets to 0 before capturing.
constexpr int UFS_PARAM_CAPTURE_TIMEOUT = 201;

// The twelve entry points by name, in one order: the recording SDK's records
// and the simulator's call log (ufsim_entry) number them alike.
enum UfsEntry : int {
  kUfsInit,
  kUfsUninit,
  kUfsGetScannerNumber,
  kUfsGetScannerHandle,
  kUfsGetScannerId,
  kUfsAbortCapturing,
  kUfsSetParameter,
  kUfsCaptureSingleImage,
  kUfsGetCaptureImageBufferInfo,
  kUfsGetCaptureImageBuffer,
  kUfsIsFingerOn,
  kUfsClearCaptureImageBuffer,
  kUfsEntryCount
};
constexpr const char* kUfsEntryNames[kUfsEntryCount] = {
    "UFS_Init",
    "UFS_Uninit",
    "UFS_GetScannerNumber",
    "UFS_GetScannerHandle",
    "UFS_GetScannerID",
    "UFS_AbortCapturing",
    "UFS_SetParameter",
    "UFS_CaptureSingleImage",
    "UFS_GetCaptureImageBufferInfo",
    "UFS_GetCaptureImageBuffer",
    "UFS_IsFingerOn",
    "UFS_ClearCaptureImageBuffer",
};
