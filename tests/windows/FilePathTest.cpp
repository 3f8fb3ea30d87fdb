// SPDX-License-Identifier: Apache-2.0
// FilePath on Windows: the one conversion of UTF-8 paths for the wide calls,
// and files and folders made through it with German, Japanese and long names.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "files/FilePath.h"
#include "files/PrivateFile.h"

namespace {

// The call returns the length without the terminating null, which is the length the string needs.
// A failed call returns 0 and gives an empty string.
std::wstring currentFolder() {
  wchar_t buffer[4096];
  const DWORD n = GetCurrentDirectoryW(4096, buffer);
  return std::wstring(buffer, n);
}

// 50 characters; six of them make a path past MAX_PATH.
const std::string kPart = "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";
// Widening char by char is right only because kPart is pure ASCII; a UTF-8 sequence would come out
// as one wrong character per byte.
const std::wstring kWidePart(kPart.begin(), kPart.end());

TEST(FilePathTest, WidePathConvertsOnceAndPrefixesOnlyLongPaths) {
  std::string longTail;
  std::wstring wideLongTail;
  for (int i = 0; i < 6; ++i) {
    // Both tails grow in step, 51 characters a round: 6 * 51 = 306, past MAX_PATH (260) even
    // before a drive or share is put in front.
    longTail += "/" + kPart;
    wideLongTail += L"\\" + kWidePart;
  }
  std::wstring cwd = currentFolder();
  // A drive's root comes back as "C:\" with its backslash, and the expected text adds one of its
  // own.
  if (!cwd.empty() && cwd.back() == L'\\') cwd.pop_back();
  struct Case {
    const char* what;
    std::string path;
    std::wstring wide;
  } cases[] = {
      {"German name",
       "Abdr\xc3\xbc"
       "cke",
       L"Abdr\u00fccke"},
      {"Japanese name, a folder", "\xe6\x8c\x87\xe7\xb4\x8b/x.png",
       L"\u6307\u7d0b\\x.png"},
      {"outside the BMP", "\xf0\x9f\x91\x8d.png", L"\U0001F44D.png"},
      {"a bare name stays for the loader's search", "UFScannerC.dll",
       L"UFScannerC.dll"},
      {"short absolute, slashes", "C:/data/scans", L"C:\\data\\scans"},
      {"long absolute", "C:" + longTail, L"\\\\?\\C:" + wideLongTail},
      {"long, dots resolved", "C:/x/.." + longTail + "/./y",
       L"\\\\?\\C:" + wideLongTail + L"\\y"},
      {"long relative", kPart + longTail.substr(0, 5 * 51),
       L"\\\\?\\" + cwd + L"\\" + kWidePart + wideLongTail.substr(0, 5 * 51)},
      {"long share", "//server/share" + longTail,
       L"\\\\?\\UNC\\server\\share" + wideLongTail},
      {"prefixed already", "\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
      {"not UTF-8",
       "Abdr\xfc"
       "cke",
       L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(widePath(c.path), c.wide) << c.what;
  }
}

TEST(FilePathTest, TextRoundTrips) {
  for (const char* text :
       {"Programme-Fingerabdr\xc3\xbc"
        "cke",
        "\xe2\x80\xa6-\xe6\x8c\x87\xe7\xb4\x8b", "\xf0\x9f\x91\x8d", "plain"}) {
    EXPECT_EQ(utf8Text(wideText(text)), text);
  }
}

// Folders, a private file and reading it back, under a Japanese name more
// than MAX_PATH long.
TEST(FilePathTest, FilesAndFoldersUnderLongNonAsciiPaths) {
  std::string dir = "filepath-test-\xe6\x8c\x87\xe7\xb4\x8b";
  // Removes only an empty folder; a tree left by an earlier run stays, so the creations below
  // accept ERROR_ALREADY_EXISTS.
  RemoveDirectoryW(widePath(dir).c_str());  // best effort, from a last run
  ASSERT_TRUE(CreateDirectoryW(widePath(dir).c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  // One level at a time, as CreateDirectoryW does not create missing parents.
  for (int i = 0; i < 6; ++i) {
    dir += "/" + kPart;
    ASSERT_TRUE(CreateDirectoryW(widePath(dir).c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS)
        << dir.size() << " characters: " << GetLastError();
  }
  // Counted in UTF-8 bytes: 20 + 306 = 326. In UTF-16 units it is 322, also past the limit.
  ASSERT_GT(dir.size(), size_t(MAX_PATH));
  EXPECT_TRUE(isFolder(dir));
  EXPECT_FALSE(isFolder(dir + "/none"));

  const std::string file = dir +
                           "/Abdr\xc3\xbc"
                           "cke.txt";
  PrivateFile out(file);
  std::string error;
  ASSERT_TRUE(out.open(error)) << error;
  // Seven bytes for five characters, as the two umlaut-like letters in the middle take two each.
  out.write(
      "Gr\xc3\xbc\xc3\x9f"
      "e",
      7);
  ASSERT_TRUE(out.commit(error)) << error;
  std::FILE* in = openFile(file, "rb");
  ASSERT_NE(in, nullptr);
  // Zeroed, so the seven bytes read are null-terminated for the string comparison. Asking for all
  // 16 also shows that nothing was added to the file.
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, in), 7u);
  std::fclose(in);
  EXPECT_STREQ(text,
               "Gr\xc3\xbc\xc3\x9f"
               "e");
  EXPECT_FALSE(isFolder(file));
  EXPECT_TRUE(DeleteFileW(widePath(file).c_str()));
}

TEST(FilePathTest, EnvironmentTextIsReadWide) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"KV_FILEPATH_TEST", L"\u6307\u7d0b"));
  EXPECT_EQ(environmentText("KV_FILEPATH_TEST"), "\xe6\x8c\x87\xe7\xb4\x8b");
  // A null value deletes the variable, so the next check covers one that is not set.
  SetEnvironmentVariableW(L"KV_FILEPATH_TEST", nullptr);
  EXPECT_EQ(environmentText("KV_FILEPATH_TEST"), "");
}

TEST(FilePathTest, AbsolutePaths) {
  for (const char* path : {"/x", "\\x", "C:\\x", "c:/x", "\\\\server\\share"}) {
    EXPECT_TRUE(isAbsolutePath(path)) << path;
  }
  // "C:x" has a drive but no root: Windows resolves it against the current folder of that drive.
  for (const char* path : {"x", "C:x", "", "..\\x", "Bild.pgm"}) {
    EXPECT_FALSE(isAbsolutePath(path)) << path;
  }
}

}  // namespace
