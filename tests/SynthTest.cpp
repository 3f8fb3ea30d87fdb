// SPDX-License-Identifier: Apache-2.0
// Tests of the synthetic-fingerprint generator: determinism, argument checks,
// print geometry (outline, ridge period, singular points per class), grey
// range, class proportions, the master cache under concurrent use, and PNG
// output. The acceptance by a real matcher is tests/fprint.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "simulator/synth/ImageFile.h"
#include "simulator/synth/Synth.h"

namespace {

using synth::FingerClass;
using synth::FingerSpec;

constexpr double kPi = 3.14159265358979323846;
constexpr double kPxPerMm = 500 / 25.4;
constexpr int kW = 320, kH = 400;

std::vector<unsigned char> render(const FingerSpec& spec, int impression,
                                  int w = kW, int h = kH, int dpi = 500) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h, 7);
  EXPECT_TRUE(
      synth::renderFingerImpression(spec, impression, w, h, dpi, px.data()));
  return px;
}

// Fraction of differing bytes.
double difference(const std::vector<unsigned char>& a,
                  const std::vector<unsigned char>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return static_cast<double>(n) / a.size();
}

// Sign changes of (pixel - mean) along row y, over the middle half of the row.
int crossings(const std::vector<unsigned char>& px, int w, int y) {
  double mean = 0;
  for (int x = w / 4; x < 3 * w / 4; ++x)
    mean += px[static_cast<size_t>(y) * w + x];
  mean /= w / 2;
  int n = 0;
  bool above = px[static_cast<size_t>(y) * w + w / 4] > mean;
  for (int x = w / 4 + 1; x < 3 * w / 4; ++x) {
    const bool a = px[static_cast<size_t>(y) * w + x] > mean;
    n += a != above;
    above = a;
  }
  return n;
}

// Poincare index (in turns) of the orientation map around a circle.
double poincareIndex(const synth::MasterPrint& m, double cx, double cy,
                     double r) {
  const int steps = 64;
  double total = 0, prev = 0;
  for (int i = 0; i <= steps; ++i) {
    const double a = 2 * kPi * i / steps;
    const int x = static_cast<int>(std::lround(cx + r * std::cos(a)));
    const int y = static_cast<int>(std::lround(cy + r * std::sin(a)));
    const double o = m.at(m.orientation, std::clamp(x, 0, m.width - 1),
                          std::clamp(y, 0, m.height - 1));
    if (i > 0) {
      double d = o - prev;
      while (d > kPi / 2) d -= kPi;
      while (d < -kPi / 2) d += kPi;
      total += d;
    }
    prev = o;
  }
  return total / (2 * kPi);
}

TEST(SynthTest, SameFingerAndImpressionGiveSameBytesOthersDiffer) {
  const FingerSpec finger{42, std::nullopt};
  const auto a = render(finger, 3);
  EXPECT_EQ(a, render(finger, 3));
  // A master drawn afresh, outside the cache, renders the same impression.
  const auto fresh = synth::makeMasterPrint(finger);
  std::vector<unsigned char> b(a.size());
  ASSERT_TRUE(synth::renderImpression(*fresh, synth::impressionParams(42, 3),
                                      kW, kH, 500, b.data()));
  EXPECT_EQ(a, b);
  EXPECT_GT(difference(a, render(finger, 4)), 0.3);
  EXPECT_GT(difference(a, render(FingerSpec{43, std::nullopt}, 3)), 0.3);
}

TEST(SynthTest, RefusesBadArgumentsAndWritesNothing) {
  struct Case {
    int w, h, dpi;
    bool nullOut;
  };
  const Case cases[] = {
      {0, 10, 500, false},    {10, 0, 500, false},    {-1, 10, 500, false},
      {8193, 10, 500, false}, {10, 8193, 500, false}, {10, 10, 49, false},
      {10, 10, 5001, false},  {10, 10, 0, false},     {10, 10, 500, true}};
  for (const Case& c : cases) {
    std::vector<unsigned char> px(100, 7);
    EXPECT_FALSE(synth::renderFingerImpression(FingerSpec{1, std::nullopt}, 0,
                                               c.w, c.h, c.dpi,
                                               c.nullOut ? nullptr : px.data()))
        << c.w << "x" << c.h << " at " << c.dpi;
    EXPECT_EQ(std::count(px.begin(), px.end(), 7), 100);
  }
  // The extremes that are allowed work.
  std::vector<unsigned char> one(1);
  EXPECT_TRUE(synth::renderFingerImpression(FingerSpec{1, std::nullopt}, 0, 1,
                                            1, 50, one.data()));
  EXPECT_TRUE(synth::renderFingerImpression(FingerSpec{1, std::nullopt}, 0, 1,
                                            1, 5000, one.data()));
}

