// SPDX-License-Identifier: Apache-2.0
// PrivateFile on Windows: the temporary file is created new (CREATE_NEW)
// with a protected access list that grants the user alone, the Windows form
// of mode 0600, then moved over the final name. Paths go through widePath.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "png/FilePath.h"
#include "png/OwnerOnlyWin32.h"
#include "png/PrivateFile.h"

namespace {

// Creates `name` new, writable, readable and writable by its owner only.
HANDLE createPrivate(const std::string& name) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  attributes.lpSecurityDescriptor = ownerOnlyDescriptor("", "FRFWSD");
  if (!attributes.lpSecurityDescriptor) return INVALID_HANDLE_VALUE;
  HANDLE handle =
      CreateFileW(widePath(name).c_str(), GENERIC_WRITE, 0, &attributes,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD failure = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  SetLastError(failure);
  return handle;
}

}  // namespace

PrivateFile::PrivateFile(std::string finalPath) : path(std::move(finalPath)) {}

PrivateFile::~PrivateFile() { discard(); }

std::string PrivateFile::temporaryPattern(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".XXXXXX";
}

bool PrivateFile::open(std::string& error) {
  discard();
  writeError = 0;
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::minstd_rand random(seed());
  const std::string pattern = temporaryPattern(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = pattern;
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = letters[random() % (sizeof letters - 1)];
    }
    handle = createPrivate(name);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
      break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot create " + path + ": " + systemMessage(GetLastError());
    return false;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    DeleteFileW(widePath(name).c_str());
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  temporary = name;
  file = _fdopen(fd, "wb");
  if (!file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    _close(fd);
    discard();
    return false;
  }
  return true;
}

bool PrivateFile::write(const void* data, size_t size) {
  if (!file || writeError != 0) return false;
  errno = 0;
  if (std::fwrite(data, 1, size, file) != size) {
    writeError = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool PrivateFile::commit(std::string& error) {
  if (!file) {
    error = "cannot write " + path + ": not open";
    return false;
  }
  int failure = writeError;
  errno = 0;
  if (std::fflush(file) != 0 && failure == 0) failure = errno ? errno : EIO;
  if (std::fclose(file) != 0 && failure == 0) failure = errno;
  file = nullptr;
  if (failure != 0) {
    error = "cannot write " + path + ": " + std::strerror(failure);
    discard();
    return false;
  }
  // Replaces an earlier file of that name in one step, as rename does on
  // POSIX.
  if (!MoveFileExW(widePath(temporary).c_str(), widePath(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot write " + path + ": " + systemMessage(GetLastError());
    discard();
    return false;
  }
  temporary.clear();
  return true;
}

void PrivateFile::discard() {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (!temporary.empty()) {
    DeleteFileW(widePath(temporary).c_str());
    temporary.clear();
  }
}
