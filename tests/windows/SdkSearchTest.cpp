// SPDX-License-Identifier: Apache-2.0
// How the plug-in finds the scanner SDK by its bare name on Windows: never
// in the current folder, whatever the layout, and in each legitimate place
// in the order: already loaded, the program's folder, the plug-in's folder,
// System32, the absolute folders on PATH. The plug-in's part is played by
// KvSearchProbe.dll (the same platform code, in a folder of its own); a DLL
// planted in the current folder, and in a folder a relative PATH entry
// names, leaves a mark if it is ever loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const wchar_t kName[] = L"KvSearchTarget.dll";

std::wstring folderOf(HMODULE module) {
  wchar_t name[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
  std::wstring path(name, length);
  return path.substr(0, path.find_last_of(L'\\'));
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

enum Place : unsigned {
  kLoaded = 1,   // loaded by the host, by full path, from a folder of its own
  kProgram = 2,  // the test program's folder
  kPlugin = 4,   // the probe DLL's folder
  kSystem = 8,   // System32
  kPath = 16,    // an absolute folder on PATH, after "", "." and "relative"
};

class SdkSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = folderOf(nullptr);
    work = program + L"\\sdk-search";
    probe =
        LoadLibraryW((program + L"\\search-probe\\KvSearchProbe.dll").c_str());
    ASSERT_NE(probe, nullptr);
    load = reinterpret_cast<void* (*)(const char*)>(
        reinterpret_cast<void*>(GetProcAddress(probe, "probeLoad")));
    ASSERT_NE(load, nullptr);
    failure = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(probe, "probeFailure")));
    ASSERT_NE(failure, nullptr);
    plugin = folderOf(probe);
    wchar_t system[MAX_PATH];
    system32.assign(system, GetSystemDirectoryW(system, MAX_PATH));
    good = program + L"\\fixtures\\some\\UFScannerC.dll";
    planted = program + L"\\search-probe\\planted\\KvSearchPlanted.dll";

    wchar_t current[MAX_PATH];
    previousFolder.assign(current, GetCurrentDirectoryW(MAX_PATH, current));
    std::vector<wchar_t> path(32768);
    previousPath.assign(path.data(),
                        GetEnvironmentVariableW(L"PATH", path.data(), 32768));
  }

  void TearDown() override {
    SetCurrentDirectoryW(previousFolder.c_str());
    SetEnvironmentVariableW(L"PATH", previousPath.c_str());
    for (const std::wstring& file : copies) DeleteFileW(file.c_str());
    if (probe) FreeLibrary(probe);
  }

  void copyInto(const std::wstring& folder, const std::wstring& from,
                const wchar_t* name = kName) {
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring to = folder + L"\\" + name;
    ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE))
        << "error " << GetLastError();
    copies.push_back(to);
  }

  std::wstring program, work, plugin, system32, good, planted;
  std::wstring previousFolder, previousPath;
  std::vector<std::wstring> copies;
  HMODULE probe = nullptr;
  void* (*load)(const char*) = nullptr;
  const char* (*failure)() = nullptr;
};

