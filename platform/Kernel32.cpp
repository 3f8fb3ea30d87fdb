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
#include <stddef.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

namespace kernel32 {

namespace {

const DWORD kBesideTheLibrary =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

#if defined(__x86_64__)
const WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
#elif defined(__i386__)
const WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
#elif defined(__aarch64__)
const WORD kOwnMachine = IMAGE_FILE_MACHINE_ARM64;
#endif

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
// The absolute folders on PATH, in their order.
std::vector<std::wstring> pathFolders() {
  std::vector<std::wstring> folders;
  const DWORD pathLength = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (pathLength == 0) return folders;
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
  return folders;
}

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
  for (std::wstring& folder : pathFolders()) folders.push_back(folder);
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
  const DWORD failure = GetLastError();
  if (quiet) SetThreadErrorMode(previous, nullptr);
  SetLastError(failure);
  return module;
}

std::wstring folderOfPath(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The names of the DLLs a PE file imports (its import table; delay-loaded
// ones are the library's own affair), read from the file. Empty when the
// file is no PE image or cannot be read.
std::vector<std::wstring> importedNames(const std::wstring& path,
                                        WORD* machine) {
  std::vector<std::wstring> names;
  *machine = 0;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return names;
  LARGE_INTEGER size;
  std::vector<unsigned char> image;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      size.QuadPart < (256 << 20)) {
    image.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(file, image.data(), static_cast<DWORD>(image.size()), &got,
                  nullptr) ||
        got != image.size())
      image.clear();
  }
  CloseHandle(file);
  const size_t length = image.size();
  auto has = [length](size_t at, size_t bytes) {
    return at <= length && bytes <= length - at;
  };
  auto word = [&image](size_t at) {
    DWORD value;
    memcpy(&value, &image[at], sizeof value);
    return value;
  };
  if (!has(0, sizeof(IMAGE_DOS_HEADER))) return names;
  const size_t pe = word(offsetof(IMAGE_DOS_HEADER, e_lfanew));
  if (!has(pe, sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER) + sizeof(WORD)) ||
      word(pe) != IMAGE_NT_SIGNATURE)
    return names;
  IMAGE_FILE_HEADER header;
  memcpy(&header, &image[pe + sizeof(DWORD)], sizeof header);
  *machine = header.Machine;
  const size_t optional = pe + sizeof(DWORD) + sizeof header;
  WORD magic;
  memcpy(&magic, &image[optional], sizeof magic);
  size_t directory;
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    directory = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
  else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
    directory = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
  else
    return names;
  const size_t entry =
      optional + directory +
      IMAGE_DIRECTORY_ENTRY_IMPORT * sizeof(IMAGE_DATA_DIRECTORY);
  if (!has(entry, sizeof(IMAGE_DATA_DIRECTORY))) return names;
  const DWORD importRva = word(entry);
  const size_t sections = optional + header.SizeOfOptionalHeader;
  // A virtual address to its place in the file, through the section table.
  auto offsetOf = [&](DWORD rva, size_t* at) {
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
      const size_t place = sections + i * sizeof(IMAGE_SECTION_HEADER);
      if (!has(place, sizeof(IMAGE_SECTION_HEADER))) return false;
      IMAGE_SECTION_HEADER section;
      memcpy(&section, &image[place], sizeof section);
      const DWORD span = section.SizeOfRawData > section.Misc.VirtualSize
                             ? section.SizeOfRawData
                             : section.Misc.VirtualSize;
      if (rva >= section.VirtualAddress &&
          rva - section.VirtualAddress < span) {
        *at = section.PointerToRawData + (rva - section.VirtualAddress);
        return *at < length;
      }
    }
    return false;
  };
  size_t at = 0;
  if (importRva == 0 || !offsetOf(importRva, &at)) return names;
  for (int n = 0; n < 4096 && has(at, sizeof(IMAGE_IMPORT_DESCRIPTOR));
       ++n, at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR import;
    memcpy(&import, &image[at], sizeof import);
    if (import.Name == 0) break;
    size_t name = 0;
    if (!offsetOf(import.Name, &name)) continue;
    std::wstring text;
    for (size_t i = name; i < length && image[i] != 0 && text.size() < 260; ++i)
      text += static_cast<wchar_t>(image[i]);
    if (!text.empty()) names.push_back(text);
  }
  return names;
}

// The last load that failed, described for the host (loadFailure), under
// failureLock: hosts initialize objects on several threads at once.
SRWLOCK failureLock = SRWLOCK_INIT;
std::wstring& failureText() {
  static std::wstring* text = new std::wstring;
  return *text;
}

void setFailureText(const std::wstring& text) {
  AcquireSRWLockExclusive(&failureLock);
  failureText() = text;
  ReleaseSRWLockExclusive(&failureLock);
}

void reportFailure(const std::wstring& file, DWORD error,
                   const std::wstring& missing, const std::wstring& failed) {
  std::wstring text = L"KvCaptureSuprema: " + file + L" did not load";
  wchar_t* message = nullptr;
  if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                         FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0,
                     nullptr) &&
      message) {
    std::wstring why = message;
    LocalFree(message);
    while (!why.empty() && (why.back() == L'\n' || why.back() == L'\r' ||
                            why.back() == L' ' || why.back() == L'.'))
      why.pop_back();
    text += L": " + why;
  } else {
    text += L": error " + std::to_wstring(error);
  }
  if (!failed.empty())
    text += L" (its dependency " + failed + L" did not)";
  else if (!missing.empty())
    text += L"; it needs " + missing +
            L", found neither beside it, in System32 nor on PATH";
  text += L"\n";
  setFailureText(text);
  OutputDebugStringW(text.c_str());
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

