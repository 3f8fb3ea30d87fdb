// SPDX-License-Identifier: Apache-2.0
// Kernel32: LoadLibraryA, GetProcAddress, FreeLibrary, GetTickCount and
// Sleep of the Windows system library.
#include "platform/Kernel32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

namespace kernel32 {

namespace {

const DWORD kBesideTheLibrary =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

std::wstring wide(const char* text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &result[0], length);
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

// The folder part of a module's file name, without the last separator;
// empty if it cannot be told.
std::wstring folderOf(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(module, &name[0], static_cast<DWORD>(name.size()));
    if (length == 0) return std::wstring();
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);
  }
  const size_t slash = name.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : name.substr(0, slash);
}

// "C:\..." or "\\server\...": a folder that does not depend on the current
// folder or the current drive.
bool isAbsolute(const std::wstring& folder) {
  if (folder.size() >= 3 && folder[1] == L':' &&
      (folder[2] == L'\\' || folder[2] == L'/'))
    return true;
  return folder.size() >= 2 && (folder[0] == L'\\' || folder[0] == L'/') &&
         (folder[1] == L'\\' || folder[1] == L'/');
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folders a bare name is looked for in, after the modules already
// loaded: the program's, this library's, System32, then the absolute
// folders on PATH in their order. Never the current folder, which the
// standard search of LoadLibrary includes: a file dropped there would run
// inside the host.
std::vector<std::wstring> searchFolders() {
  std::vector<std::wstring> folders;
  folders.push_back(folderOf(nullptr));
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&searchFolders), &self))
    folders.push_back(folderOf(self));
  wchar_t system[MAX_PATH];
  const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
  if (systemLength > 0 && systemLength < MAX_PATH)
    folders.emplace_back(system, systemLength);

  const DWORD pathLength = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (pathLength > 0) {
    std::wstring path(pathLength, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", &path[0], pathLength);
    path.resize(got < pathLength ? got : 0);
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring folder = path.substr(start, end - start);
      if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
        folder = folder.substr(1, folder.size() - 2);
      while (folder.size() > 3 &&
             (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
      if (isAbsolute(folder)) folders.push_back(folder);
      start = end + 1;
    }
  }
  return folders;
}

HMODULE loadQuietly(const std::wstring& name) {
  // A library that cannot be loaded is an answer, never a message box on
  // the host's screen: the plug-in has no user interface.
  DWORD previous = 0;
  const BOOL quiet = SetThreadErrorMode(
      SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  // The library's own dependencies come from its folder first.
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, kBesideTheLibrary);
  if (quiet) SetThreadErrorMode(previous, nullptr);
  return module;
}

}  // namespace

void* loadLibrary(const char* fileName) {
  std::wstring name = wide(fileName);
  if (name.empty()) return nullptr;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    // A path: loaded as given, a relative one against the current folder,
    // which the caller chose by naming it.
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return nullptr;
    std::wstring full(size, L'\0');
    const DWORD length =
        GetFullPathNameW(name.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size) return nullptr;
    full.resize(length);
    return loadQuietly(full);
  }
  // As LoadLibrary does, a name without an extension means a DLL.
  if (name.find(L'.') == std::wstring::npos) name += L".dll";

  // A module of that name that the host has loaded already; a reference of
  // its own, as LoadLibrary would take.
  HMODULE module = nullptr;
  if (GetModuleHandleExW(0, name.c_str(), &module)) return module;
  for (const std::wstring& folder : searchFolders()) {
    if (folder.empty()) continue;
    const std::wstring candidate = folder + L"\\" + name;
    if (!isFile(candidate)) continue;
    module = loadQuietly(candidate);
    // One that does not load (another architecture, damaged) is passed
    // over, as the standard search passes over it.
    if (module) return module;
  }
  return nullptr;
}

void* procAddress(void* module, const char* name) {
  FARPROC entry = ::GetProcAddress(static_cast<HMODULE>(module), name);
  void* address;
  static_assert(sizeof entry == sizeof address,
                "a function pointer must be the size of an address");
  memcpy(&address, &entry, sizeof address);
  return address;
}

bool freeLibrary(void* module) {
  return ::FreeLibrary(static_cast<HMODULE>(module)) != 0;
}

uint32_t tickCount() { return static_cast<uint32_t>(::GetTickCount()); }

void sleepAtLeast(uint32_t milliseconds) {
  // Sleep may return up to a timer tick early; sleep again for what is left
  // until the performance counter says the whole time has passed.
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const long long wanted = static_cast<long long>(milliseconds);
  for (;;) {
    QueryPerformanceCounter(&now);
    const long long elapsed =
        (now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    if (elapsed >= wanted) return;
    ::Sleep(static_cast<DWORD>(wanted - elapsed));
  }
}

void* holdThisModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&holdThisModule), &module))
    return nullptr;
  // A program is never unloaded: its threads end the usual way, and
  // pthread_join reports their values as it does elsewhere.
  if (module == GetModuleHandleW(nullptr)) {
    ::FreeLibrary(module);
    return nullptr;
  }
  return module;
}

void pinThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&pinThisModule), &module);
  if (module == nullptr || module == GetModuleHandleW(nullptr)) return;
  HMODULE pinned = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
      reinterpret_cast<LPCWSTR>(&pinThisModule), &pinned);
}

void exitThreadReleasing(void* module, uint32_t exitCode) {
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), exitCode);
}

namespace {

// The few user32 calls the waits need, found in a user32 that the process
// has loaded already: the plug-in never loads it, and never imports it.
struct User32 {
  BOOL(WINAPI* isGuiThread)(BOOL);
  DWORD(WINAPI* msgWait)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);
  BOOL(WINAPI* peek)(MSG*, HWND, UINT, UINT, UINT);
};

template <typename Fn>
void bind(HMODULE module, const char* name, Fn* function) {
  FARPROC entry = ::GetProcAddress(module, name);
  memcpy(function, &entry, sizeof *function);
}

bool user32(User32* calls) {
  HMODULE module = GetModuleHandleW(L"user32.dll");
  if (module == nullptr) return false;
  bind(module, "IsGUIThread", &calls->isGuiThread);
  bind(module, "MsgWaitForMultipleObjectsEx", &calls->msgWait);
  bind(module, "PeekMessageW", &calls->peek);
  return calls->isGuiThread && calls->msgWait && calls->peek;
}

}  // namespace

bool hasMessageQueue() {
  User32 calls;
  return user32(&calls) && calls.isGuiThread(FALSE);
}

void deliverSentMessages() {
  User32 calls;
  if (!user32(&calls)) return;
  MSG message;
  calls.peek(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool waitForThread(void* handle, uint32_t* exitCode) {
  if (handle == nullptr) return false;
  User32 calls;
  if (user32(&calls) && calls.isGuiThread(FALSE)) {
    HANDLE thread = static_cast<HANDLE>(handle);
    for (;;) {
      const DWORD woken = calls.msgWait(1, &thread, INFINITE, QS_SENDMESSAGE,
                                        MWMO_INPUTAVAILABLE);
      if (woken == WAIT_OBJECT_0) break;
      if (woken != WAIT_OBJECT_0 + 1) return false;
      MSG message;
      calls.peek(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  } else if (WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE) !=
             WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  if (!GetExitCodeThread(static_cast<HANDLE>(handle), &code)) return false;
  *exitCode = code;
  return true;
}

}  // namespace kernel32
