// SPDX-License-Identifier: Apache-2.0
// Reads the version resource of Windows files back as Explorer does
// (GetFileVersionInfo, VerQueryValue) and checks it:
//   version-info <version> <file> <description> [<file> <description>...]
// Each file must carry the product name "KvCapture", the given file
// description, the version as text and in the fixed part, and a copyright.
// Exits 0 when every file does, 1 with a line per fault otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One value of the U.S. English, Unicode string table, or "" without one.
std::string stringValue(std::vector<char>& data, const char* name) {
  std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  char* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), path.c_str(),
                      reinterpret_cast<void**>(&value), &length) ||
      value == nullptr || length == 0) {
    return "";
  }
  return std::string(value, strnlen(value, length));
}

int check(const std::string& version, const char* file,
          const std::string& description) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::printf("%s: %s\n", file, what.c_str());
    ++faults;
  };
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    fault("no version resource (error " + std::to_string(GetLastError()) + ")");
    return faults;
  }
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(file, 0, size, data.data())) {
    fault("GetFileVersionInfo failed");
    return faults;
  }
  const std::pair<const char*, std::string> expected[] = {
      {"ProductName", "KvCapture"},
      {"FileDescription", description},
      {"FileVersion", version},
      {"ProductVersion", version},
  };
  for (const auto& [name, want] : expected) {
    std::string got = stringValue(data, name);
    if (got != want)
      fault(std::string(name) + " is \"" + got + "\", not \"" + want + "\"");
  }
  if (stringValue(data, "LegalCopyright").find("Copyright") != 0) {
    fault("LegalCopyright is \"" + stringValue(data, "LegalCopyright") + "\"");
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed),
                      &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    fault("no fixed file information");
    return faults;
  }
  std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS));
  if (numbers != version) fault("the fixed file version is " + numbers);
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::printf("usage: version-info <version> <file> <description>...\n");
    return 2;
  }
  int faults = 0;
  for (int i = 2; i + 1 < argc; i += 2)
    faults += check(argv[1], argv[i], argv[i + 1]);
  if (faults == 0)
    std::printf("version-info: %d files carry version %s\n", (argc - 2) / 2,
                argv[1]);
  return faults == 0 ? 0 : 1;
}
