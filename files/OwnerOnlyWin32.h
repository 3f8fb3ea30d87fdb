// SPDX-License-Identifier: Apache-2.0
// OwnerOnlyWin32: what the Windows back-ends share to make private files and
// folders, and to say why a system call failed. Windows only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

// The system's text for an error code, without its trailing newline or stop.
std::string systemMessage(DWORD code);

// An access list that grants the calling user alone the access rights
// `rights` (SDDL, e.g. "FA"; with `inherit` "OICI" also to what is created
// inside), protected from the parent's: the Windows form of modes 0600 and
// 0700. Null on failure; free with LocalFree.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor(const char* inherit,
                                         const char* rights);
