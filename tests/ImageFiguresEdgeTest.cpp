// SPDX-License-Identifier: Apache-2.0
// The image figures' edges, on images built so that each figure has one
// exact answer: the foreground's majority pass where a block's
// neighbourhood is split evenly, and the grey quantiles where a quantile
// falls exactly on the boundary between two grey levels.
#include <gtest/gtest.h>

#include <vector>

#include "measures/ImageFigures.h"

namespace {

// 64 x 64: a flat grey band of two 8 px blocks on the left, a fine
// checkerboard elsewhere. Blocks of column 0 are flat all through their
// window; those of column 1 see the checkerboard at their window's edge,
// enough to count; so each block of column 0 has exactly half of its
// neighbourhood on (3 of 6, 2 of 4 in the corners), which is no majority.
TEST(ImageFiguresEdgeTest, HalfANeighbourhoodIsNoMajority) {
  constexpr int kSide = 64;
  std::vector<unsigned char> px(kSide * kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      px[y * kSide + x] = x < 16 ? 128 : ((x + y) % 2 ? 255 : 0);
  const std::vector<uint8_t> fg =
      measures::foregroundBlocks(px.data(), kSide, kSide);
  constexpr int kBlocks = kSide / measures::kSmallBlock;
  ASSERT_EQ(fg.size(), size_t(kBlocks * kBlocks));
  for (int by = 0; by < kBlocks; ++by) {
    EXPECT_EQ(fg[by * kBlocks + 0], 0) << "row " << by;
    for (int bx = 1; bx < kBlocks; ++bx)
      EXPECT_EQ(fg[by * kBlocks + bx], 1) << "row " << by << " column " << bx;
  }
}

// 80 x 80, all foreground: exactly a tenth of the pixels at 10, a tenth at
// 200, the rest at 100. The 10 % quantile is the first grey with more than
// 640 pixels at or below it, 100, and the 90 % one the first with more than
// 5760, 200: the contrast is (200 - 100) / 255. A quantile taken one pixel
// early gives 10 and 100.
TEST(ImageFiguresEdgeTest, QuantilesFallOnTheRightSideOfABoundary) {
  constexpr int kSide = 80;
  std::vector<unsigned char> px(kSide * kSide);
  for (int i = 0; i < kSide * kSide; ++i)
    px[i] = i % 10 == 0 ? 10 : i % 10 == 5 ? 200 : 100;
  const measures::ImageFigures f =
      measures::measureFigures(px.data(), kSide, kSide);
  EXPECT_EQ(f.coverage, 1.0);
  EXPECT_DOUBLE_EQ(f.contrast, 100.0 / 255.0);
}

// The block percentile: the value with floor(q * n) values below it.
TEST(ImageFiguresEdgeTest, PercentileCountsTheValuesBelow) {
  struct Case {
    double q;
    double expected;
  };
  for (const Case c :
       {Case{0.0, 0}, Case{0.5, 5}, Case{0.9, 9}, Case{1.0, 9}}) {
    std::vector<int> v = {9, 3, 7, 1, 5, 0, 8, 2, 6, 4};
    EXPECT_EQ(measures::percentile(v, c.q), c.expected) << "q " << c.q;
  }
  std::vector<int> none;
  EXPECT_EQ(measures::percentile(none, 0.5), 0);
}

}  // namespace
