// SPDX-License-Identifier: Apache-2.0
// PrivateFile on POSIX: mkstemp (mode 0600, O_EXCL) beside the final name, then
// rename (renameat2 with RENAME_NOREPLACE when nothing stood there); lstat
// decides beforehand what may be replaced or written into.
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

#include "files/PrivateFile.h"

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

const char PrivateFile::separators[] = "/";

PrivateFile::Found PrivateFile::look(std::string& what, std::string& error) {
  const std::string refused = "cannot write " + path + ": ";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there (or no way to tell): the temporary file's creation says
    // what is wrong, and the commit never replaces what appears meanwhile.
    return Found::Replaceable;
  }
  if (S_ISREG(st.st_mode)) return Found::Replaceable;
  if (target == Target::Named && S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      error = refused + "a link that belongs to another user (uid " +
              std::to_string(st.st_uid) +
              "): refused, it may have been put there to send the file "
              "elsewhere";
      return Found::Failed;
    }
    if (::stat(path.c_str(), &st) != 0) {
      error =
          refused + "a link to nothing (" + std::strerror(errno) + "): refused";
      return Found::Failed;
    }
    if (S_ISREG(st.st_mode)) {
      // The file it leads to is replaced; the link stays.
      char* full = ::realpath(path.c_str(), nullptr);
      if (!full) {
        error = refused + std::strerror(errno);
        return Found::Failed;
      }
      destination = full;
      std::free(full);
      return Found::Replaceable;
    }
  }
  what = kindOf(st.st_mode);
  return writtenInPlace(st.st_mode) ? Found::InPlace : Found::Other;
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

std::string PrivateFile::moveIntoPlace() {
  // Replaces a regular file, or takes a name that is free. (A regular file
  // swapped for something else after this look is left to whoever may
  // write to the folder: they could remove it as well.)
  struct stat st;
  const bool taken = ::lstat(destination.c_str(), &st) == 0;
  if (taken && !S_ISREG(st.st_mode)) {
    return kindOf(st.st_mode) + " took its place while it was written: " +
           "refused, nothing replaced";
  }
  if (!taken && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD,
                            destination.c_str(), RENAME_NOREPLACE) == 0) {
    temporary.clear();
    return "";
  }
  if (!taken && errno == EEXIST) {
    return "something took its place while it was written: refused, "
           "nothing replaced";
  }
  if (std::rename(temporary.c_str(), destination.c_str()) == 0) {
    // Over a regular file, or where the file system has no RENAME_NOREPLACE.
    temporary.clear();
    return "";
  }
  return std::strerror(errno);
}

void PrivateFile::removeFile(const std::string& name) {
  std::remove(name.c_str());
}
