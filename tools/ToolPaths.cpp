// SPDX-License-Identifier: Apache-2.0
// ToolPaths: compiled-in build paths, and install paths relative to the
// program (given by CMake as KVCAPTURE_* definitions).
#include "tools/ToolPaths.h"

#include <filesystem>

#include "tools/System.h"

namespace fs = std::filesystem;

std::string realPath(const std::string& path) { return canonicalPath(path); }

bool fileExists(const std::string& path) {
  return pathKind(path) != PathKind::missing;
}

namespace {

// An install path: absolute as given, or relative to the program's folder;
// none when the build has none (the recorder, on Windows).
std::string installed(const fs::path& binDir, const char* path) {
  if (!*path) return std::string();
  const fs::path p = fs::u8path(path);
  return (p.is_absolute() ? p : binDir / p).u8string();
}

}  // namespace

ToolPaths defaultToolPaths() {
  const std::string self = programPath();
  const std::string built = realPath(KVCAPTURE_BUILD_PROGRAM);
  if (!self.empty() && self == built) {
    return {KVCAPTURE_BUILD_PLUGIN, KVCAPTURE_BUILD_SIMULATOR,
            KVCAPTURE_BUILD_SCENARIOS, KVCAPTURE_BUILD_RECORDER};
  }
  const fs::path binDir =
      self.empty() ? fs::path(".") : fs::u8path(self).parent_path();
  return {installed(binDir, KVCAPTURE_INSTALL_PLUGIN),
          installed(binDir, KVCAPTURE_INSTALL_SIMULATOR),
          installed(binDir, KVCAPTURE_INSTALL_SCENARIOS),
          installed(binDir, KVCAPTURE_INSTALL_RECORDER)};
}
