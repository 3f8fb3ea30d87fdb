// SPDX-License-Identifier: Apache-2.0
// System: the operating-system calls kvcapture makes beyond the standard
// library (loading a library, stop signals, the terminal test, the
// environment, the program's own path, private folders, the folder lock).
// The rest of the tool knows no OS; SystemPosix.cpp and SystemWin32.cpp are
// the back-ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Paths are UTF-8 text on every system (files/FilePath.h); on Windows this
// file's back-end passes them to the wide calls through widePath.

// What main does first: the program's arguments as UTF-8. On Windows they
// are read wide from the command line (the narrow argv holds them in the
// ANSI code page, which has no "指紋"), and a console is set to show UTF-8
// text until the program exits.
std::vector<std::string> programArguments(int argc, char** argv);

// Loads a shared library; global: its symbols serve libraries loaded later.
// Null on failure, with the loader's message in error.
void* openLibrary(const std::string& path, bool global, std::string& error);
// The address of an exported symbol, or null.
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
// The file a library was loaded from, told by one of its symbols; empty when
// it cannot be told.
std::string libraryFile(void* library, const char* symbol);
// Runs `call` and returns what the plug-in said meanwhile, on this thread,
// about a library it could not load: on Windows its OutputDebugString text
// (the plug-in has no log; a debugger would show the same lines), one line
// each; empty elsewhere, where dlopen's own message says it all.
std::string pluginLoadMessages(const std::function<void()>& call);

// True when standard output is a terminal.
bool stdoutIsTerminal();
// Sets an environment variable for this process and what it loads.
void setEnvironment(const std::string& name, const std::string& value);
// The running program's file, or empty when it cannot be told.
std::string programPath();
// The absolute, canonical form of an existing path; empty if there is none.
std::string canonicalPath(const std::string& path);
// Creates one folder, readable by its owner only (mode 0700: it will hold
// fingerprint images). True also when it exists already (its mode is left
// as it is); otherwise sets why.
bool makeFolder(const std::string& path, std::string& why);
// What a path names, links followed.
enum class PathKind { missing, file, folder, other };
PathKind pathKind(const std::string& path);
// A file's size in bytes; -1 when it cannot be told.
long long fileSize(const std::string& path);
// The names of the entries in a folder, without "." and "..".
std::vector<std::string> folderEntries(const std::string& dir);
// Removes a file; false when it cannot.
bool removeFile(const std::string& path);
// The system's description of a signal number ("Interrupt" for SIGINT).
std::string signalName(int signalNumber);

// Gives memory the heap holds free back to the system (glibc keeps freed
// blocks for reuse and returns little by itself). Any thread; takes a few
// milliseconds at most.
void releaseFreedMemory();

// A lock on an output folder, so that two runs never write into one folder
// at once: an exclusive lock (flock) on the file .kvcapture.lock in it,
// created 0600 and holding the owner's process id. Held until destroyed;
// the lock ends with the process however it ends.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock, or fails at once: "output folder DIR is in use by
  // another kvcapture run (process N)", or why the file cannot be made.
  bool take(const std::string& dir, std::string& error);

 private:
  int fd = -1;
};

// The stop signals (Ctrl-C, SIGTERM, SIGHUP; on Windows the console's
// Ctrl-C, Ctrl-Break and close events). block() runs first in main,
// before any thread exists, so every thread inherits the mask and only the
// watcher thread receives them; it also makes a write to a closed pipe fail
// with an error instead of killing the process. start() runs the watcher: the
// first signal calls onFirst (on the watcher thread) with its number, a second
// one exits the process at once with 128 + its number. stop() ends the watcher;
// the run calls it once its files are written. On Windows a closed console
// window (or a logoff or shutdown) holds the process until then, since
// Windows ends it as soon as the handler returns (SystemWin32.cpp).
class StopSignals {
 public:
  static void block();
  bool start(std::function<void(int)> onFirst);
  void stop();
  ~StopSignals() { stop(); }

 private:
  struct Watcher;
  Watcher* watcher = nullptr;
};
