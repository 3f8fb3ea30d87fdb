// SPDX-License-Identifier: Apache-2.0
// FilePath on POSIX: the bytes of a path are the system's.
#include "files/FilePath.h"

#include <cstdlib>
#include <system_error>

std::FILE* openFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::filesystem::path fileSystemPath(const std::string& path) { return path; }

bool isAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
