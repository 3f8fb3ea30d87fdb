// SPDX-License-Identifier: Apache-2.0
// Kernel32: the Windows system calls behind PlatformWin32.cpp, under names
// of their own. Platform.h declares LoadLibraryA, GetTickCount and the
// others with the plug-in's own types, which clash with <windows.h>; this
// file keeps the two apart, so only Kernel32.cpp sees <windows.h>.
#pragma once

#include <stdint.h>

#include <string>

namespace kernel32 {

// Loads a DLL, no error dialog on failure. A path is loaded as given; a bare
// name is a module of that name already loaded, else the first file of that
// name in the program's folder, this library's folder, System32 and the
// absolute folders on PATH, in that order. Never from the current folder.
// The chosen file is loaded by its full path; its own dependencies are found
// beside it, in the system folders and in the absolute folders on PATH, in
// that order, never in the current folder. The process-wide search is left
// as it is. A file found that does not load (but for another architecture)
// ends the search. A failure is described, naming the file and, where it
// can be told, the dependency that is missing, to the debugger
// (OutputDebugString) and in loadFailure.
void* loadLibrary(const char* fileName);
// The description of the last failed loadLibrary, UTF-8; empty after one
// that succeeded. One for the process: a test seam.
std::string loadFailure();
void* procAddress(void* module, const char* name);
bool freeLibrary(void* module);
uint32_t tickCount();
// Blocks for at least `milliseconds` on the performance counter.
void sleepAtLeast(uint32_t milliseconds);

// A reference to the DLL this code is linked into (the plug-in), or null
// when it is linked into the program itself.
void* holdThisModule();
// Keeps the DLL this code is linked into mapped until the process ends,
// whatever FreeLibrary calls the host makes; nothing when it is linked
// into the program itself. See PlatformWin32.cpp.
void pinThisModule();
// FreeLibraryAndExitThread: drops `module` and ends the calling thread.
[[noreturn]] void exitThreadReleasing(void* module, uint32_t exitCode);

// True when the calling thread has a message queue, so that other threads
// may be blocked in SendMessage to it. Without user32 in the process no
// thread has one.
bool hasMessageQueue();
// Runs the window procedures for the messages sent to the calling thread
// that are waiting; leaves posted messages in the queue.
void deliverSentMessages();
// Waits for the thread `handle` to end, delivering sent messages meanwhile
// on a thread with a message queue, and stores its exit code. False if the
// wait failed.
bool waitForThread(void* handle, uint32_t* exitCode);

}  // namespace kernel32