TEST_F(SdkSearchTest, NeverLoadsTheCurrentFoldersCopyAndKeepsTheOrder) {
  struct Case {
    const char* layout;
    unsigned places;
    Place found;  // 0: nothing to load
  } cases[] = {
      {"the current folder alone", 0, Place(0)},
      {"PATH", kPath, kPath},
      {"System32", kSystem, kSystem},
      {"the plug-in's folder", kPlugin, kPlugin},
      {"the program's folder", kProgram, kProgram},
      {"System32 before PATH", kSystem | kPath, kSystem},
      {"the plug-in's folder before System32", kPlugin | kSystem | kPath,
       kPlugin},
      {"the program's folder first", kProgram | kPlugin | kSystem | kPath,
       kProgram},
      {"a module loaded already", kLoaded | kProgram | kPlugin, kLoaded},
  };
  CreateDirectoryW(work.c_str(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::wstring current = work + L"\\current";
    const std::wstring onPath = work + L"\\on-path";
    const std::wstring elsewhere = work + L"\\elsewhere";
    copyInto(current, planted);
    copyInto(current + L"\\relative", planted);
    if (c.places & kLoaded) copyInto(elsewhere, good);
    if (c.places & kProgram) copyInto(program, good);
    if (c.places & kPlugin) copyInto(plugin, good);
    if (c.places & kSystem) copyInto(system32, good);
    if (c.places & kPath) copyInto(onPath, good);
    ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));
    DeleteFileW(L"planted-ran");
    std::wstring path = L";.;relative;";
    if (c.places & kPath) path += onPath + L";";
    SetEnvironmentVariableW(L"PATH", (path + previousPath).c_str());

    HMODULE host = nullptr;
    if (c.places & kLoaded) {
      host = LoadLibraryW((elsewhere + L"\\" + kName).c_str());
      ASSERT_NE(host, nullptr);
    }
    auto module = static_cast<HMODULE>(load("KvSearchTarget.dll"));
    const std::wstring expected = c.found == kLoaded    ? elsewhere
                                  : c.found == kProgram ? program
                                  : c.found == kPlugin  ? plugin
                                  : c.found == kSystem  ? system32
                                  : c.found == kPath    ? onPath
                                                        : std::wstring();
    if (expected.empty()) {
      EXPECT_EQ(module, nullptr);
    } else {
      ASSERT_NE(module, nullptr);
      EXPECT_TRUE(samePath(folderOf(module), expected))
          << "loaded from "
          << std::string(folderOf(module).begin(), folderOf(module).end());
      if (host) {
        EXPECT_EQ(module, host);
      }
    }
    EXPECT_EQ(GetFileAttributesW(L"planted-ran"), INVALID_FILE_ATTRIBUTES)
        << "the planted DLL ran";
    if (module) FreeLibrary(module);
    if (host) FreeLibrary(host);
    EXPECT_EQ(GetModuleHandleW(kName), nullptr) << "left loaded";

    SetCurrentDirectoryW(previousFolder.c_str());
    SetEnvironmentVariableW(L"PATH", previousPath.c_str());
    for (const std::wstring& file : copies) DeleteFileW(file.c_str());
    copies.clear();
  }
}

