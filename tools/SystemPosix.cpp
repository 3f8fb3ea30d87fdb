// SPDX-License-Identifier: Apache-2.0
// System on POSIX: dlopen, sigwait, isatty, setenv, /proc/self/exe,
// realpath, mkdir, rename.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "tools/System.h"

void* openLibrary(const std::string& path, bool global, std::string& error) {
  void* library =
      ::dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!library) {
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

std::string libraryFile(void* library, const char* symbol) {
  void* address = library ? ::dlsym(library, symbol) : nullptr;
  Dl_info info;
  if (!address || !::dladdr(address, &info) || !info.dli_fname)
    return std::string();
  char buf[PATH_MAX];
  return ::realpath(info.dli_fname, buf) ? std::string(buf) : std::string();
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string programPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

std::string canonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::string();
  return buf;
}

bool makeFolder(const std::string& path, std::string& why) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  why = std::strerror(errno);
  return false;
}

bool makePrivateFolder(const std::string& path, std::string& why) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  why = std::strerror(errno);
  return false;
}

std::string signalName(int signalNumber) { return strsignal(signalNumber); }

bool replaceFile(const std::string& from, const std::string& to,
                 std::string& why) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  why = std::strerror(errno);
  return false;
}

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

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
          onFirst(sig);
        } else {
          static const char text[] = "kvcapture: second signal, exiting now\n";
          ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
          (void)ignored;
          ::_exit(128 + sig);
        }
      }
    });
  } catch (const std::system_error&) {
    delete watcher;
    watcher = nullptr;
    return false;
  }
  return true;
}

void StopSignals::stop() {
  if (!watcher) return;
  watcher->quit.store(true);
  ::pthread_kill(watcher->thread.native_handle(), SIGTERM);
  watcher->thread.join();
  delete watcher;
  watcher = nullptr;
}
