// SPDX-License-Identifier: Apache-2.0
// A DLL that loads libraries through the plug-in's platform layer, built in
// a folder of its own: the plug-in's place in the SDK search test.
#include <string>

#include "platform/Kernel32.h"
#include "platform/Platform.h"

extern "C" __declspec(dllexport) void* probeLoad(const char* fileName) {
  return LoadLibraryA(fileName);
}

extern "C" __declspec(dllexport) int probeFree(void* module) {
  return FreeLibrary(module) ? 1 : 0;
}

// Why the last load failed, as the platform layer describes it.
extern "C" __declspec(dllexport) const char* probeFailure() {
  static std::string text;
  text = kernel32::loadFailure();
  return text.c_str();
}
