// SPDX-License-Identifier: Apache-2.0
// FilePath on Windows: UTF-8 to UTF-16 with MultiByteToWideChar, long paths
// through GetFullPathNameW and the "\\?\" prefix, files opened with _wfopen.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <vector>

#include "files/FilePath.h"

// Carries paths and text between the program's UTF-8 and the UTF-16 of the Windows wide calls.
// openFile, fileSystemPath and isFolder send their path through widePath, which converts it with
// wideText before it looks at length and prefix. environmentText goes both ways: the name through
// wideText, the value back through utf8Text. No state is shared, and a failed conversion shows as
// an empty string.
std::wstring wideText(const std::string& text) {
  if (text.empty() || text.size() > size_t(INT_MAX)) return std::wstring();
  const int size = static_cast<int>(text.size());
  // This call only measures. The explicit length keeps a terminator out of n, and the flag makes
  // malformed UTF-8 return 0 instead of being replaced.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                      &wide[0], n);
  return wide;
}

std::string utf8Text(const wchar_t* text, size_t size) {
  if (size == 0 || size > size_t(INT_MAX)) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), &narrow[0], n,
                      nullptr, nullptr);
  return narrow;
}

std::string utf8Text(const std::wstring& text) {
  return utf8Text(text.data(), text.size());
}

std::wstring widePath(const std::string& path) {
  std::wstring wide = wideText(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Empty text leaves here too, as it holds no backslash.
  if (wide.compare(0, 4, L"\\\\?\\") == 0 ||
      wide.find(L'\\') == std::wstring::npos) {
    return wide;
  }
  // With no buffer the result counts the terminating null; a call that succeeds leaves it out. So
  // n >= need below means the path grew between the two calls.
  const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), need, &full[0], nullptr);
  if (n == 0 || n >= need) return wide;
  full.resize(n);
  // MAX_PATH is 260: a full path of 247 characters goes back as given, one of 248 goes on to the
  // prefix. The absolute length decides, so a short relative name in a deep current folder is
  // prefixed too.
  if (full.size() < MAX_PATH - 12) return wide;
  // Tested before the share, because a device path also starts with two backslashes.
  if (full.compare(0, 4, L"\\\\.\\") == 0) return full;  // a device
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::FILE* openFile(const std::string& path, const char* mode) {
  return _wfopen(widePath(path).c_str(), wideText(mode).c_str());
}

std::filesystem::path fileSystemPath(const std::string& path) {
  return std::filesystem::path(widePath(path));
}

bool isAbsolutePath(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  // "C:x" fails on its third character: it is relative to the current folder of drive C.
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') ||
          (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string environmentText(const char* name) {
  const std::wstring key = wideText(name);
  std::vector<wchar_t> value(256);
  for (;;) {
    // A value of 300 characters first returns 301, the size needed with its null; the second pass
    // returns 300 and fits. An unset variable and an empty one both give 0.
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return std::string();
    if (n < value.size()) return utf8Text(value.data(), n);
    value.resize(n);
  }
}