TEST(SynthTest, DarkRidgesOnLightBackgroundUseMostOfTheGreyRange) {
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    for (int impression = 0; impression < 3; ++impression) {
      auto px = render(FingerSpec{seed, std::nullopt}, impression);
      // The central window lies on the finger: ridges and valleys far apart.
      std::vector<unsigned char> centre;
      for (int y = kH / 2 - 40; y < kH / 2 + 40; ++y)
        for (int x = kW / 2 - 40; x < kW / 2 + 40; ++x)
          centre.push_back(px[y * kW + x]);
      std::sort(centre.begin(), centre.end());
      const int p10 = centre[centre.size() / 10],
                p90 = centre[centre.size() * 9 / 10];
      EXPECT_GT(p90 - p10, 100)
          << "seed " << seed << " impression " << impression;
      // Most of the window's edge is off the finger: light.
      std::sort(px.begin(), px.end());
      EXPECT_GT(px[px.size() * 95 / 100], 190) << "seed " << seed;
    }
  }
}

TEST(SynthTest, RidgePeriodIsAboutNinePixelsAt500DpiAndScalesWithDpi) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const auto m = synth::makeMasterPrint(FingerSpec{seed, std::nullopt});
    // Walk across the ridges, perpendicular to them, from points over the
    // print; near singular points the walk is not straight across, so the
    // median decides.
    std::vector<double> periods;
    const int half = 40;
    for (int gy = -2; gy <= 2; ++gy)
      for (int gx = -2; gx <= 2; ++gx) {
        const double px = m->centerX + gx * 0.25 * m->halfWidth;
        const double py = m->centerY + gy * 0.25 * m->halfHeightBottom;
        const double o =
            m->at(m->orientation, static_cast<int>(px), static_cast<int>(py));
        const double nx = -std::sin(o), ny = std::cos(o);
        int signChanges = 0;
        bool prev = false;
        for (int t = -half; t <= half; ++t) {
          const bool ridge =
              m->at(m->ridges, static_cast<int>(std::lround(px + t * nx)),
                    static_cast<int>(std::lround(py + t * ny))) > 0;
          if (t > -half) signChanges += ridge != prev;
          prev = ridge;
        }
        periods.push_back(2.0 * (2 * half) / std::max(signChanges, 1));
      }
    std::sort(periods.begin(), periods.end());
    const double period = periods[periods.size() / 2];
    EXPECT_GT(period, 7.5) << "seed " << seed;
    EXPECT_LT(period, 11.5) << "seed " << seed;

    // The same impression at twice the resolution (and size) crosses twice
    // the pixels per ridge.
    const auto low = render(FingerSpec{seed, std::nullopt}, 0, 320, 400, 500);
    const auto high = render(FingerSpec{seed, std::nullopt}, 0, 640, 800, 1000);
    int lowCount = 0, highCount = 0;
    for (int k = -2; k <= 2; ++k) {
      lowCount += crossings(low, 320, 200 + 10 * k);
      highCount += crossings(high, 640, 400 + 20 * k);
    }
    ASSERT_GT(lowCount, 10) << "seed " << seed;
    const double ratio =
        2.0 * lowCount / highCount;  // pixels per ridge, high / low
    EXPECT_NEAR(ratio, 2.0, 0.5) << "seed " << seed;
  }
}

TEST(SynthTest, OutlineHasFingertipSize) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    const auto m = synth::makeMasterPrint(FingerSpec{seed, FingerClass::Arch});
    const double widthMm = 2 * m->halfWidth / kPxPerMm;
    const double heightMm = (m->halfHeightTop + m->halfHeightBottom) / kPxPerMm;
    EXPECT_GE(widthMm, 12.0);
    EXPECT_LE(widthMm, 16.0);
    EXPECT_GE(heightMm, 15.0);
    EXPECT_LE(heightMm, 20.0);
    EXPECT_GT(m->at(m->mask, static_cast<int>(m->centerX),
                    static_cast<int>(m->centerY)),
              0.99f);
    EXPECT_EQ(m->at(m->mask, 0, 0), 0.0f);
  }
}