// Loads the dependencies of `file` that the loader's own search for a
// library loaded by full path leaves out: those on PATH and in the Windows
// folder (it looks beside the library, in the program's folder and in
// System32 only). Each is found as the standard search would find it, but
// never in the current folder: beside the file that imports it, in the
// program's folder, System32, the Windows folder, then in the absolute
// folders on PATH in order; and all but System32's are loaded by their
// full path, deepest first, so that the SDK's load finds them loaded. The
// process-wide search (SetDllDirectory, AddDllDirectory) is left alone. `held`
// gets the references taken, for the caller to drop once the SDK holds its own.
// The first dependency found nowhere goes to `missing` (the loader may still
// find it, through a side-by-side manifest); a dependency that exists but does
// not load stops the walk.
bool loadDependencies(const std::wstring& file,
                      const std::vector<std::wstring>& pathFolders,
                      std::vector<std::wstring>* seen,
                      std::vector<HMODULE>* held, std::wstring* missing,
                      std::wstring* failed, DWORD* error, int depth) {
  if (depth > 16) return true;
  wchar_t folder[MAX_PATH];
  const UINT systemLength = GetSystemDirectoryW(folder, MAX_PATH);
  const std::wstring system32 = systemLength > 0 && systemLength < MAX_PATH
                                    ? std::wstring(folder, systemLength)
                                    : std::wstring();
  const UINT windowsLength = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  const std::wstring windows = windowsLength > 0 && windowsLength < MAX_PATH
                                   ? std::wstring(folder, windowsLength)
                                   : std::wstring();
  // The standard search's order, the current folder left out; System32 is
  // the loader's own (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), and what lies
  // there depends on nothing elsewhere.
  std::vector<std::wstring> folders = {folderOfPath(file), folderOf(nullptr),
                                       system32, windows};
  folders.insert(folders.end(), pathFolders.begin(), pathFolders.end());
  WORD machine = 0;
  for (const std::wstring& name : importedNames(file, &machine)) {
    bool known = false;
    for (const std::wstring& other : *seen)
      known = known || sameName(other, name);
    if (known) continue;
    seen->push_back(name);
    // API sets and what the process has loaded: the loader's own.
    if (name.compare(0, 4, L"api-") == 0 || name.compare(0, 4, L"ext-") == 0 ||
        GetModuleHandleW(name.c_str()) != nullptr)
      continue;
    std::wstring found;
    for (const std::wstring& place : folders) {
      if (place.empty()) continue;
      const std::wstring candidate = place + L"\\" + name;
      if (!isFile(candidate)) continue;
      // One of another architecture than the file that imports it is
      // passed over, as the loader passes over it.
      WORD kind = 0;
      importedNames(candidate, &kind);
      if (kind != machine) continue;
      found = candidate;
      break;
    }
    if (found.empty()) {
      if (missing->empty()) *missing = name;
      continue;
    }
    if (sameName(folderOfPath(found), system32)) continue;
    if (!loadDependencies(found, pathFolders, seen, held, missing, failed,
                          error, depth + 1))
      return false;
    HMODULE module = loadQuietly(found);
    if (module == nullptr) {
      *failed = found;
      *error = GetLastError();
      return false;
    }
    held->push_back(module);
  }
  return true;
}

// Loads the file at the full path `path` with its dependencies (above);
// on failure says why (reportFailure).
HMODULE loadWithDependencies(const std::wstring& path,
                             const std::vector<std::wstring>& pathFolders) {
  std::vector<std::wstring> seen;
  std::vector<HMODULE> held;
  std::wstring missing, failed;
  DWORD error = 0;
  HMODULE module = nullptr;
  if (loadDependencies(path, pathFolders, &seen, &held, &missing, &failed,
                       &error, 0)) {
    module = loadQuietly(path);
    if (module == nullptr) {
      failed = path;
      error = GetLastError();
    }
  }
  for (HMODULE dependency : held) ::FreeLibrary(dependency);
  if (module == nullptr) {
    reportFailure(path, error, missing, sameName(failed, path) ? L"" : failed);
    SetLastError(error);
  } else {
    setFailureText(std::wstring());
  }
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
    return loadWithDependencies(full, pathFolders());
  }
  // As LoadLibrary does, a name without an extension means a DLL.
  if (name.find(L'.') == std::wstring::npos) name += L".dll";

  // A module of that name that the host has loaded already; a reference of
  // its own, as LoadLibrary would take.
  HMODULE module = nullptr;
  if (GetModuleHandleExW(0, name.c_str(), &module)) return module;
  const std::vector<std::wstring> onPath = pathFolders();
  for (const std::wstring& folder : searchFolders()) {
    if (folder.empty()) continue;
    const std::wstring candidate = folder + L"\\" + name;
    if (!isFile(candidate)) continue;
    // One of another architecture is passed over, as the standard search
    // passes over it. Any other file is the answer, also one that does not
    // load (damaged, or lacking a DLL of its own): it is the SDK, and a
    // copy further on would hide what is wrong.
    WORD machine = 0;
    importedNames(candidate, &machine);
    if (machine != 0 && machine != kOwnMachine) continue;
    return loadWithDependencies(candidate, onPath);
  }
  reportFailure(name, ERROR_MOD_NOT_FOUND, L"", L"");
  return nullptr;
}

std::string loadFailure() {
  AcquireSRWLockShared(&failureLock);
  const std::wstring text = failureText();
  ReleaseSRWLockShared(&failureLock);
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(),
                                         static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
  std::string result(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                        &result[0], length, nullptr, nullptr);
  return result;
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
