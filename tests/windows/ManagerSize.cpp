// SPDX-License-Identifier: Apache-2.0
// The manager's size, for NestedCallTest, whose <windows.h> cannot meet the
// plug-in's own platform header in one file.
#include "plugin/KvCaptureSuprema.h"

size_t kvManagerSize() { return sizeof(KvCaptureSuprema); }
