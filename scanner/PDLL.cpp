// SPDX-License-Identifier: Apache-2.0
// PDLL: counted loading and unloading, and the owned library name.
#include "scanner/PDLL.h"

#include <string.h>

#include <new>

// The stamp is set before any derived Entry field is built, since each takes its complement:
// 0x00012345 resolves as 0x2345 and starts as 0xDCBA.
PDLL::PDLL() : constructionStamp(GetTickCount()) {}

PDLL::~PDLL() {
  loadCount = 0;
  if (module != nullptr) {
    FreeLibrary(module);
    module = nullptr;
  }
  delete[] libraryName;
  libraryName = nullptr;
}

bool PDLL::setLibraryName(const char* name) {
  if (module != nullptr) return false;
  char* copy = nullptr;
  if (name != nullptr) {
    size_t size = strlen(name) + 1;
    // Copying before the old name is freed keeps that name if allocation fails, and lets `name`
    // point into it.
    copy = new (std::nothrow) char[size];
    if (copy == nullptr) return false;
    memcpy(copy, name, size);
  }
  delete[] libraryName;
  libraryName = copy;
  return true;
}

bool PDLL::load() {
  // Saturates rather than overflow (2^31 unmatched loads).
  if (loadCount < INT32_MAX) ++loadCount;
  // After a failed first load the count stays 1, so a retry must unload first.
  if (loadCount != 1) return false;
  if (retired || libraryName == nullptr) return false;
  module = LoadLibraryA(libraryName);
  return module != nullptr;
}

void PDLL::unload() {
  if (loadCount == 0) return;
  --loadCount;
  if (loadCount > 0) return;
  if (module != nullptr) {
    FreeLibrary(module);
    module = nullptr;
    retired = true;
  }
  // The name goes even if nothing was loaded, so a retry must also set it again.
  delete[] libraryName;
  libraryName = nullptr;
}

void* PDLL::lookup(const char* name, uint32_t argumentBytes) const {
  return FindEntryPoint(module, name, argumentBytes);
}
