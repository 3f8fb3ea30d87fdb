// SPDX-License-Identifier: Apache-2.0
// PrivateFile: mkstemp (mode 0600, O_EXCL) beside the final name, then rename.
#include "png/PrivateFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

// Writes a file under a unique temporary name and renames it to the final one on commit. Calls run
// open, write as often as needed, then commit; the destructor discards whatever was not committed.
// A non-null file means an open stream and a non-empty temporary means a name still to remove, and
// discard relies on both.
PrivateFile::PrivateFile(std::string finalPath) : path(std::move(finalPath)) {}

PrivateFile::~PrivateFile() { discard(); }

// "out/a.png" gives "out/.a.png.XXXXXX": staying in the same folder keeps the rename within one
// file system.
std::string PrivateFile::temporaryPattern(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".XXXXXX";
}

bool PrivateFile::open(std::string& error) {
  // Opening again drops an uncommitted earlier attempt and its error.
  discard();
  writeError = 0;
  std::string pattern = temporaryPattern(path);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Recorded before fdopen, so that discard can remove the file if fdopen fails.
  temporary = name.data();
  file = ::fdopen(fd, "wb");
  if (!file) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    ::close(fd);
    discard();
    return false;
  }
  return true;
}

bool PrivateFile::write(const void* data, size_t size) {
  // After one failure nothing more is written, and the first errno is kept for commit.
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
  // Buffered bytes may fail only here, so a full disk is noticed before the rename.
  if (std::fflush(file) != 0 && failure == 0) failure = errno ? errno : EIO;
  if (std::fclose(file) != 0 && failure == 0) failure = errno;
  // The stream is gone even if fclose failed; clearing the pointer keeps discard from closing it
  // twice.
  file = nullptr;
  if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    error = "cannot write " + path + ": " + std::strerror(failure);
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
    std::remove(temporary.c_str());
    temporary.clear();
  }
}
