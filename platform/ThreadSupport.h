// SPDX-License-Identifier: Apache-2.0
// ThreadSupport: what threads/Thread.cpp needs of the system besides POSIX
// threads. On POSIX these do nothing (Platform.cpp); on Windows
// (PlatformWin32.cpp):
// - each thread holds a reference to the module its code lives in, from
//   its start until its very last instruction, so that a host's early
//   FreeLibrary leaves the code mapped until the last thread has ended;
// - a wait for a thread's end, made on a thread with a message queue, lets
//   the messages that other threads send to it through, so that a callback
//   blocked in SendMessage to the waiting UI thread can finish.
#pragma once

#include <pthread.h>
#include <stdint.h>

// Keeps the module holding this code mapped until the process ends, so that
// the threads library's records of the host's threads, which live in it,
// are never left behind by an unload (PlatformWin32.cpp). Called by the
// first entry point a host calls; loading runs nothing. Nothing on POSIX,
// where the plug-in is linked with -z nodelete to the same effect.
void KeepModuleLoaded();

// Takes a reference to the module holding this code, for a thread about to
// be created to keep while it runs. Null when there is nothing to hold.
void* HoldModuleForThread();
// Drops a reference from HoldModuleForThread whose thread never started.
void DropModuleHold(void* module);

// Ends the calling thread with `exitValue`, dropping the reference `module`
// from HoldModuleForThread in the same step, so that no instruction of the
// module runs after the drop. Returns only when `module` is null; the
// caller then ends the thread by returning.
void EndThreadReleasing(void* module, int32_t exitValue);

// Waits for `thread` to end, letting sent messages through on a thread with
// a message queue, and stores the value it ended with through
// EndThreadReleasing. False, with nothing waited for, where the thread's own
// join gives the exit value (POSIX).
bool AwaitThreadEnd(pthread_t thread, intptr_t* exitValue);
