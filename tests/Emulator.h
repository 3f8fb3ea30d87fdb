// SPDX-License-Identifier: Apache-2.0
// Tests built for another processor run under a user-mode emulator: the
// arm64 build's under qemu-aarch64 (KV_TEST_EMULATOR, its path, from the
// toolchain's CMAKE_CROSSCOMPILING_EMULATOR). A program such a test starts
// is started through the emulator too, since the kernel here cannot run it
// by itself (no binfmt_misc); and a test whose timeline depends on how fast
// synthetic prints are drawn is skipped, saying so: under the emulator they
// take ten to twenty times as long.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#ifdef KV_TEST_EMULATOR
inline constexpr const char* kTestEmulator = KV_TEST_EMULATOR;
#else
inline constexpr const char* kTestEmulator = nullptr;
#endif

// Puts the emulator in front of the program at args[at], if there is one.
inline void runThroughEmulator(std::vector<std::string>& args, size_t at = 0) {
  if (kTestEmulator != nullptr) args.insert(args.begin() + at, kTestEmulator);
}

// Skips the rest of the test under an emulator, with why.
#define KV_SKIP_UNDER_EMULATOR(why)                               \
  do {                                                            \
    if (kTestEmulator != nullptr) {                               \
      GTEST_SKIP() << "under " << kTestEmulator << ": " << (why); \
    }                                                             \
  } while (0)
