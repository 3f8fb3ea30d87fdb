// SPDX-License-Identifier: Apache-2.0
// The part of <dlfcn.h> the tests use, over the Windows loader, for the
// Windows build of the tests: this folder is on their include path there
// only, and dlfcn.cpp holds the definitions, so no test sees <windows.h>.
// Windows has no global symbol namespace: RTLD_DEFAULT looks in the program
// alone, and RTLD_GLOBAL and RTLD_LOCAL change nothing.
#pragma once

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4
#define RTLD_DEFAULT nullptr

// As their POSIX namesakes; dlerror describes the calling thread's last
// failure once, then answers null.
void* dlopen(const char* path, int flags);
void* dlsym(void* module, const char* name);
int dlclose(void* module);
const char* dlerror();
