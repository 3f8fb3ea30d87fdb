// SPDX-License-Identifier: Apache-2.0
// Private files on Windows where something other than a regular file stands:
// a device (NUL) or a named pipe the user named is written into, opened
// once; a name the program made up takes nothing but a regular file; a
// folder is refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "files/FilePath.h"
#include "files/PrivateFile.h"

namespace {

using Target = PrivateFile::Target;

// Writes "bytes" through a PrivateFile; the error, empty on success.
std::string writeBytes(const std::string& path, Target target) {
  PrivateFile file(path, target);
  std::string error;
  if (!file.open(error)) return error;
  file.write("bytes", 5);
  if (!file.commit(error)) return error;
  return "";
}

std::string folderName() {
  return "kv-private-" + std::to_string(GetCurrentProcessId());
}

TEST(PrivateFileTest, DevicesAndPipesAreWrittenIntoFoldersRefused) {
  EXPECT_EQ(writeBytes("NUL", Target::Named), "");
  EXPECT_EQ(writeBytes("NUL", Target::Own),
            "cannot write NUL: a device or a pipe stands there: refused "
            "(only a regular file is replaced)");

  // One instance: a look before the open would take it, and the open
  // would then find the pipe busy.
  const std::string pipe = "\\\\.\\pipe\\" + folderName();
  HANDLE server =
      CreateNamedPipeW(wideText(pipe).c_str(), PIPE_ACCESS_INBOUND,
                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(writeBytes(pipe, Target::Named), "");
  char got[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(server, got, sizeof got, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "bytes");
  CloseHandle(server);

  const std::string folder = folderName();
  ASSERT_TRUE(CreateDirectoryW(wideText(folder).c_str(), nullptr));
  EXPECT_EQ(writeBytes(folder, Target::Named),
            "cannot write " + folder + ": a folder: refused");
  EXPECT_TRUE(isFolder(folder));
  const std::string file = folder + "/page.html";
  EXPECT_EQ(writeBytes(file, Target::Own), "");
  EXPECT_EQ(writeBytes(file, Target::Own), "") << "a regular file is replaced";
  EXPECT_TRUE(DeleteFileW(widePath(file).c_str()));
  EXPECT_TRUE(RemoveDirectoryW(wideText(folder).c_str()));
}

}  // namespace
