// SPDX-License-Identifier: Apache-2.0
// PrivateFile: what every OS shares, the rules on what stands under the
// name among it; the system calls are in the back-ends (PrivateFilePosix.cpp,
// PrivateFileWin32.cpp).
#include "files/PrivateFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

// Writes a file so that its final name changes only on commit: open picks a temporary or the
// destination itself, write fills it, and commit closes it and moves a temporary into place. The
// order is open, write, commit; discard drops unfinished work and also runs from the destructor,
// from open and after a failed commit.
PrivateFile::PrivateFile(std::string finalPath, Target kind)
    : path(std::move(finalPath)), target(kind) {}

PrivateFile::~PrivateFile() { discard(); }

// "/a/b.txt" gives "/a/.b.txt.XXXXXX", and a bare "b.txt" gives ".b.txt.XXXXXX". The temporary
// stays in the target's folder.
std::string PrivateFile::temporaryPattern(const std::string& path) {
  const size_t slash = path.find_last_of(separators);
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
  // Only a Named target treats "-" specially; for Own it is an ordinary file name.
  if (target == Target::Named && path == "-") {
    inPlace = true;
    return true;
  }
  std::string what;
  const Found found = look(what, error);
  if (found == Found::Failed) return false;
  if (found == Found::Replaceable) return true;
  const std::string refused = "cannot write " + path + ": ";
  // Own accepts nothing but a free or replaceable name, so this comes before the in-place case.
  if (target == Target::Own) {
    error = refused + what +
            " stands there: refused (only a regular file is replaced)";
    return false;
  }
  if (found == Found::InPlace) {
    inPlace = true;
    return true;
  }
  error = refused + what + ": refused";
  return false;
}

// The first failure sticks: later writes are refused, and commit reports it even if the caller
// ignored the result.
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
  // Buffered data may fail only here, so the flush is checked before anything is moved. An earlier
  // write error keeps precedence.
  if (std::fflush(file) != 0 && failure == 0) failure = errno ? errno : EIO;
  if (std::fclose(file) != 0 && failure == 0) failure = errno;
  file = nullptr;
  std::string why = failure != 0 ? std::strerror(failure) : "";
  // An empty text means success from here on.
  if (failure == 0 && !inPlace) why = moveIntoPlace();
  if (!why.empty()) {
    error = "cannot write " + path + ": " + why;
    discard();
    return false;
  }
  return true;
}

void PrivateFile::discard() {
  if (file) {
    // Closed first, as Windows can refuse to delete an open file.
    std::fclose(file);
    file = nullptr;
  }
  if (!temporary.empty()) {
    removeFile(temporary);
    temporary.clear();
  }
}
