// SPDX-License-Identifier: Apache-2.0
// System on POSIX: dlopen, sigwait, flock, isatty, setenv, /proc/self/exe,
// realpath, mkdir, std::filesystem.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tools/System.h"

// Wraps POSIX and std::filesystem calls in plain functions that mostly report failure by value:
// null, an empty string, false or -1, some with a message in an out string. Two parts keep state
// between calls. The folder lock lives as long as its open descriptor. The stop signals depend on
// an order: block() masks them before other threads exist, start() launches a thread that waits
// for them with sigwait, and stop() wakes and joins that thread.
void* openLibrary(const std::string& path, bool global, std::string& error) {
  void* library =
      ::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!library) {
    // dlerror may return null, and a std::string must not be built from a null pointer.
    const char* why = ::dlerror();
    error = why ? why : "unknown error";
  }
  return library;
}

void* librarySymbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

void closeLibrary(void* library) {
  if (library) ::dlclose(library);
}

// Finds the symbol's address, asks dladdr which loaded file contains it, then resolves links with
// realpath. A failure at any step gives an empty string.
std::string libraryFile(void* library, const char* symbol) {
  void* address = library ? ::dlsym(library, symbol) : nullptr;
  Dl_info info;
  if (!address || !::dladdr(address, &info) || !info.dli_fname)
    return std::string();
  char buf[PATH_MAX];
  return ::realpath(info.dli_fname, buf) ? std::string(buf) : std::string();
}

std::string pluginLoadMessages(const std::function<void()>& call) {
  call();
  return std::string();
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string programPath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

FolderLock::~FolderLock() {
  if (fd >= 0) ::close(fd);
}

bool FolderLock::take(const std::string& dir, std::string& error) {
  const std::string path = dir + "/.kvcapture.lock";
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error =
        "cannot write to output folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other run
  // to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the calls below may change errno.
    const int failure = errno;
    if (failure == EWOULDBLOCK) {
      char owner[32] = {0};
      const ssize_t n = ::pread(fd, owner, sizeof owner - 1, 0);
      // The id ends at the newline: "4711\n" yields "4711". An empty or unreadable file yields
      // "?".
      const std::string pid =
          n > 0 ? std::string(owner, strcspn(owner, "\n")) : std::string("?");
      error = "output folder " + dir +
              " is in use by another kvcapture run (process " + pid +
              "); give another --out folder";
    } else {
      error =
          "cannot lock output folder " + dir + ": " + std::strerror(failure);
    }
    ::close(fd);
    fd = -1;
    return false;
  }
  // Written only once the lock is held, so a refused run leaves the owner's id intact.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) !=
                                     static_cast<ssize_t>(pid.size())) {
    error =
        "cannot write to output folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string canonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::string();
  return buf;
}

bool makeFolder(const std::string& path, std::string& why) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  why = std::strerror(errno);
  return false;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

PathKind pathKind(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_regular_file(status)) return PathKind::file;
  if (std::filesystem::is_directory(status)) return PathKind::folder;
  return std::filesystem::exists(status) ? PathKind::other : PathKind::missing;
}

long long fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(size);
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string signalName(int signalNumber) {
  const char* name = ::strsignal(signalNumber);
  return name ? name : "signal " + std::to_string(signalNumber);
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);  // every arena, the free pages inside them too
#endif
}

namespace {

// Shared by block() and the watcher so that the two sets match: a signal waited for but not
// blocked could take its default action and end the process.
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// The thread uses this object through a raw pointer, so it may be deleted only after the join.
struct StopSignals::Watcher {
  std::thread thread;
  std::atomic<bool> quit{false};
};

void StopSignals::block() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool StopSignals::start(std::function<void(int)> onFirst) {
  watcher = new Watcher;
  Watcher* w = watcher;
  try {
    w->thread = std::thread([w, onFirst] {
      const sigset_t set = stopSet();
      int seen = 0;
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (w->quit.load()) return;
        if (++seen == 1) {
          // Runs on the watcher thread, so a second signal is noticed only after onFirst returns;
          // it should be brief.
          onFirst(sig);
        } else {
          // Exits without the normal cleanup; a second Ctrl-C (SIGINT, 2) gives status 130.
          static const char text[] = "kvcapture: second signal, exiting now\n";
          ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
          (void)ignored;
          ::_exit(128 + sig);
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread could be created; the null pointer makes a later stop() do nothing.
    delete watcher;
    watcher = nullptr;
    return false;
  }
  return true;
}

void StopSignals::stop() {
  if (!watcher) return;
  // Set before the SIGTERM that wakes sigwait; the other way round, the watcher could take that
  // wake-up for a real stop signal.
  watcher->quit.store(true);
  ::pthread_kill(watcher->thread.native_handle(), SIGTERM);
  watcher->thread.join();
  delete watcher;
  watcher = nullptr;
}
