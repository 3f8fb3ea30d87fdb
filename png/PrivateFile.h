// SPDX-License-Identifier: Apache-2.0
// PrivateFile: a file that is written under a temporary name beside its final
// one and renamed into place only once it is whole, so nobody ever finds it
// half written under its name, not after a crash or a kill either. It is
// created readable and writable by its owner alone (0600): the files this
// project writes hold fingerprints, which are biometric data.
//
// One object per file, used by one thread at a time. A file not committed is
// removed by the destructor.
#pragma once

#include <cstdio>
#include <string>

class PrivateFile {
 public:
  explicit PrivateFile(std::string path);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Creates the temporary file. On failure sets error ("cannot create PATH:
  // reason") and returns false.
  bool open(std::string& error);
  // Appends bytes; false once a write has failed (commit then reports why).
  bool write(const void* data, size_t size);
  // Flushes and closes the stream and renames the file to its final name.
  // On failure (a failed write included) removes the temporary file, sets
  // error ("cannot write PATH: reason", the reason as the system gives it,
  // e.g. "No space left on device") and returns false.
  bool commit(std::string& error);
  // Removes the temporary file; nothing reaches the final name.
  void discard();

  // The temporary name of path: hidden, in the same folder, ending in
  // ".XXXXXX" for the unique part (exposed so a folder's owner can recognise
  // leftovers of a killed run).
  static std::string temporaryPattern(const std::string& path);

 private:
  const std::string path;
  std::string temporary;
  std::FILE* file = nullptr;
  int writeError = 0;  // errno of the first failed write
};
