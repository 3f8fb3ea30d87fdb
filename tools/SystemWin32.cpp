// SPDX-License-Identifier: Apache-2.0
// System on Windows: the wide calls, every path through widePath
// (files/FilePath.h): LoadLibraryW, GetModuleFileNameW, GetFullPathNameW,
// CreateDirectoryW, CreateFileW and LockFileEx, FindFirstFileW; the command
// line read wide; the console's control handler and the window that
// receives the end of the session.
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
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "files/FilePath.h"
#include "files/OwnerOnlyWin32.h"
#include "tools/System.h"

namespace {

UINT consoleCodePage = 0;  // the console's output code page before ours

void restoreConsole() {
  if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}

// The file of a module, any length.
std::string moduleFile(HMODULE module) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) return utf8Text(path.data(), n);
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  // The current folder leaves the DLL search: a UFScannerC.dll planted where
  // the user happens to be never loads into the program (the standard
  // hardening of a program; the plug-in itself searches without it anyway).
  SetDllDirectoryW(L"");
  const UINT codePage = GetConsoleOutputCP();
  if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleCodePage = codePage;
    std::atexit(restoreConsole);
  }
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(utf8Text(wide[i], std::wcslen(wide[i])));
  }
  LocalFree(wide);
  return arguments;
}

void* openLibrary(const std::string& path, bool, std::string& error) {
  // Windows has no global symbol namespace; a DLL loaded once is what a
  // later load of its bare file name finds.
  HMODULE library = LoadLibraryW(widePath(path).c_str());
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
  return library ? moduleFile(static_cast<HMODULE>(library)) : std::string();
}

namespace {

// OutputDebugString raises one of these for a debugger to see first; a
// vectored handler sees it as well, and lets it go on.
constexpr DWORD kDebugTextWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C
constexpr DWORD kDebugText = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr char kPluginPrefix[] = "KvCaptureSuprema: ";

// Where the calling thread collects the plug-in's lines; null when it does
// not listen.
thread_local std::string* heard = nullptr;

LONG CALLBACK onDebugText(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  if (heard == nullptr || record->NumberParameters < 2 ||
      (record->ExceptionCode != kDebugTextWide &&
       record->ExceptionCode != kDebugText))
    return EXCEPTION_CONTINUE_SEARCH;
  // The length counts the terminator.
  const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
  const ULONG_PTR address = record->ExceptionInformation[1];
  if (address == 0 || length == 0 || length > 65536)
    return EXCEPTION_CONTINUE_SEARCH;
  std::string line;
  if (record->ExceptionCode == kDebugTextWide) {
    const wchar_t* text = reinterpret_cast<const wchar_t*>(address);
    line = utf8Text(text, wcsnlen(text, length));
  } else {
    // The ANSI form, which Windows raises too when no debugger took the
    // wide one.
    const char* text = reinterpret_cast<const char*>(address);
    const int n = static_cast<int>(strnlen(text, length));
    std::wstring wide(static_cast<size_t>(n), L'\0');
    const int got = MultiByteToWideChar(CP_ACP, 0, text, n, &wide[0], n);
    line = utf8Text(wide.data(), got > 0 ? static_cast<size_t>(got) : 0);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.rfind(kPluginPrefix, 0) != 0) return EXCEPTION_CONTINUE_SEARCH;
  line.erase(0, sizeof kPluginPrefix - 1);
  // Once, whether it came wide, narrow or both.
  if (heard->find(line) == std::string::npos) {
    if (!heard->empty()) *heard += '\n';
    *heard += line;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::string pluginLoadMessages(const std::function<void()>& call) {
  std::string lines;
  void* handler = AddVectoredExceptionHandler(1, onDebugText);
  heard = &lines;
  call();
  heard = nullptr;
  if (handler) RemoveVectoredExceptionHandler(handler);
  return lines;
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void setEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy and the process's own, which the simulator reads
  // (wide: the value is a path).
  const std::wstring key = wideText(name);
  const std::wstring text = wideText(value);
  _wputenv_s(key.c_str(), text.c_str());
  SetEnvironmentVariableW(key.c_str(), text.c_str());
}

std::string programPath() {
  const std::string self = moduleFile(nullptr);
  return self.empty() ? self : canonicalPath(self);
}

std::string canonicalPath(const std::string& path) {
  const std::wstring wide = wideText(path);
  if (wide.empty()) return std::string();
  const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::string();
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), need, &full[0], nullptr);
  if (n == 0 || n >= need) return std::string();
  full.resize(n);
  const std::string text = utf8Text(full);
  if (pathKind(text) == PathKind::missing) return std::string();
  return text;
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
  const BOOL made = CreateDirectoryW(widePath(path).c_str(), &attributes);
  const DWORD failure = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (made || failure == ERROR_ALREADY_EXISTS) return true;
  why = systemMessage(failure);
  return false;
}

PathKind pathKind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD failure = GetLastError();
    return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ||
                   failure == ERROR_INVALID_NAME
               ? PathKind::missing
               : PathKind::other;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::other;
  return PathKind::file;
}

