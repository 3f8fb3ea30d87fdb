// SPDX-License-Identifier: Apache-2.0
// PrivateFile on Windows: the temporary file is created new (CREATE_NEW)
// with a protected access list that grants the user alone, the Windows form
// of mode 0600, then moved over the final name (only over a regular file:
// without MOVEFILE_REPLACE_EXISTING when nothing stood there). Paths go
// through widePath. What stands under the name is told by opening it as it
// is (FILE_FLAG_OPEN_REPARSE_POINT, so a link is not followed): its type
// (GetFileType) and attributes.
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

#include "files/FilePath.h"
#include "files/OwnerOnlyWin32.h"
#include "files/PrivateFile.h"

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

// What stands under a name.
enum class Standing { Nothing, File, Device, Link, Folder, Unknown };

Standing standingOf(const std::string& name) {
  // No access asked: opening a pipe this way does not take one of its
  // instances, and a file open elsewhere without sharing can still be told.
  HANDLE handle = CreateFileW(
      widePath(name).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND)
      return Standing::Nothing;
    const DWORD attributes = GetFileAttributesW(widePath(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Standing::Unknown;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Standing::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Standing::Folder;
    return Standing::File;
  }
  Standing standing = Standing::File;
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info = {};
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    standing = Standing::Device;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    standing = Standing::Unknown;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    standing = Standing::Link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    standing = Standing::Folder;
  }
  CloseHandle(handle);
  return standing;
}

const char* kindOf(Standing standing) {
  switch (standing) {
    case Standing::Device:
      return "a device or a pipe";
    case Standing::Link:
      return "a link";
    case Standing::Folder:
      return "a folder";
    default:
      return "not a regular file";
  }
}

// A stream on fd, binary (a PNG must reach a console or a pipe without \r
// added); null with error set on failure, fd then closed.
std::FILE* inPlaceStream(int fd, const std::string& path, std::string& error) {
  _setmode(fd, _O_BINARY);
  std::FILE* stream = _fdopen(fd, "wb");
  if (!stream) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    _close(fd);
  }
  return stream;
}

}  // namespace

const char PrivateFile::separators[] = "/\\";

PrivateFile::Found PrivateFile::look(std::string& what, std::string& error) {
  const std::string refused = "cannot write " + path + ": ";
  if (target == Target::Named) {
    // A device or a pipe is opened once, here, to be written into: a look
    // first would take one of a pipe's instances and let it go again.
    HANDLE handle =
        CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(handle);
      if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        const int fd =
            _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
        if (fd < 0) {
          CloseHandle(handle);
          error = refused + std::strerror(errno);
          return Found::Failed;
        }
        file = inPlaceStream(fd, path, error);
        return file ? Found::InPlace : Found::Failed;
      }
      CloseHandle(handle);
    }
  }
  const Standing standing = standingOf(path);
  if (standing == Standing::Nothing || standing == Standing::File ||
      standing == Standing::Unknown) {
    // Unknown: the temporary file's creation or the move says what is wrong.
    return Found::Replaceable;
  }
  if (target == Target::Named && standing == Standing::Link) {
    error = refused + "a link: refused (name the file it leads to)";
    return Found::Failed;
  }
  // A device that could not be opened to write (named, it was tried above).
  what = kindOf(standing);
  return Found::Other;
}

bool PrivateFile::openInPlace(std::string& error) {
  if (file) return true;  // a device or a pipe, opened by settle()
  std::fflush(stdout);
  const int fd = _dup(_fileno(stdout));
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  file = inPlaceStream(fd, path, error);
  return file != nullptr;
}

bool PrivateFile::openTemporary(std::string& error) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::minstd_rand random(seed());
  const std::string pattern = temporaryPattern(destination);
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

std::string PrivateFile::moveIntoPlace() {
  // Replaces an earlier regular file of that name in one step, as rename
  // does on POSIX; takes a free name only while it is free.
  const Standing standing = standingOf(destination);
  if (standing == Standing::Device || standing == Standing::Link ||
      standing == Standing::Folder) {
    return std::string(kindOf(standing)) +
           " took its place while it was written: refused, nothing replaced";
  }
  const DWORD replace =
      standing == Standing::Nothing ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExW(widePath(temporary).c_str(), widePath(destination).c_str(),
                   replace | MOVEFILE_WRITE_THROUGH))
    return systemMessage(GetLastError());
  temporary.clear();
  return "";
}

void PrivateFile::removeFile(const std::string& name) {
  DeleteFileW(widePath(name).c_str());
}
