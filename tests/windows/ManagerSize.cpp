// SPDX-License-Identifier: Apache-2.0
// The sizes of the manager and of the host's handle of it, for
// NestedCallTest, whose <windows.h> cannot meet the plug-in's own platform
// header in one file.
#include "plugin/KvCaptureHandle.h"
#include "plugin/KvCaptureSuprema.h"

size_t kvManagerSize() { return sizeof(KvCaptureSuprema); }
size_t kvHandleSize() { return sizeof(KvCaptureHandle); }
