// SPDX-License-Identifier: Apache-2.0
// Tests of PDLL's counted loading, its name ownership and its destructor,
// observed through the dynamic loader (RTLD_NOLOAD) on the fixture library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "scanner/PDLL.h"

namespace {

const char* const kSome = KV_FIXTURE_SOME;
const char* const kNone = KV_FIXTURE_NONE;

bool isLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(PDLLTest, OnlyTheFirstLoadLoadsAndOnlyTheLastUnloadFrees) {
  PDLL dll;
  ASSERT_TRUE(dll.setLibraryName(kSome));
  EXPECT_TRUE(dll.load());
  EXPECT_TRUE(isLoaded(kSome));
  EXPECT_FALSE(dll.load());  // counted, library stays
  EXPECT_TRUE(isLoaded(kSome));
  dll.unload();
  EXPECT_TRUE(isLoaded(kSome));
  dll.unload();
  EXPECT_FALSE(isLoaded(kSome));
  dll.unload();  // more unloads than loads: nothing happens
  EXPECT_FALSE(isLoaded(kSome));

  // The name went with the library.
  EXPECT_FALSE(dll.load());
  EXPECT_FALSE(isLoaded(kSome));
  dll.unload();
  // With a new name as well: an object loads a library once in its life.
  ASSERT_TRUE(dll.setLibraryName(kSome));
  EXPECT_FALSE(dll.load());
  EXPECT_FALSE(isLoaded(kSome));
  dll.unload();
}

TEST(PDLLTest, FailedLoadsAreCountedAndLeaveTheNameReplaceable) {
  PDLL dll;
  EXPECT_FALSE(dll.load());                // no name: Counted
  ASSERT_TRUE(dll.setLibraryName(kSome));  // nothing loaded, so allowed
  EXPECT_FALSE(dll.load());                // count 2: not the first load
  EXPECT_FALSE(isLoaded(kSome));
  dll.unload();
  dll.unload();  // count 0: Empty again, the name dropped

  ASSERT_TRUE(dll.setLibraryName("/nonexistent/folder/UFScannerC.dll"));
  EXPECT_FALSE(dll.load());
  ASSERT_TRUE(dll.setLibraryName(kSome));
  dll.unload();  // one unload empties it; no library was ever loaded...
  ASSERT_TRUE(dll.setLibraryName(kSome));
  EXPECT_TRUE(dll.load());  // ...so this object may still load one
  EXPECT_TRUE(isLoaded(kSome));
  dll.unload();
  EXPECT_FALSE(isLoaded(kSome));
}

TEST(PDLLTest, NameIsCopiedDroppedByNullAndKeptWhileLoaded) {
  PDLL dll;
  std::string name = kSome;
  ASSERT_TRUE(dll.setLibraryName(name.c_str()));
  ASSERT_TRUE(dll.setLibraryName(kNone));  // replaces (and frees) the first
  ASSERT_TRUE(dll.setLibraryName(nullptr));
  EXPECT_FALSE(dll.load());  // dropped
  dll.unload();

  ASSERT_TRUE(dll.setLibraryName(name.c_str()));
  name.assign(name.size(), 'x');  // the object holds its own copy
  EXPECT_TRUE(dll.load());
  EXPECT_TRUE(isLoaded(kSome));
  EXPECT_FALSE(dll.setLibraryName(kNone));
  EXPECT_FALSE(dll.setLibraryName(nullptr));
  EXPECT_TRUE(isLoaded(kSome));
  EXPECT_FALSE(isLoaded(kNone));
  dll.unload();
  EXPECT_FALSE(isLoaded(kSome));
}

TEST(PDLLTest, DestroyingFreesTheLibraryWhateverTheCount) {
  for (int loads : {0, 1, 3}) {
    PDLL* dll = new PDLL;
    ASSERT_TRUE(dll->setLibraryName(kSome));
    for (int i = 0; i < loads; ++i) dll->load();
    EXPECT_EQ(isLoaded(kSome), loads > 0) << loads << " loads";
    delete dll;  // through the virtual destructor; frees the name too
    EXPECT_FALSE(isLoaded(kSome)) << loads << " loads";
  }
}

TEST(PDLLTest, UnloadsBeforeAnyLoadLeaveTheCountAtZero) {
  PDLL dll;
  for (int i = 0; i < 3; ++i) dll.unload();
  ASSERT_TRUE(dll.setLibraryName(kSome));
  EXPECT_TRUE(dll.load());  // the first load after all
  EXPECT_TRUE(isLoaded(kSome));
  dll.unload();
  EXPECT_FALSE(isLoaded(kSome));
}

}  // namespace
