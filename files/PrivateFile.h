// SPDX-License-Identifier: Apache-2.0
// PrivateFile: a file that is written under a temporary name beside its final
// one and renamed into place only once it is whole, so nobody ever finds it
// half written under its name, not after a crash or a kill either. It is
// created readable and writable by its owner alone (0600): the files this
// project writes hold fingerprints, which are biometric data.
//
// Only a regular file is ever replaced. What else stands under the name
// depends on who chose it (Target):
// - Own, a name the program made up inside a folder (kvcapture's images and
//   page, the recorder's images): anything but a regular file there (a link,
//   a FIFO, a device, a folder) is refused, nothing written.
// - Named, a file the user named on a command line: "-" is standard output;
//   a FIFO or a character device (/dev/null, a terminal) is written into in
//   place, as a shell's redirection would; a block device, a socket or a
//   folder is refused. A link is followed when it belongs to the user or to
//   root (/dev/stdout, /dev/fd/N are root's): what it leads to is treated as
//   above, and a regular file there is replaced while the link stays. A link
//   that belongs to anyone else is refused, since it may have been planted
//   where the user writes to send the file elsewhere; so is a link to
//   nothing. Windows has no /dev links: there a link (any reparse point) is
//   refused, and NUL, CON and named pipes are written into in place.
// Whatever is written in place gets no temporary name, keeps its own mode,
// and may be left half written by a failure.
//
// One object per file, used by one thread at a time. A file not committed is
// removed by the destructor.
#pragma once

#include <cstdio>
#include <string>

class PrivateFile {
 public:
  enum class Target { Own, Named };

  explicit PrivateFile(std::string path, Target target = Target::Own);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Creates the temporary file, or opens what is written in place. On
  // failure sets error ("cannot create PATH: reason", or "cannot write PATH:
  // a FIFO stands there: refused ...") and returns false.
  bool open(std::string& error);
  // Appends bytes; false once a write has failed (commit then reports why).
  bool write(const void* data, size_t size);
  // Flushes and closes the stream and renames the file to its final name.
  // On failure (a failed write included) removes the temporary file, sets
  // error ("cannot write PATH: reason", the reason as the system gives it,
  // e.g. "No space left on device") and returns false. Refuses, replacing
  // nothing, when something other than a regular file took the final name
  // while the file was written.
  bool commit(std::string& error);
  // Removes the temporary file; nothing reaches the final name.
  void discard();

  // The temporary name of path: hidden, in the same folder, ending in
  // ".XXXXXX" for the unique part (exposed so a folder's owner can recognise
  // leftovers of a killed run).
  static std::string temporaryPattern(const std::string& path);

 private:
  // The code the OSes share is in PrivateFile.cpp; each back-end
  // (PrivateFilePosix.cpp, PrivateFileWin32.cpp) makes the system calls.

  // Decides where the bytes go (sets destination or opens in place); false
  // with error set when the name is refused.
  bool settle(std::string& error);
  // Back-end: what stands under path, for settle's rules. Replaceable:
  // nothing, a regular file, or what the temporary file's creation will
  // tell (destination may be set to where a link leads). InPlace: written
  // into where it stands (file may be opened already). Other: anything
  // else, `what` saying what it is ("a FIFO"). Failed: refused with error
  // set, for a reason of the back-end's own.
  enum class Found { Replaceable, InPlace, Other, Failed };
  Found look(std::string& what, std::string& error);
  bool openInPlace(std::string& error);
  bool openTemporary(std::string& error);
  // Back-end: moves the whole temporary file to destination; "" once done,
  // else why not (the system's reason, or what took the name meanwhile).
  std::string moveIntoPlace();
  static void removeFile(const std::string& name);  // back-end
  static const char separators[];  // back-end: what ends a folder's name

  const std::string path;
  const Target target;
  std::string destination;  // the file renamed over: path, or a link's end
  std::string temporary;
  std::FILE* file = nullptr;
  bool inPlace = false;  // file writes into what stands under path
  int writeError = 0;    // errno of the first failed write
};
