// SPDX-License-Identifier: Apache-2.0
// System on Windows: LoadLibraryA, the console's Ctrl-C handler, _isatty,
// _putenv_s, GetModuleFileNameA, _fullpath, CreateDirectoryA, LockFileEx.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "png/OwnerOnlyWin32.h"
#include "tools/System.h"

namespace {

// The loader wants backslashes in a path.
std::string backslashed(const std::string& path) {
  std::string converted = path;
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

}  // namespace

void* openLibrary(const std::string& path, bool, std::string& error) {
  // Windows has no global symbol namespace; a DLL loaded once is what a
  // later load of its bare file name finds.
  HMODULE library = LoadLibraryA(backslashed(path).c_str());
  if (!library) error = systemMessage(GetLastError());
  return library;
}

void* librarySymbol(void* library, const char* name) {
  FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), name);
  void* address;
  std::memcpy(&address, &entry, sizeof address);
  return address;
}

void closeLibrary(void* library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::string libraryFile(void* library, const char*) {
  char path[MAX_PATH];
  const DWORD n =
      GetModuleFileNameA(static_cast<HMODULE>(library), path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void setEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv reads (in DLLs too: they share
  // msvcrt), and the process's own.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

std::string programPath() {
  char buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return canonicalPath(buf);
}

std::string canonicalPath(const std::string& path) {
  char buf[MAX_PATH * 4];
  if (!_fullpath(buf, path.c_str(), sizeof buf)) return std::string();
  if (GetFileAttributesA(buf) == INVALID_FILE_ATTRIBUTES) return std::string();
  return buf;
}

bool makeFolder(const std::string& path, std::string& why) {
  // The folder holds fingerprint images: the user's alone.
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = ownerOnlyDescriptor("OICI", "FA");
  if (!attributes.lpSecurityDescriptor) {
    why = systemMessage(GetLastError());
    return false;
  }
  const BOOL made = CreateDirectoryA(path.c_str(), &attributes);
  const DWORD failure = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (made || failure == ERROR_ALREADY_EXISTS) return true;
  why = systemMessage(failure);
  return false;
}

std::string signalName(int signalNumber) {
  // The C runtime has no strsignal; the console's stop events arrive as
  // SIGINT.
  if (signalNumber == SIGINT) return "Interrupt";
  if (signalNumber == SIGTERM) return "Terminated";
  return "signal " + std::to_string(signalNumber);
}

void releaseFreedMemory() {
  // The process heap decommits large freed blocks by itself.
}

FolderLock::~FolderLock() {
  if (fd >= 0) _close(fd);  // closes the handle, which ends the lock
}

bool FolderLock::take(const std::string& dir, std::string& error) {
  const std::string path = dir + "/.kvcapture.lock";
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = ownerOnlyDescriptor("", "FA");
  if (!attributes.lpSecurityDescriptor) {
    error = "cannot write to output folder " + dir + ": " +
            systemMessage(GetLastError());
    return false;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  const DWORD opened = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (file == INVALID_HANDLE_VALUE) {
    error =
        "cannot write to output folder " + dir + ": " + systemMessage(opened);
    return false;
  }
  // The locked byte lies past the process id, so a second run can still
  // read who holds the folder.
  OVERLAPPED at = {};
  at.Offset = 1 << 20;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                  1, 0, &at)) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_LOCK_VIOLATION || failure == ERROR_IO_PENDING) {
      char owner[32] = {0};
      DWORD n = 0;
      ReadFile(file, owner, sizeof owner - 1, &n, nullptr);
      const std::string pid =
          n > 0 ? std::string(owner, std::strcspn(owner, "\r\n"))
                : std::string("?");
      error = "output folder " + dir +
              " is in use by another kvcapture run (process " + pid +
              "); give another --out folder";
    } else {
      error =
          "cannot lock output folder " + dir + ": " + systemMessage(failure);
    }
    CloseHandle(file);
    return false;
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written,
            nullptr);
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
  if (fd < 0) CloseHandle(file);
  return fd >= 0;
}

// Ctrl-C, Ctrl-Break and closing the console window stand for the stop
// signals: the first calls onFirst with SIGINT (on the thread Windows runs
// the handler on), a second exits at once with 128 + SIGINT.
namespace {

struct ConsoleStop {
  std::function<void(int)> onFirst;
  std::atomic<int> seen{0};
};

std::mutex watcherLock;
ConsoleStop* activeStop = nullptr;  // guarded by watcherLock

BOOL WINAPI onConsoleControl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT &&
      kind != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(watcherLock);
  ConsoleStop* stop = activeStop;
  if (!stop) return FALSE;
  if (stop->seen.fetch_add(1) == 0) {
    stop->onFirst(SIGINT);
  } else {
    static const char text[] = "kvcapture: second signal, exiting now\n";
    fwrite(text, 1, sizeof text - 1, stderr);
    _exit(128 + SIGINT);
  }
  return TRUE;
}

}  // namespace

struct StopSignals::Watcher {
  ConsoleStop stop;
};

void StopSignals::block() {}

bool StopSignals::start(std::function<void(int)> onFirst) {
  watcher = new Watcher;
  watcher->stop.onFirst = std::move(onFirst);
  {
    std::lock_guard<std::mutex> guard(watcherLock);
    activeStop = &watcher->stop;
  }
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    {
      std::lock_guard<std::mutex> guard(watcherLock);
      activeStop = nullptr;
    }
    delete watcher;
    watcher = nullptr;
    return false;
  }
  return true;
}

void StopSignals::stop() {
  if (!watcher) return;
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  {
    std::lock_guard<std::mutex> guard(watcherLock);
    activeStop = nullptr;
  }
  delete watcher;
  watcher = nullptr;
}
