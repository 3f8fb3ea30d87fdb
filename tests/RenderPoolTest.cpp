// SPDX-License-Identifier: Apache-2.0
// RenderPool: a scenario's images made ahead of their time, within the
// look-ahead only, with as many workers as the timeline's busiest window
// needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "simulator/RenderPool.h"
#include "tests/Emulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = RenderPool::State;

RenderPool::Job job(uint64_t seed, double due, bool newFinger = true) {
  RenderPool::Job j;
  j.finger.seed = seed;
  j.impression = 1;
  j.width = 96;
  j.height = 128;
  j.dpi = 500;
  j.due = due;
  j.newFinger = newFinger;
  return j;
}

bool eventually(const std::function<bool()>& what,
                std::chrono::seconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!what()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RenderPoolTest, MakesTheImagesDueWithinTheLookAheadAndNoOthers) {
  KV_SKIP_UNDER_EMULATOR(
      "it waits a bound set for native speed for prints to be drawn; emulated, "
      "they take ten to twenty times as long");
  std::atomic<int> made{0};
  RenderPool pool({job(0x9001, 0.0), job(0x9002, 0.5), job(0x9003, 1000)},
                  Clock::now(), [&] { ++made; });
  ASSERT_TRUE(pool.start());
  ASSERT_TRUE(eventually([&] {
    return pool.state(0) == State::Ready && pool.state(1) == State::Ready;
  }));
  // Long enough for a free worker to make a small image it should not.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pool.state(2), State::Pending);
  EXPECT_EQ(made, 2) << "an image due in 1000 s was made now";

  PlacedImage image;
  Clock::time_point readyAt;
  ASSERT_EQ(pool.take(1, image, readyAt), State::Ready);
  ASSERT_TRUE(image.pixels);
  EXPECT_EQ(image.width, 96);
  EXPECT_EQ(image.height, 128);
  EXPECT_EQ(image.dpi, 500);
  EXPECT_LE(readyAt, Clock::now());
  std::vector<unsigned char> direct(96 * 128);
  ASSERT_TRUE(
      renderFingerImpression(Finger{0x9002}, 1, 96, 128, 500, direct.data()));
  EXPECT_EQ(*image.pixels, direct) << "not the job's finger and impression";
  EXPECT_EQ(pool.take(1, image, readyAt), State::Failed) << "taken twice";

  pool.drop(2);
  EXPECT_EQ(pool.state(2), State::Failed);
  pool.stop();
  EXPECT_EQ(made, 2);
}

TEST(RenderPoolTest, SizesItsWorkersFromTheBusiestWindow) {
  if (std::thread::hardware_concurrency() < 3)
    GTEST_SKIP() << "needs a machine of three threads or more";
  // Timelines far in the future, so that nothing is made: only sized.
  auto workersFor = [](int count, double every, bool newFingers) {
    std::vector<RenderPool::Job> jobs;
    for (int k = 0; k < count; ++k)
      jobs.push_back(job(0xA000 + k, 1000 + k * every, newFingers));
    RenderPool pool(jobs, Clock::now(), nullptr);
    EXPECT_TRUE(pool.start());
    const size_t n = pool.workers();
    pool.stop();
    return n;
  };
  const size_t sparse = workersFor(4, 30, true);
  const size_t burst = workersFor(200, 0.005, true);
  const size_t knownBurst = workersFor(200, 0.005, false);
  EXPECT_EQ(sparse, 1u);
  EXPECT_GT(burst, knownBurst) << "a new finger costs a master, not more";
  EXPECT_GT(knownBurst, 0u);
  EXPECT_LE(burst, std::thread::hardware_concurrency());
}

// With more images ahead than the memory budget holds, every image still
// comes, each once one is taken; and a placement dropped while its image
// renders gives its bytes back, so the next one is made.
TEST(RenderPoolTest, AMemoryBudgetDelaysImagesButLosesNone) {
  KV_SKIP_UNDER_EMULATOR(
      "it waits a bound set for native speed for prints to be drawn; emulated, "
      "they take ten to twenty times as long");
  std::vector<RenderPool::Job> jobs;
  for (uint64_t k = 0; k < 6; ++k) jobs.push_back(job(0x9100 + k, 0.0));
  const size_t oneImage = size_t(96) * 128;
  RenderPool pool(jobs, Clock::now(), nullptr, oneImage);
  ASSERT_TRUE(pool.start());
  // Job 0 is rendering (a new finger's master takes a while): dropped now.
  std::this_thread::sleep_for(30ms);
  pool.drop(0);
  for (size_t k = 1; k < jobs.size(); ++k) {
    SCOPED_TRACE(k);
    PlacedImage image;
    Clock::time_point readyAt;
    ASSERT_TRUE(eventually([&] { return pool.state(k) == State::Ready; }));
    // Within one image of budget, the next is not made before this is taken.
    if (k + 1 < jobs.size()) {
      EXPECT_EQ(pool.state(k + 1), State::Pending);
    }
    ASSERT_EQ(pool.take(k, image, readyAt), State::Ready);
    EXPECT_TRUE(image.pixels);
  }
  EXPECT_EQ(pool.state(0), State::Failed);  // dropped: never served
  pool.stop();
}

}  // namespace