long long fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    return -1;
  }
  return static_cast<long long>(
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
      data.nFileSizeLow);
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(widePath(dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8Text(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool removeFile(const std::string& path) {
  return DeleteFileW(widePath(path).c_str()) != 0;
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
  HANDLE file =
      CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN, nullptr);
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
// the handler on), a second Ctrl-C or Ctrl-Break exits at once with
// 128 + SIGINT.
//
// Logoff and shutdown reach a console program as console events only while
// user32 is not loaded, and shell32, which kvcapture needs, loads it. So a
// hidden top-level window, on a thread of its own, receives the session's
// end instead: WM_QUERYENDSESSION is answered yes, and WM_ENDSESSION for a
// session that does end is a close, as of the console window.
//
// Windows ends the process as soon as the handler of a close returns (the
// console handler, or the window procedure of WM_ENDSESSION), and in any
// case a few seconds after the event (5 s for a closed window). So that
// handler does not return: it holds the process while the run stops its
// captures, finalizes the plug-in and writes its last images and
// index.html (stop() tells it the run got there), then gives the program a
// moment more to print its summary and exit with its status, which ends
// this thread too. Each wait is bounded; Windows' own limit comes first.
namespace {

constexpr DWORD kCloseRunMs = 20000;   // for the run to reach stop()
constexpr DWORD kCloseExitMs = 10000;  // from there to the program's exit

// One state for the process, never freed: a close handler may still be
// waiting on it when the run's StopSignals is gone.
struct ConsoleStop {
  std::mutex lock;
  std::function<void(int)> onFirst;  // empty when no run listens
  int seen = 0;                      // events since start()
  bool closing = false;              // a close handler holds the process
  HANDLE stopped = nullptr;          // manual reset: stop() was called
};

ConsoleStop& consoleStop() {
  static ConsoleStop* state = new ConsoleStop;
  return *state;
}

// One stop event, a close (`closing`) or an interrupt; false when no run
// listens. A close returns only when the run did not get to stop() in time.
bool stopEvent(bool closing) {
  ConsoleStop& stop = consoleStop();
  {
    std::lock_guard<std::mutex> guard(stop.lock);
    if (!stop.onFirst) return false;
    if (closing) stop.closing = true;
    if (stop.seen++ == 0) {
      stop.onFirst(SIGINT);
    } else if (!closing) {
      static const char text[] = "kvcapture: second signal, exiting now\n";
      fwrite(text, 1, sizeof text - 1, stderr);
      _exit(128 + SIGINT);
    }
  }
  if (closing &&
      WaitForSingleObject(stop.stopped, kCloseRunMs) == WAIT_OBJECT_0) {
    Sleep(kCloseExitMs);
  }
  return true;
}

BOOL WINAPI onConsoleControl(DWORD kind) {
  const bool closing = kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT ||
                       kind == CTRL_SHUTDOWN_EVENT;
  if (!closing && kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  return stopEvent(closing) ? TRUE : FALSE;
}

const wchar_t kSessionClass[] = L"kvcapture session end";

// Any process of the desktop can send these; the worst one can do is what
// closing the console does: an orderly stop. Sent again while a stop is
// under way, WM_ENDSESSION waits for the same stop. The procedure makes no
// call that delivers messages while it holds the process, so nothing
// re-enters it; it runs on its own thread, so the program's waits go on.
LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wParam false: the end was called off, and the run goes on.
      if (wParam) {
        ShutdownBlockReasonCreate(window, L"kvcapture is saving its images");
        stopEvent(true);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

DWORD WINAPI sessionWindowThread(void*) {
  WNDCLASSW kind = {};
  kind.lpfnWndProc = onSessionMessage;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = kSessionClass;
  RegisterClassW(&kind);
  // Top-level and never shown: a message-only window gets no session end.
  HWND window =
      CreateWindowExW(0, kSessionClass, L"kvcapture", WS_OVERLAPPED, 0, 0, 0, 0,
                      nullptr, nullptr, kind.hInstance, nullptr);
  if (!window) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// The window lives as long as the process, made with the first start().
void startSessionWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE thread =
        CreateThread(nullptr, 0, sessionWindowThread, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
  });
}

}  // namespace

struct StopSignals::Watcher {};

void StopSignals::block() {}

bool StopSignals::start(std::function<void(int)> onFirst) {
  ConsoleStop& stop = consoleStop();
  {
    std::lock_guard<std::mutex> guard(stop.lock);
    if (!stop.stopped)
      stop.stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop.stopped) return false;
    ResetEvent(stop.stopped);
    stop.onFirst = std::move(onFirst);
    stop.seen = 0;
    stop.closing = false;
  }
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    std::lock_guard<std::mutex> guard(stop.lock);
    stop.onFirst = nullptr;
    return false;
  }
  startSessionWindow();
  watcher = new Watcher;
  return true;
}

void StopSignals::stop() {
  if (!watcher) return;
  ConsoleStop& stop = consoleStop();
  bool closing;
  {
    std::lock_guard<std::mutex> guard(stop.lock);
    stop.onFirst = nullptr;
    closing = stop.closing;
  }
  SetEvent(stop.stopped);
  // A close handler that holds the process stays registered: the process is
  // ending, and the handler list is locked while a handler runs (by wine, at
  // least), so removing it would wait for that handler.
  if (!closing) SetConsoleCtrlHandler(onConsoleControl, FALSE);
  delete watcher;
  watcher = nullptr;
}
