// SPDX-License-Identifier: Apache-2.0
// PrivateFile: mkstemp (mode 0600, O_EXCL) beside the final name, then rename
// (renameat2 with RENAME_NOREPLACE when nothing stood there); lstat decides
// beforehand what may be replaced or written into.
#include "files/PrivateFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// What a shell's redirection would write into: a FIFO, a terminal, /dev/null.
bool writtenInPlace(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

}  // namespace

PrivateFile::PrivateFile(std::string finalPath, Target kind)
    : path(std::move(finalPath)), target(kind) {}

PrivateFile::~PrivateFile() { discard(); }

std::string PrivateFile::temporaryPattern(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".XXXXXX";
}

bool PrivateFile::open(std::string& error) {
  discard();
  writeError = 0;
  inPlace = false;
  destination = path;
  if (!settle(error)) return false;
  return inPlace ? openInPlace(error) : openTemporary(error);
}

bool PrivateFile::settle(std::string& error) {
  if (target == Target::Named && path == "-") {
    inPlace = true;
    return true;
  }
  const std::string refused = "cannot write " + path + ": ";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there (or no way to tell): the temporary file's creation says
    // what is wrong, and the commit never replaces what appears meanwhile.
    return true;
  }
  if (S_ISREG(st.st_mode)) return true;
  if (target == Target::Own) {
    error = refused + kindOf(st.st_mode) +
            " stands there: refused (only a regular file is replaced)";
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      error = refused + "a link that belongs to another user (uid " +
              std::to_string(st.st_uid) +
              "): refused, it may have been put there to send the file "
              "elsewhere";
      return false;
    }
    if (::stat(path.c_str(), &st) != 0) {
      error =
          refused + "a link to nothing (" + std::strerror(errno) + "): refused";
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      // The file it leads to is replaced; the link stays.
      char* full = ::realpath(path.c_str(), nullptr);
      if (!full) {
        error = refused + std::strerror(errno);
        return false;
      }
      destination = full;
      std::free(full);
      return true;
    }
  }
  if (writtenInPlace(st.st_mode)) {
    inPlace = true;
    return true;
  }
  error = refused + kindOf(st.st_mode) + ": refused";
  return false;
}

bool PrivateFile::openInPlace(std::string& error) {
  const std::string failed = "cannot write " + path + ": ";
  int fd = -1;
  if (path == "-") {
    std::fflush(stdout);
    fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // Blocks for a FIFO until a reader opens it, as a redirection does. A
    // name settle() found to be no link is not followed now either.
    struct stat st;
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    fd = ::open(path.c_str(),
                O_WRONLY | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  }
  if (fd < 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (path != "-" && (::fstat(fd, &st) != 0 || !writtenInPlace(st.st_mode))) {
    // Swapped between the look and the open: never written into in place.
    ::close(fd);
    error = failed + "changed while it was opened: refused";
    return false;
  }
  file = ::fdopen(fd, "wb");
  if (!file) {
    error = failed + std::strerror(errno);
    ::close(fd);
    return false;
  }
  return true;
}

bool PrivateFile::openTemporary(std::string& error) {
  std::string pattern = temporaryPattern(destination);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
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
  std::string why = failure != 0 ? std::strerror(failure) : "";
  if (failure == 0 && !inPlace) {
    // Replaces a regular file, or takes a name that is free. (A regular file
    // swapped for something else after this look is left to whoever may
    // write to the folder: they could remove it as well.)
    struct stat st;
    const bool taken = ::lstat(destination.c_str(), &st) == 0;
    if (taken && !S_ISREG(st.st_mode)) {
      why = kindOf(st.st_mode) + " took its place while it was written: " +
            "refused, nothing replaced";
    } else if (!taken &&
               ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                           destination.c_str(), RENAME_NOREPLACE) == 0) {
      temporary.clear();
    } else if (!taken && errno == EEXIST) {
      why =
          "something took its place while it was written: refused, "
          "nothing replaced";
    } else if (std::rename(temporary.c_str(), destination.c_str()) == 0) {
      // Over a regular file, or where the file system has no RENAME_NOREPLACE.
      temporary.clear();
    } else {
      why = std::strerror(errno);
    }
  }
  if (!why.empty()) {
    error = "cannot write " + path + ": " + why;
    discard();
    return false;
  }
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
