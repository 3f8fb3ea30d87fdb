// SPDX-License-Identifier: Apache-2.0
// ToolPaths: compiled-in build paths, and install paths relative to the
// program (given by CMake as KVCAPTURE_* definitions).
#include "tools/ToolPaths.h"

#include <sys/stat.h>

#include "tools/System.h"

std::string realPath(const std::string& path) { return canonicalPath(path); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An install path: absolute as given, or relative to the program's folder.
std::string installed(const std::string& binDir, const char* path) {
  if (path[0] == '/') return path;
  return binDir + "/" + path;
}

}  // namespace

ToolPaths defaultToolPaths() {
  const std::string self = programPath();
  const std::string built = realPath(KVCAPTURE_BUILD_PROGRAM);
  if (!self.empty() && self == built) {
    return {KVCAPTURE_BUILD_PLUGIN, KVCAPTURE_BUILD_SIMULATOR,
            KVCAPTURE_BUILD_SCENARIOS, KVCAPTURE_BUILD_RECORDER};
  }
  const std::string binDir = parentOf(self.empty() ? "." : self);
  return {installed(binDir, KVCAPTURE_INSTALL_PLUGIN),
          installed(binDir, KVCAPTURE_INSTALL_SIMULATOR),
          installed(binDir, KVCAPTURE_INSTALL_SCENARIOS),
          installed(binDir, KVCAPTURE_INSTALL_RECORDER)};
}
