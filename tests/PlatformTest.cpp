// SPDX-License-Identifier: Apache-2.0
// Tests of the platform layer: the tick counter, Sleep under signals, and
// library loading. Run with the "some" fixture's folder on LD_LIBRARY_PATH.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Condition.h"
#include "platform/Platform.h"

namespace {

TEST(PlatformTest, TickCountIsWholeMillisecondsModulo32Bits) {
  struct Case {
    uint64_t seconds;
    uint32_t nanoseconds;
    uint32_t ticks;
  } cases[] = {
      {0, 0, 0},
      {0, 999999, 0},
      {1, 999999999, 1999},
      {4294967, 295000000, 4294967295u},  // the last tick before the wrap
      {4294967, 296000000, 0},            // 2^32 ms
      {4294967, 297500000, 1},
      {2 * 4294967296ull, 5000000, 5},  // many wraps later
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TickCountOf(c.seconds, c.nanoseconds), c.ticks)
        << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST(PlatformTest, TickCountNeverGoesBackAndAdvances) {
  uint32_t first = GetTickCount();
  uint32_t previous = first;
  for (int i = 0; i < 10000; ++i) {
    uint32_t now = GetTickCount();
    // Differences modulo 2^32 stay right across a wrap.
    ASSERT_LT(now - previous, 0x80000000u);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_GE(GetTickCount() - first, 25u);
}

#ifdef _WIN32
// Windows has no signals to interrupt a sleep; Sleep must still really wait
// (never spin) and last at least its time.
TEST(PlatformTest, SleepLastsAtLeastItsTime) {
  for (uint32_t milliseconds : {1u, 16u, 120u}) {
    auto before = std::chrono::steady_clock::now();
    Sleep(milliseconds);
    EXPECT_GE(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(milliseconds));
  }
}
#else
std::atomic<int> signalsCaught{0};
void onSignal(int) { signalsCaught.fetch_add(1, std::memory_order_relaxed); }

TEST(PlatformTest, SleepLastsTheFullTimeWhenSignalsInterruptIt) {
  struct sigaction action = {};
  action.sa_handler = onSignal;  // no SA_RESTART: the sleep is interrupted
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signalsCaught = 0;

  std::atomic<bool> sleeping{true};
  pthread_t sleeper = pthread_self();
  // Sends a signal every 5 ms while the main thread sleeps; bounded by its
  // own count in case the sleep never ends.
  std::thread interrupter([&] {
    for (int i = 0; i < 2000 && sleeping.load(); ++i) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto before = std::chrono::steady_clock::now();
  Sleep(300);
  auto slept = std::chrono::steady_clock::now() - before;
  sleeping = false;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_GE(slept, std::chrono::milliseconds(300));
}
#endif

// An unsignalled timed wait lasts about its time: neither returns at once
// (a deadline on the wrong clock) nor hangs. The bounds allow for timer
// granularity and a loaded machine.
TEST(PlatformTest, ConditionWaitForWaitsItsTime) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Condition condition;
  pthread_mutex_lock(&mutex);
  auto before = std::chrono::steady_clock::now();
  condition.waitFor(&mutex, 100);
  auto waited = std::chrono::steady_clock::now() - before;
  pthread_mutex_unlock(&mutex);
  pthread_mutex_destroy(&mutex);
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(PlatformTest, LoadLibraryFindsBareNamesOnTheSearchPathAndKeepsThemLocal) {
  EXPECT_EQ(LoadLibraryA("/nonexistent/folder/UFScannerC.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA("no-such-library.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);

  // Found through LD_LIBRARY_PATH, as the plug-in finds the SDK library.
  HMODULE module = LoadLibraryA("UFScannerC.dll");
  ASSERT_NE(module, nullptr);
  uint64_t lookups = GetProcAddressCount();
  EXPECT_NE(GetProcAddress(module, "UFS_Init"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "UFS_GetScannerID"), nullptr);
  EXPECT_EQ(GetProcAddressCount() - lookups, 2u);
  // RTLD_LOCAL: the library's names do not join the global namespace.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "UFS_Init"), nullptr);

  auto getNumber =
      procAs<int (*)(int*)>(GetProcAddress(module, "UFS_GetScannerNumber"));
  int count = 0;
  EXPECT_EQ(getNumber(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(dlopen("UFScannerC.dll", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
