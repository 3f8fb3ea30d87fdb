// SPDX-License-Identifier: Apache-2.0
// console-close: closes the console window under a program, the way Windows
// does it, and tells whether the program's handler held the process until
// the program ended by itself.
//
//   console-close [--session-end] FOLDER PROGRAM [ARGUMENTS...]
//
// --session-end ends the session instead, as Windows does at logoff: first
// WM_QUERYENDSESSION and WM_ENDSESSION for a session end that is called
// off (the program must answer and go on running), then both for one that
// happens, sent to each top-level window of the program. Windows ends the
// process once WM_ENDSESSION returns: the helper fails when it returned
// before the program had ended by itself.
//
// Starts PROGRAM, waits until FOLDER holds a saved image (Supr*.png), then
// sends the close event as the console does: a thread of the program's own
// that runs CtrlRoutine with CTRL_CLOSE_EVENT. Windows ends the process as
// soon as the handlers return; wine does not, so the helper judges instead:
// a thread that ends because its process exits carries the process's exit
// code, one whose handler returned carries CtrlRoutine's. Prints the
// program's exit code; exit 0 when the process outlived the handler's
// return, 1 when Windows would have cut it short or a wait ran out.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kFirstImageMs = 90000;
constexpr DWORD kHandlerMs = 60000;
constexpr DWORD kExitMs = 30000;

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const wchar_t* argument) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t* c = argument; *c; ++c) {
    if (*c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(*c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += *c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

struct Windows {
  DWORD process;
  HWND found[16];
  int count;
};

BOOL CALLBACK collect(HWND window, LPARAM context) {
  Windows* windows = reinterpret_cast<Windows*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == windows->process && windows->count < 16)
    windows->found[windows->count++] = window;
  return TRUE;
}

// Sends `message` to every top-level window of the process, as the session
// end does; true when each window's procedure returned (in time).
bool sendToAll(const Windows& windows, UINT message, WPARAM wParam,
               DWORD limit) {
  bool all = true;
  for (int i = 0; i < windows.count; ++i) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(windows.found[i], message, wParam,
                             ENDSESSION_LOGOFF, SMTO_NORMAL, limit, &answer))
      all = false;
  }
  return all;
}

// The session-end half: 0 when the program held the session's end until it
// had stopped by itself.
int endSession(const PROCESS_INFORMATION& child) {
  Windows windows = {child.dwProcessId, {}, 0};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
  if (windows.count == 0) {
    std::fprintf(stderr, "console-close: the program has no window\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  // Called off: answered, and the run goes on.
  if (!sendToAll(windows, WM_QUERYENDSESSION, 0, kHandlerMs) ||
      !sendToAll(windows, WM_ENDSESSION, FALSE, kHandlerMs) ||
      WaitForSingleObject(child.hProcess, 1000) != WAIT_TIMEOUT) {
    std::fprintf(stderr,
                 "console-close: a session end that was called off was not "
                 "answered, or ended the program\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  sendToAll(windows, WM_QUERYENDSESSION, 0, kHandlerMs);
  const DWORD sent = GetTickCount();
  if (sendToAll(windows, WM_ENDSESSION, TRUE, kHandlerMs)) {
    std::fprintf(stderr,
                 "console-close: WM_ENDSESSION returned before the program "
                 "ended; Windows would have ended it then\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  if (GetTickCount() - sent >= kHandlerMs ||
      WaitForSingleObject(child.hProcess, kExitMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "console-close: the program did not end\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(child.hProcess, &exitCode);
  std::printf("console-close: program exit code %lu\n", exitCode);
  return 0;
}

bool hasImage(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\Supr*.png").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool sessionEnd =
      argc > 1 && std::wcscmp(argv[1], L"--session-end") == 0;
  if (sessionEnd) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: console-close [--session-end] FOLDER PROGRAM "
                 "[ARGUMENTS...]\n");
    return 2;
  }
  std::wstring command;
  for (int i = 2; i < argc; ++i)
    command += (i > 2 ? L" " : L"") + quoted(argv[i]);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &child)) {
    std::fprintf(stderr, "console-close: cannot start the program: %lu\n",
                 GetLastError());
    return 1;
  }
  const std::wstring folder = argv[1];
  const DWORD started = GetTickCount();
  while (!hasImage(folder)) {
    if (WaitForSingleObject(child.hProcess, 50) == WAIT_OBJECT_0 ||
        GetTickCount() - started > kFirstImageMs) {
      std::fprintf(stderr, "console-close: no image before the close\n");
      TerminateProcess(child.hProcess, 1);
      return 1;
    }
  }

  if (sessionEnd) return endSession(child);

  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  if (!base) base = GetModuleHandleW(L"kernel32.dll");
  FARPROC routine = base ? GetProcAddress(base, "CtrlRoutine") : nullptr;
  LPTHREAD_START_ROUTINE start = nullptr;
  std::memcpy(&start, &routine, sizeof start);
  HANDLE thread =
      routine ? CreateRemoteThread(child.hProcess, nullptr, 0, start,
                                   reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0,
                                   nullptr)
              : nullptr;
  if (!thread) {
    std::fprintf(stderr, "console-close: cannot send the close event: %lu\n",
                 GetLastError());
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  if (WaitForSingleObject(thread, kHandlerMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "console-close: the handler ran past %lu ms\n",
                 kHandlerMs);
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  DWORD threadCode = 0;
  GetExitCodeThread(thread, &threadCode);
  if (WaitForSingleObject(child.hProcess, kExitMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr,
                 "console-close: the handler returned (%lu) and the program "
                 "ran on; Windows would have ended it then\n",
                 threadCode);
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(child.hProcess, &exitCode);
  std::printf("console-close: program exit code %lu\n", exitCode);
  if (threadCode != exitCode) {
    std::fprintf(stderr,
                 "console-close: the handler returned (%lu) before the "
                 "program ended; Windows would have ended it then\n",
                 threadCode);
    return 1;
  }
  return 0;
}
