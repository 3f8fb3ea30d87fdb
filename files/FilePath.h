// SPDX-License-Identifier: Apache-2.0
// FilePath: how this project's paths reach the file system. A path is UTF-8
// text in a std::string everywhere. On POSIX its bytes go to the system as
// they are; on Windows every path goes through widePath into the wide (W)
// calls, so that names in any script, and paths longer than MAX_PATH, work
// alike in the tools, the private files and the simulator.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// The characters that end a folder's name in a path.
#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\";
#else
constexpr const char* kPathSeparators = "/";
#endif

// std::fopen of a path.
std::FILE* openFile(const std::string& path, const char* mode);
// The path for std::filesystem and the file streams.
std::filesystem::path fileSystemPath(const std::string& path);
// True when the path is absolute ("/x"; on Windows also "\x", "C:\x", "C:/x"
// and "\\server\share").
bool isAbsolutePath(const std::string& path);
// True when the path names a folder (links followed).
bool isFolder(const std::string& path);
// An environment variable's value, empty when it is unset. On Windows it is
// read from the process's wide environment, which the C runtime's narrow
// copy shows in the ANSI code page only.
std::string environmentText(const char* name);

#ifdef _WIN32
// The one conversion of a path for the Windows wide calls: UTF-16, '/' made
// '\', and a path whose absolute form reaches MAX_PATH - 12 (the limit of
// CreateDirectoryW, which keeps room for an 8.3 name) made absolute with the
// "\\?\" prefix ("\\?\UNC\" for a share), which the wide calls accept up to
// 32,767 characters without any system setting. A name without a folder is
// left as it is: for the loader it is a name to search for. Text that is not
// UTF-8 gives an empty path, which every call refuses.
std::wstring widePath(const std::string& path);
// UTF-8 to UTF-16 and back; invalid input gives an empty string (wideText)
// or U+FFFD in its place (utf8Text).
std::wstring wideText(const std::string& text);
std::string utf8Text(const wchar_t* text, size_t size);
std::string utf8Text(const std::wstring& text);
#endif
