// SPDX-License-Identifier: Apache-2.0
// PrivateFile on Windows: the temporary file is created new (CREATE_NEW)
// with a protected access list that grants the user alone, the Windows form
// of mode 0600, then moved over the final name.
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

#include "png/PrivateFile.h"

namespace {

std::string systemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// An access list that grants the calling user alone (full access, for
// `inherit` also to what is created inside), protected from the parent's:
// the Windows form of modes 0600 and 0700. Free with LocalFree.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor(const char* inherit) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return nullptr;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const TOKEN_USER* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    ConvertSidToStringSidA(user->User.Sid, &sid);
  }
  CloseHandle(token);
  if (!sid) return nullptr;
  const std::string sddl =
      std::string("D:P(A;") + inherit + ";FRFWSD;;;" + sid + ")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// Creates `name` new, writable, readable and writable by its owner only.
HANDLE createPrivate(const std::string& name) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  attributes.lpSecurityDescriptor = ownerOnlyDescriptor("");
  if (!attributes.lpSecurityDescriptor) return INVALID_HANDLE_VALUE;
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &attributes,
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
    DeleteFileA(name.c_str());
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
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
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
    DeleteFileA(temporary.c_str());
    temporary.clear();
  }
}
