// SPDX-License-Identifier: Apache-2.0
// A host that unloads the plug-in while its threads still run: dlclose (on
// Windows FreeLibrary) while capturing, after destroying the object from a
// callback, and from inside a callback. None may crash, and no plug-in
// thread may be left once the objects are gone. The plug-in is never
// unmapped (linked with -z nodelete on Linux, pinned as it loads on
// Windows), so the code its threads run stays; on Windows each plug-in
// thread also holds the DLL until its last instruction.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include "tests/win32/dlfcn.h"
#else
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "plugin/KvCaptureBase.h"
#include "simulator/ufsim.h"

namespace {

using namespace std::chrono_literals;

// The threads of this process.
int threadCount() {
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
#else
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
#endif
}

// Whether the plug-in's code is still mapped.
bool pluginMapped() {
#ifdef _WIN32
  return GetModuleHandleA("KvCaptureSuprema.dll") != nullptr;
#else
  void* again = dlopen(KV_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (again) dlclose(again);
  return again != nullptr;
#endif
}

template <typename Predicate>
bool within(std::chrono::milliseconds limit, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the callbacks do, chosen by the case.
enum class InCallback { kNothing, kDestroy, kDestroyAndUnload };

struct Host {
  void* library = nullptr;
  KvCaptureBase* plugin = nullptr;
  std::atomic<InCallback> action{InCallback::kNothing};
  std::atomic<int> images{0};
  std::atomic<bool> acted{false};
  char sensor[64] = {};
  std::atomic<bool> plugged{false};
} host;

void onEvent(const char* sensor, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED && !host.plugged) {
    snprintf(host.sensor, sizeof host.sensor, "%s", sensor);
    host.plugged = true;
  }
}

void onImage(const char*, int32_t, int32_t, const unsigned char*, int32_t,
             int32_t) {
  ++host.images;
  const InCallback action = host.action;
  if (action == InCallback::kNothing || host.acted.exchange(true)) return;
  delete host.plugin;
  if (action == InCallback::kDestroyAndUnload) dlclose(host.library);
}

class UnloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A first thread makes ThreadSanitizer start its own background thread,
    // which would otherwise appear after the count below.
    std::thread([] {}).join();
    baseline = threadCount();
    host.library = dlopen(KV_PLUGIN_PATH, RTLD_NOW);
    ASSERT_NE(host.library, nullptr) << dlerror();
    void* entry = dlsym(host.library, "getVesks");
    ASSERT_NE(entry, nullptr);
    KvCaptureBase** (*getVesks)(void);
    memcpy(&getVesks, &entry, sizeof entry);
    host.plugin = getVesks()[0];
    host.action = InCallback::kNothing;
    host.acted = false;
    host.images = 0;
    host.plugged = false;
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    uint32_t scanner = 0;
    ASSERT_EQ(ufsim_attach("UNLOAD-0001", &scanner), UFSIM_OK);
    ASSERT_EQ(ufsim_set_image_size(scanner, 32, 32), UFSIM_OK);
    ASSERT_EQ(ufsim_set_tapping(scanner, 0, 1), UFSIM_OK);
    ASSERT_EQ(host.plugin->initialize(onEvent), 0);
    ASSERT_TRUE(within(10000ms, [] { return host.plugged.load(); }));
    ASSERT_EQ(host.plugin->startCapture(host.sensor, onEvent, onImage, 0), 0);
    ASSERT_TRUE(within(10000ms, [] { return host.images > 0; }));
  }

  // No plug-in thread left, and the code still mapped.
  void expectAllGone() {
    EXPECT_TRUE(within(10000ms, [&] { return threadCount() <= baseline; }))
        << threadCount() << " threads, " << baseline << " before";
    EXPECT_TRUE(pluginMapped()) << "never unmapped";
  }

  int baseline = 0;
};

TEST_F(UnloadTest, DestroyThenUnloadLeavesNothing) {
  delete host.plugin;
  EXPECT_EQ(dlclose(host.library), 0);
  expectAllGone();
}

// The thread of the callback that destroyed the object still runs its
// teardown when the host unloads: it holds the code until it has left.
TEST_F(UnloadTest, UnloadRightAfterADestroyFromACallback) {
  host.action = InCallback::kDestroy;
  ASSERT_TRUE(within(10000ms, [] { return host.acted.load(); }));
  EXPECT_EQ(dlclose(host.library), 0);
  expectAllGone();
}

TEST_F(UnloadTest, UnloadFromInsideACallback) {
  host.action = InCallback::kDestroyAndUnload;
  ASSERT_TRUE(within(10000ms, [] { return host.acted.load(); }));
  expectAllGone();
}

// Unloaded while capturing, the plug-in goes on: its threads keep the code
// mapped, and images keep coming.
TEST_F(UnloadTest, UnloadWhileCapturingKeepsTheCodeUntilTheThreadsEnd) {
  EXPECT_EQ(dlclose(host.library), 0);
  EXPECT_TRUE(pluginMapped());
  const int images = host.images;
  EXPECT_TRUE(within(10000ms, [&] { return host.images > images + 2; }));
  // Never unmapped: the object can still be destroyed.
  delete host.plugin;
  expectAllGone();
}

}  // namespace