TEST(SynthTest, EachClassHasItsSingularPointsWithTheirIndices) {
  struct Case {
    FingerClass c;
    int cores, deltas;
  };
  const Case cases[] = {{FingerClass::Arch, 0, 0},
                        {FingerClass::TentedArch, 1, 1},
                        {FingerClass::LeftLoop, 1, 1},
                        {FingerClass::RightLoop, 1, 1},
                        {FingerClass::Whorl, 2, 2}};
  for (const Case& c : cases) {
    for (uint64_t seed = 100; seed < 104; ++seed) {
      const auto m = synth::makeMasterPrint(FingerSpec{seed, c.c});
      EXPECT_EQ(m->fingerClass, c.c);
      int cores = 0, deltas = 0;
      for (const auto& s : m->singularPoints) {
        (s.core ? cores : deltas)++;
        // A small circle: cores turn the ridges by half a turn, deltas back.
        EXPECT_NEAR(poincareIndex(*m, s.x, s.y, 4.0), s.core ? 0.5 : -0.5, 0.01)
            << synth::className(c.c) << " seed " << seed;
      }
      EXPECT_EQ(cores, c.cores) << synth::className(c.c);
      EXPECT_EQ(deltas, c.deltas) << synth::className(c.c);
    }
  }
  // Loops open to opposite sides: the delta lies right of the core in a left
  // loop and left of it in a right loop.
  for (uint64_t seed = 200; seed < 210; ++seed) {
    const auto left =
        synth::makeMasterPrint(FingerSpec{seed, FingerClass::LeftLoop});
    const auto right =
        synth::makeMasterPrint(FingerSpec{seed, FingerClass::RightLoop});
    EXPECT_GT(left->singularPoints[1].x, left->singularPoints[0].x);
    EXPECT_LT(right->singularPoints[1].x, right->singularPoints[0].x);
  }
}

TEST(SynthTest, ClassesComeInRealisticProportions) {
  int counts[5] = {};
  const int n = 20000;
  for (int i = 0; i < n; ++i)
    ++counts[static_cast<int>(
        synth::classForSeed(static_cast<uint64_t>(i) * 7919))];
  const double expected[5] = {3.7, 2.9, 33.8, 31.7, 27.9};
  for (int c = 0; c < 5; ++c)
    EXPECT_NEAR(100.0 * counts[c] / n, expected[c], 1.2)
        << synth::className(static_cast<FingerClass>(c));
  // A spec's class wins over the seed's.
  EXPECT_EQ(synth::resolvedClass(FingerSpec{1, FingerClass::Arch}),
            FingerClass::Arch);
  EXPECT_EQ(synth::resolvedClass(FingerSpec{1, std::nullopt}),
            synth::classForSeed(1));
}

TEST(SynthTest, ClassNamesRoundTrip) {
  for (int c = 0; c < 5; ++c) {
    const auto fc = static_cast<FingerClass>(c);
    EXPECT_EQ(synth::parseClass(synth::className(fc)), fc);
  }
  EXPECT_EQ(synth::parseClass("Tented_Arch"), FingerClass::TentedArch);
  EXPECT_EQ(synth::parseClass("LEFTLOOP"), FingerClass::LeftLoop);
  for (const char* bad : {"", "loop", "archx", "whorls"})
    EXPECT_FALSE(synth::parseClass(bad)) << bad;
  EXPECT_FALSE(synth::parseClass(nullptr));
}

TEST(SynthTest, CacheDrawsEachMasterOnceAndKeepsTheNewest) {
  synth::MasterCache cache(2);
  const FingerSpec a{1, std::nullopt}, b{2, std::nullopt}, c{3, std::nullopt};
  const auto first = cache.get(a);
  EXPECT_EQ(cache.get(a), first);
  EXPECT_NE(cache.get(FingerSpec{1, FingerClass::Whorl}),
            first);  // class is part of the key
  cache.get(b);
  cache.get(c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.get(a), first);  // was evicted, drawn again
  EXPECT_EQ(cache.get(a)->ridges, first->ridges);
}

TEST(SynthTest, ConcurrentRendersOfANewFingerAgree) {
  const FingerSpec finger{987654321, FingerClass::Whorl};
  std::vector<std::future<std::vector<unsigned char>>> jobs;
  for (int t = 0; t < 4; ++t)
    jobs.push_back(std::async(std::launch::async,
                              [finger, t] { return render(finger, t % 2); }));
  std::vector<std::vector<unsigned char>> results;
  for (auto& j : jobs) {
    ASSERT_EQ(j.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    results.push_back(j.get());
  }
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(results[1], results[3]);
  EXPECT_EQ(results[0], render(finger, 0));
}

TEST(SynthTest, PngFilesReadBackAndBadPathsFail) {
  const auto px = render(FingerSpec{5, std::nullopt}, 0, 64, 48);
  const std::string path = testing::TempDir() + "synth-test.png";
  ASSERT_TRUE(synth::writeImage(path, 64, 48, px.data()));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(image.height, 48u);
  EXPECT_EQ(back, px);
  std::remove(path.c_str());
  EXPECT_FALSE(synth::writeImage("/nonexistent-dir/x.png", 64, 48, px.data()));
  EXPECT_FALSE(synth::writeImage("/nonexistent-dir/x.pgm", 64, 48, px.data()));
  EXPECT_FALSE(synth::writeImage(path, 0, 48, px.data()));
}

}  // namespace
