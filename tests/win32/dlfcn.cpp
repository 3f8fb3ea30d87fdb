// SPDX-License-Identifier: Apache-2.0
// dlopen, dlsym, dlclose and dlerror for the Windows build of the tests.
#include "dlfcn.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

namespace {

// One string per thread, so a failure on one thread neither shows up in nor overwrites another
// thread's dlerror.
std::string& lastError() {
  static thread_local std::string text;
  return text;
}

// Hands the result back unchanged so that callers can return it directly. A success leaves earlier
// text standing until dlerror takes it. Error 126 on x.dll gives "cannot load x.dll (error 126)".
void* noteFailure(void* result, const char* what, const char* name) {
  if (result == nullptr) {
    char code[32];
    snprintf(code, sizeof code, " (error %lu)", GetLastError());
    lastError() = std::string(what) + " " + (name ? name : "(null)") + code;
  }
  return result;
}

// The Windows loader matches full paths with backslashes only.
std::string windowsPath(const char* path) {
  std::string converted(path);
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

}  // namespace

void* dlopen(const char* path, int flags) {
  if (path == nullptr) return GetModuleHandleA(nullptr);
  const std::string name = windowsPath(path);
  HMODULE module = nullptr;
  if ((flags & RTLD_NOLOAD) != 0) {
    // Takes a reference, as dlopen does, for the dlclose that follows.
    if (!GetModuleHandleExA(0, name.c_str(), &module)) module = nullptr;
  } else {
    module = LoadLibraryA(name.c_str());
  }
  return noteFailure(module, "cannot load", path);
}

void* dlsym(void* module, const char* name) {
  HMODULE handle = module == RTLD_DEFAULT ? GetModuleHandleA(nullptr)
                                          : static_cast<HMODULE>(module);
  FARPROC entry = GetProcAddress(handle, name);
  void* address;
  // Copies the bits because FARPROC is a function pointer, which standard C++ need not let a cast
  // turn into void*.
  memcpy(&address, &entry, sizeof address);
  return noteFailure(address, "no entry point", name);
}

int dlclose(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : -1;
}

const char* dlerror() {
  std::string& text = lastError();
  static thread_local std::string reported;
  // The swap keeps the reported text in a second string, so the returned pointer survives a later
  // failure and lasts until this thread's next dlerror. Clearing then drops the older report that
  // the swap brought back.
  reported.swap(text);
  text.clear();
  return reported.empty() ? nullptr : reported.c_str();
}