// The SDK's own dependencies: found where Windows' search finds them
// (beside the SDK, in System32, on an absolute PATH entry), never in the
// current folder or a relative PATH entry. When the SDK that is found
// does not load, the search ends there, and the failure names what it
// lacks: another copy further on (on PATH) would hide what is wrong.
TEST_F(SdkSearchTest, TheSdksDependenciesAreFoundAsWindowsFindsThem) {
  // Names of this test's own: the test above, which may run at the same
  // time, copies KvSearchTarget.dll into the same folders.
  const wchar_t kSdk[] = L"KvSearchSdk.dll";
  const wchar_t kDep[] = L"KvSearchDep.dll";
  enum DepPlace { kBeside, kInSystem32, kOnPath, kCurrentOnly, kNowhere };
  enum SdkFile { kWhole, kTruncated, kNoImage, kOtherMachine };
  struct Case {
    const char* layout;
    DepPlace dep;
    bool loads;
    bool goodSdkOnPath;  // an SDK that would load, further on
    SdkFile file;
  } cases[] = {
      {"dependency beside the SDK", kBeside, true, false, kWhole},
      {"dependency in System32", kInSystem32, true, false, kWhole},
      {"dependency on an absolute PATH entry", kOnPath, true, false, kWhole},
      {"dependency only in the current folder", kCurrentOnly, false, false,
       kWhole},
      {"dependency missing", kNowhere, false, false, kWhole},
      {"dependency missing, another SDK on PATH", kNowhere, false, true,
       kWhole},
      // Damaged files: read with care, and the answer, not passed over.
      {"an SDK cut short, another on PATH", kBeside, false, true, kTruncated},
      {"an SDK that is no image, another on PATH", kBeside, false, true,
       kNoImage},
      // Passed over, as Windows passes it over: the one on PATH loads.
      {"an SDK for another processor, another on PATH", kBeside, true, true,
       kOtherMachine},
  };
  const std::wstring deps = program + L"\\search-probe\\deps";
  CreateDirectoryW(work.c_str(), nullptr);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::wstring current = work + L"\\dep-current";
    const std::wstring onPath = work + L"\\dep-on-path";
    // The SDK on PATH, in a folder of each case's own: wine may keep a file
    // that failed to load open for a while.
    const std::wstring sdk = work + L"\\dep-sdk-" + std::to_wstring(++index);
    copyInto(sdk, deps + L"\\KvSearchNeedsDep.dll", kSdk);
    if (c.file == kOtherMachine) {
      // The header's machine field says x86 to a 64-bit build, and x86-64
      // to a 32-bit one.
      HANDLE file = CreateFileW((sdk + L"\\" + kSdk).c_str(),
                                GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      LONG pe = 0;
      DWORD got = 0;
      SetFilePointer(file, 0x3c, nullptr, FILE_BEGIN);
      ReadFile(file, &pe, sizeof pe, &got, nullptr);
      const WORD other = sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_I386
                                            : IMAGE_FILE_MACHINE_AMD64;
      SetFilePointer(file, pe + 4, nullptr, FILE_BEGIN);
      WriteFile(file, &other, sizeof other, &got, nullptr);
      CloseHandle(file);
    } else if (c.file != kWhole) {
      // The headers alone (the import table lies further on), or text.
      HANDLE file = CreateFileW((sdk + L"\\" + kSdk).c_str(), GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      if (c.file == kNoImage) {
        DWORD written = 0;
        WriteFile(file, "MZ not a DLL", 12, &written, nullptr);
      }
      SetFilePointer(file, c.file == kTruncated ? 1024 : 12, nullptr,
                     FILE_BEGIN);
      SetEndOfFile(file);
      CloseHandle(file);
    }
    if (c.dep == kBeside) copyInto(sdk, deps + L"\\" + kDep, kDep);
    if (c.dep == kInSystem32) copyInto(system32, deps + L"\\" + kDep, kDep);
    if (c.dep == kOnPath) copyInto(onPath, deps + L"\\" + kDep, kDep);
    if (c.dep == kCurrentOnly) {
      copyInto(current, deps + L"\\" + kDep, kDep);
      copyInto(current + L"\\relative", deps + L"\\" + kDep, kDep);
    }
    if (c.goodSdkOnPath) copyInto(onPath, good, kSdk);
    CreateDirectoryW(current.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));
    SetEnvironmentVariableW(
        L"PATH",
        (L";.;relative;" + sdk + L";" + onPath + L";" + previousPath).c_str());

    auto module = static_cast<HMODULE>(load("KvSearchSdk.dll"));
    const std::string why = failure();
    if (c.loads && c.goodSdkOnPath) {
      ASSERT_NE(module, nullptr) << why;
      EXPECT_TRUE(samePath(folderOf(module), onPath));
    } else if (c.loads) {
      ASSERT_NE(module, nullptr) << why;
      EXPECT_TRUE(samePath(folderOf(module), sdk));
      EXPECT_NE(GetModuleHandleW(kDep), nullptr);
    } else {
      EXPECT_EQ(module, nullptr)
          << "loaded from "
          << std::string(folderOf(module).begin(), folderOf(module).end());
      EXPECT_EQ(GetModuleHandleW(kDep), nullptr) << "the dependency loaded";
      EXPECT_NE(why.find(std::string("KvSearchSdk.dll did not load")),
                std::string::npos)
          << why;
      if (c.file == kWhole) {
        EXPECT_NE(why.find("needs KvSearchDep.dll"), std::string::npos) << why;
      }
    }
    if (module) FreeLibrary(module);
    EXPECT_EQ(GetModuleHandleW(kSdk), nullptr) << "left loaded";
    EXPECT_EQ(GetModuleHandleW(kDep), nullptr) << "left loaded";

    SetCurrentDirectoryW(previousFolder.c_str());
    SetEnvironmentVariableW(L"PATH", previousPath.c_str());
    for (const std::wstring& file : copies) DeleteFileW(file.c_str());
    copies.clear();
  }
}

// A path is the caller's choice and loads as given, also a relative one.
TEST_F(SdkSearchTest, APathLoadsAsGiven) {
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring current = work + L"\\by-path";
  copyInto(current, good);
  ASSERT_TRUE(SetCurrentDirectoryW(work.c_str()));
  auto module = static_cast<HMODULE>(load("by-path\\KvSearchTarget.dll"));
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(samePath(folderOf(module), current));
  FreeLibrary(module);
  EXPECT_EQ(load("by-path\\no-such.dll"), nullptr);
}

}  // namespace
