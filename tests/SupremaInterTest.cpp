// SPDX-License-Identifier: Apache-2.0
// Tests of the SDK binding and the entry-point cache under it: calls that
// cannot be made, arguments and results passed through, lookups counted
// through the platform layer, and racing first calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "scanner/SupremaInter.h"

namespace {

// Paths of two fixture libraries, given by the build as macros. The counts below rest on kSome
// exporting six of the twelve entry points and kNone exporting none, so a changed fixture needs
// changed numbers here.
const char* const kSome = KV_FIXTURE_SOME;
const char* const kNone = KV_FIXTURE_NONE;
// Differs from every value the tests expect back, including 0, so an output that was wrongly
// written shows up.
constexpr int kSentinel = -12345;

// Every output the twelve calls can write, preset to a sentinel.
struct Outputs {
  int count = kSentinel;
  uint32_t handle = 0xDEADBEEF;
  char id[UFS_SCANNER_ID_SIZE];
  int width = kSentinel, height = kSentinel, resolution = kSentinel;
  unsigned char image[16];
  int fingerOn = kSentinel;
  int parameter = kSentinel;
  // The arrays take fill bytes rather than kSentinel, and untouched() compares them with a newly
  // built object, so the fill values are stated only here.
  Outputs() {
    memset(id, 'i', sizeof id);
    memset(image, 0xA5, sizeof image);
  }
  bool untouched() const {
    Outputs fresh;
    return count == kSentinel && handle == 0xDEADBEEF &&
           memcmp(id, fresh.id, sizeof id) == 0 && width == kSentinel &&
           height == kSentinel && resolution == kSentinel &&
           memcmp(image, fresh.image, sizeof image) == 0 &&
           fingerOn == kSentinel && parameter == kSentinel;
  }
};

// Makes all twelve calls; returns how many yielded something other than 0.
int callAll(SupremaInter& sdk, Outputs& out) {
  // A braced list evaluates its elements from left to right, so the calls run in the order
  // written, UFS_Init first.
  int results[] = {
      sdk.UFS_Init(),
      sdk.UFS_Uninit(),
      sdk.UFS_GetScannerNumber(&out.count),
      sdk.UFS_GetScannerHandle(0, &out.handle),
      sdk.UFS_GetScannerID(7, out.id),
      sdk.UFS_AbortCapturing(7),
      sdk.UFS_SetParameter(7, UFS_PARAM_CAPTURE_TIMEOUT, &out.parameter),
      sdk.UFS_CaptureSingleImage(7),
      sdk.UFS_GetCaptureImageBufferInfo(7, &out.width, &out.height,
                                        &out.resolution),
      sdk.UFS_GetCaptureImageBuffer(7, out.image),
      sdk.UFS_IsFingerOn(7, &out.fingerOn),
      sdk.UFS_ClearCaptureImageBuffer(7),
  };
  int nonzero = 0;
  // A positive and a negative result each add one, so opposite results cannot cancel out as they
  // would in a sum.
  for (int result : results) nonzero += result != 0;
  return nonzero;
}

bool isLoaded(const char* path) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
  // load it. Success still takes a reference, which dlclose gives back; without that the library
  // would stay loaded after the test's own unload.
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(SupremaInterTest, CallsWithoutALibraryYieldZeroTouchNothingLookUpNothing) {
  enum State { kEmpty, kLoaderRefused, kSecondLoad, kAfterFinalUnload };
  // Each state starts from a new SupremaInter, because a failed or finished load affects later
  // loads on the same object. kEmpty needs no setup.
  for (State state : {kEmpty, kLoaderRefused, kSecondLoad, kAfterFinalUnload}) {
    SCOPED_TRACE(state);
    SupremaInter sdk;
    if (state == kLoaderRefused) {
      ASSERT_TRUE(sdk.setLibraryName("/nonexistent/folder/UFScannerC.dll"));
      ASSERT_FALSE(sdk.load());
    }
    if (state == kSecondLoad) {  // the first load found no name
      ASSERT_FALSE(sdk.load());
      ASSERT_TRUE(sdk.setLibraryName(kSome));
      ASSERT_FALSE(sdk.load());
    }
    if (state == kAfterFinalUnload) {
      ASSERT_TRUE(sdk.setLibraryName(kSome));
      ASSERT_TRUE(sdk.load());
      sdk.unload();
    }
    // Read after the setup, so that only lookups made by the twelve calls can change the count.
    uint64_t lookups = GetProcAddressCount();
    Outputs out;
    EXPECT_EQ(callAll(sdk, out), 0);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(GetProcAddressCount(), lookups);
  }
}

TEST(SupremaInterTest, ArgumentsAndResultsPassUnchanged) {
  SupremaInter sdk;
  ASSERT_TRUE(sdk.setLibraryName(kSome));
  ASSERT_TRUE(sdk.load());
  Outputs out;
  EXPECT_EQ(sdk.UFS_Init(), 0);
  // The only call here without arguments that returns something other than 0, which shows that a
  // result is not replaced by the 0 of a missing entry.
  EXPECT_EQ(sdk.UFS_Uninit(), 17);
  EXPECT_EQ(sdk.UFS_GetScannerNumber(&out.count), 0);
  EXPECT_EQ(out.count, 3);
  EXPECT_EQ(sdk.UFS_GetScannerHandle(2, &out.handle), 0);
  // The fixture puts the index into the handle: index 2 gives 0x1002, so the argument arrived as
  // well as the output.
  EXPECT_EQ(out.handle, 0x1002u);
  EXPECT_EQ(sdk.UFS_GetScannerHandle(5, &out.handle), -5);
  // Scanner 40 gives 41, 42 and 43. Three different values would reveal output pointers passed in
  // the wrong order.
  EXPECT_EQ(sdk.UFS_GetCaptureImageBufferInfo(40, &out.width, &out.height,
                                              &out.resolution),
            0);
  EXPECT_EQ(out.width, 41);
  EXPECT_EQ(out.height, 42);
  EXPECT_EQ(out.resolution, 43);
  EXPECT_EQ(sdk.UFS_IsFingerOn(1, &out.fingerOn), 0);
  EXPECT_EQ(out.fingerOn, 1);
  sdk.unload();
}

TEST(SupremaInterTest, EachEntryIsLookedUpAtItsFirstCallOnly) {
  for (const char* library : {kSome, kNone}) {
    SCOPED_TRACE(library);
    SupremaInter sdk;
    ASSERT_TRUE(sdk.setLibraryName(library));
    ASSERT_TRUE(sdk.load());
    uint64_t lookups = GetProcAddressCount();
    Outputs first;
    callAll(sdk, first);
    // One lookup an entry; on 32-bit Windows a missing one is also looked
    // up by its two __stdcall names.
#if defined(_WIN32) && defined(__i386__)
    const uint64_t perMissing = 3;
#else
    const uint64_t perMissing = 1;
#endif
    // Comparing pointers is enough, as the loop variable is a copy of kSome or kNone itself.
    const uint64_t missing = library == kSome ? 6 : 12;
    // For kSome this is 6 + 6 * 1 = 12, or 6 + 6 * 3 = 24 on 32-bit Windows; for kNone it is 12 or
    // 36.
    const uint64_t expected = 12 - missing + missing * perMissing;
    EXPECT_EQ(GetProcAddressCount() - lookups, expected);

    // Again: no more lookups; missing entry points yield 0 and write nothing.
    Outputs again;
    EXPECT_EQ(callAll(sdk, again), library == kSome ? 1 : 0);  // UFS_Uninit
    EXPECT_EQ(GetProcAddressCount() - lookups, expected);
    EXPECT_EQ(memcmp(again.id, Outputs().id, sizeof again.id), 0);
    EXPECT_EQ(memcmp(again.image, Outputs().image, sizeof again.image), 0);
    EXPECT_EQ(again.parameter, kSentinel);
    if (library == kNone) {
      EXPECT_TRUE(again.untouched());
    }
    sdk.unload();
  }
}

TEST(SupremaInterTest, ALaterLoadNeverCallsAnAddressFromAFreedLibrary) {
  SupremaInter sdk;
  ASSERT_TRUE(sdk.setLibraryName(kSome));
  ASSERT_TRUE(sdk.load());
  int count = kSentinel;
  ASSERT_EQ(sdk.UFS_GetScannerNumber(&count), 0);  // resolved from "some"
  sdk.unload();
  // The premise of the test: if something still held the library, the old address would remain
  // valid and the rest would prove nothing.
  ASSERT_FALSE(isLoaded(kSome));

  ASSERT_TRUE(sdk.setLibraryName(kSome));
  EXPECT_FALSE(sdk.load());  // refused: the cache belongs to the freed library
  EXPECT_FALSE(isLoaded(kSome));
  // The first call overwrote count, so it is preset again to show that this one writes nothing.
  count = kSentinel;
  uint64_t lookups = GetProcAddressCount();
  EXPECT_EQ(sdk.UFS_GetScannerNumber(&count), 0);
  EXPECT_EQ(count, kSentinel);
  EXPECT_EQ(GetProcAddressCount(), lookups);
  sdk.unload();
}

TEST(SupremaInterTest, ManyThreadsMakingTheFirstCallAtOnceAllGetTheEntry) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  // Only the first call after a load can race for the lookup, so each round sets up a new object
  // to get another chance at it.
  for (int round = 0; round < kRounds; ++round) {
    SupremaInter sdk;
    ASSERT_TRUE(sdk.setLibraryName(kSome));
    ASSERT_TRUE(sdk.load());
    uint64_t lookups = GetProcAddressCount();
    // The threads hold references to these locals, so they must outlive every thread.
    std::atomic<int> ready{0}, finished{0}, wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        // Bounded spin: the main thread releases everyone at once.
        for (int spins = 0; !go.load() && spins < 100000000; ++spins) {
        }
        // The first pass races for the entry; the other 49 should find it cached.
        for (int call = 0; call < 50; ++call) {
          int count = kSentinel;
          if (sdk.UFS_GetScannerNumber(&count) != 0 || count != 3) ++wrong;
        }
        finished.fetch_add(1);
      });
    }
    // One deadline covers both waits, so a slow start leaves less time for finishing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ready.load() < kThreads &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    go = true;
    while (finished.load() < kThreads &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A thread still running here would end the process at the vector's
    // destruction: a failure, not a hang.
    ASSERT_EQ(finished.load(), kThreads) << "round " << round;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    uint64_t made = GetProcAddressCount() - lookups;
    EXPECT_GE(made, 1u);
    // Racing threads may each look the entry up before one result is stored, so up to 8 lookups
    // pass. With 8 * 50 = 400 calls, a missing cache would go far beyond that.
    EXPECT_LE(made, static_cast<uint64_t>(kThreads));
    sdk.unload();
  }
}

}  // namespace
