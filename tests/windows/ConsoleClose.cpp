// SPDX-License-Identifier: Apache-2.0
// console-close: closes the console window under a program, the way Windows
// does it, and tells whether the program's handler held the process until
// the program ended by itself.
//
//   console-close FOLDER PROGRAM [ARGUMENTS...]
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

bool hasImage(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\Supr*.png").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: console-close FOLDER PROGRAM [ARGUMENTS...]\n");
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
