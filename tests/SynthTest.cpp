// SPDX-License-Identifier: Apache-2.0
// Tests of the synthetic-fingerprint generator: determinism, argument checks,
// print geometry (outline, ridge period, singular points per class), grey
// range, class proportions, the master cache under concurrent use, and PNG
// output. The acceptance by a real matcher is tests/fprint.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "synth/ImageFile.h"
#include "synth/PrintMeasures.h"
#include "synth/Random.h"
#include "synth/Synth.h"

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

// Sign changes of (pixel - mean) along row y, over the middle half of the
// row, after a moving average over 2 * smooth + 1 pixels against noise.
int crossings(const std::vector<unsigned char>& px, int w, int y, int smooth) {
  std::vector<double> row;
  for (int x = w / 4; x < 3 * w / 4; ++x) {
    double s = 0;
    for (int d = -smooth; d <= smooth; ++d)
      s += px[static_cast<size_t>(y) * w + x + d];
    row.push_back(s / (2 * smooth + 1));
  }
  double mean = 0;
  for (double v : row) mean += v;
  mean /= row.size();
  int n = 0;
  bool above = row[0] > mean;
  for (double v : row) {
    n += (v > mean) != above;
    above = v > mean;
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
      // The central window lies on the finger: ridges and valleys apart by
      // more than a matcher needs (about 35 grey levels), even on the
      // low-contrast captures some sensors give.
      std::vector<unsigned char> centre;
      for (int y = kH / 2 - 40; y < kH / 2 + 40; ++y)
        for (int x = kW / 2 - 40; x < kW / 2 + 40; ++x)
          centre.push_back(px[y * kW + x]);
      std::sort(centre.begin(), centre.end());
      const int p10 = centre[centre.size() / 10],
                p90 = centre[centre.size() * 9 / 10];
      EXPECT_GT(p90 - p10, 40)
          << "seed " << seed << " impression " << impression;
      // A light background or valleys, and ridges well below them.
      std::sort(px.begin(), px.end());
      EXPECT_GT(px[px.size() * 95 / 100], 170) << "seed " << seed;
      EXPECT_GT(px[px.size() * 95 / 100] - px[px.size() * 5 / 100], 50)
          << "seed " << seed;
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
        const double py =
            m->centerY +
            gy * 0.25 * (gy < 0 ? m->halfHeightTop : m->halfHeightBottom);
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
      lowCount += crossings(low, 320, 200 + 10 * k, 1);
      highCount += crossings(high, 640, 400 + 20 * k, 2);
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
    // A fingertip pressed flat, its pad running on below a scanner's window.
    EXPECT_GE(widthMm, 16.5);
    EXPECT_LE(widthMm, 21.0);
    EXPECT_GE(heightMm, 23.0);
    EXPECT_LE(heightMm, 32.0);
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
  // Private to the user, also when an open file was there before.
  for (const char* name :
       {"synth-test.png", "synth-test.pgm", "synth-test.raw"}) {
    const std::string file = testing::TempDir() + name;
    std::FILE* old = std::fopen(file.c_str(), "w");
    ASSERT_NE(old, nullptr);
    std::fclose(old);
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(synth::writeImage(file, 64, 48, px.data())) << name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    std::remove(file.c_str());
  }
  std::remove(path.c_str());
  EXPECT_FALSE(synth::writeImage("/nonexistent-dir/x.png", 64, 48, px.data()));
  EXPECT_FALSE(synth::writeImage("/nonexistent-dir/x.pgm", 64, 48, px.data()));
  EXPECT_FALSE(synth::writeImage(path, 0, 48, px.data()));
}

// ---- image measures ------------------------------------------------------

// Straight ridges of `period` px across the whole image, at `angle`, with a
// grey profile (sine) or two levels only (square wave), optionally only
// inside a centred disc of `radius` on a flat light background.
std::vector<unsigned char> stripes(int w, int h, double period, double angle,
                                   bool square, double radius = 1e9) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double across = x * std::cos(angle) + y * std::sin(angle);
      double wave = std::cos(2 * kPi * across / period);
      if (square) wave = wave > 0 ? 1 : -1;
      const bool inside = std::hypot(x - w / 2.0, y - h / 2.0) < radius;
      px[static_cast<size_t>(y) * w + x] =
          static_cast<unsigned char>(inside ? 128 + 90 * wave : 220);
    }
  return px;
}

TEST(PrintMeasuresTest, KnownPatternsGiveTheirMeasures) {
  const std::vector<unsigned char> blank(static_cast<size_t>(kW) * kH, 200);
  const synth::PrintMeasures none = synth::measurePrint(blank.data(), kW, kH);
  EXPECT_EQ(none.foreground, 0);
  EXPECT_EQ(none.minutiae, 0);

  // Full-window sine ridges: all foreground, straight, no minutiae, and the
  // mid-tone share of a sine (2/pi asin(cos(pi/10) / 2) = 0.32).
  const auto sine = stripes(kW, kH, 9.0, 0.5, false);
  const synth::PrintMeasures s = synth::measurePrint(sine.data(), kW, kH);
  EXPECT_GT(s.foreground, 0.95);
  EXPECT_GT(s.borderContact, 0.95);
  EXPECT_NEAR(s.period, 9.0, 0.3);
  EXPECT_LT(s.periodSpread, 0.3);
  EXPECT_GT(s.coherence, 0.95);
  EXPECT_LT(s.contrastSpread, 0.05);
  EXPECT_NEAR(s.midTones, 0.32, 0.05);
  EXPECT_EQ(s.minutiae, 0);

  // Two-level ridges have next to no mid-tones.
  const auto square = stripes(kW, kH, 10.0, 1.2, true);
  EXPECT_LT(synth::measurePrint(square.data(), kW, kH).midTones, 0.05);

  // A disc of ridges in the middle: its share of the window, no border
  // contact, and every ridge ending lies on its outline.
  const double radius = 100;
  const auto disc = stripes(kW, kH, 9.0, 0.3, false, radius);
  const synth::PrintMeasures d = synth::measurePrint(disc.data(), kW, kH);
  EXPECT_NEAR(d.foreground, kPi * radius * radius / (kW * kH), 0.04);
  EXPECT_EQ(d.borderContact, 0);
  EXPECT_GT(d.minutiae, 10);
  EXPECT_GT(d.minutiaeOnOutline, 0.8);
}

// The skin measures on patterns whose answer is known: sensor grain that
// neighbouring pixels share reads as correlated, independent noise as not;
// two ridge periods give their difference as the IQR; a pale band across
// the lower ridges is found with its width; a window filled to the corners
// has no bare top corners, and a disc has them.
TEST(PrintMeasuresTest, SkinMeasuresSeeTheirPatterns) {
  synth::Rng rng(7);
  auto noisy = [&](bool shared) {
    auto px = stripes(kW, kH, 9.0, 0.4, false);
    std::vector<double> white(px.size());
    for (double& v : white) v = rng.uniform(-1, 1);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const size_t i = static_cast<size_t>(y) * kW + x;
        double n = white[i];
        if (shared && x + 1 < kW && y + 1 < kH)
          n = (white[i] + white[i + 1] + white[i + kW] + white[i + kW + 1]) / 2;
        px[i] =
            static_cast<unsigned char>(std::clamp(px[i] + 12 * n, 0.0, 255.0));
      }
    return synth::measureSkin(px.data(), kW, kH);
  };
  const synth::SkinMeasures white = noisy(false), shared = noisy(true);
  EXPECT_LT(white.grainCorrelation, 0.2);
  EXPECT_GT(shared.grainCorrelation, 0.4);
  EXPECT_GT(white.grainStrength, 0.02);
  EXPECT_EQ(white.creases, 0);
  EXPECT_FALSE(white.topCornersBare);

  // Left half period 8, right half 12: the IQR spans the two.
  auto two = stripes(kW, kH, 8.0, 0.0, false);
  const auto wide = stripes(kW, kH, 12.0, 0.0, false);
  for (int y = 0; y < kH; ++y)
    for (int x = kW / 2; x < kW; ++x) two[y * kW + x] = wide[y * kW + x];
  EXPECT_NEAR(synth::measureSkin(two.data(), kW, kH).periodIqr, 4.0, 1.0);

  // A 10 px pale band, gently bent, across the lower part of the ridges.
  auto band = stripes(kW, kH, 9.0, 1.4, false);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double middle = 300 + 20 * std::sin(kPi * x / kW);
      if (std::fabs(y - middle) < 5) band[y * kW + x] = 225;
    }
  const synth::SkinMeasures b = synth::measureSkin(band.data(), kW, kH);
  EXPECT_EQ(b.creases, 1);
  EXPECT_NEAR(b.creaseWidth, 10, 4);
  EXPECT_GT(b.creaseLowShare, 0.9);
  EXPECT_GT(b.creaseLowHalf, 0.9);
  EXPECT_LT(b.creaseAngle, 8);
  EXPECT_GT(b.sharpEdges, white.sharpEdges);
  EXPECT_EQ(white.creaseAngle, -1);

  // The same band turned 30 degrees reads as turned.
  auto steep = stripes(kW, kH, 9.0, 1.4, false);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (std::fabs((y - 240) * std::cos(kPi / 6) -
                    (x - 160) * std::sin(kPi / 6)) < 5)
        steep[y * kW + x] = 255;
  EXPECT_NEAR(synth::measureSkin(steep.data(), kW, kH).creaseAngle, 30, 5);
  const auto unbanded = stripes(kW, kH, 9.0, 1.4, false);
  EXPECT_NEAR(synth::creaseTurn(steep.data(), unbanded.data(), kW, kH), 30, 3);
  EXPECT_EQ(synth::creaseTurn(unbanded.data(), unbanded.data(), kW, kH), -1);

  // Speckle: the image minus its sigma-1 blur. A sine of period 9 loses a
  // fifth of itself to that blur (0.22 / (1.9 sqrt 2) of its spread,
  // 0.08); white noise on it adds to that.
  auto plain = stripes(kW, kH, 9.0, 0.4, false);
  const double sine = synth::measureSkin(plain.data(), kW, kH).blurGrain;
  EXPECT_NEAR(sine, 0.085, 0.015);
  for (auto& v : plain)
    v = static_cast<unsigned char>(
        std::clamp(v + rng.uniform(-40, 40), 0.0, 255.0));
  EXPECT_GT(synth::measureSkin(plain.data(), kW, kH).blurGrain, sine + 0.03);

  // Ink drops: near-black discs 16 px across with a sharp edge are dark
  // blobs; the same discs with an edge some 10 px soft, and dark ridges
  // alone, are not.
  auto drops = [&](double soft) {
    auto px = stripes(kW, kH, 9.0, 0.7, false);
    for (const auto& [cx, cy] : {std::pair{100, 120}, {220, 300}})
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const double d = std::hypot(x - cx, y - cy) - 8;
          const double in = std::clamp(0.5 - d / std::max(soft, 0.5), 0.0, 1.0);
          px[y * kW + x] =
              static_cast<unsigned char>(px[y * kW + x] * (1 - in) + 5 * in);
        }
    return synth::measureSkin(px.data(), kW, kH).darkBlobs;
  };
  EXPECT_EQ(drops(0), 2);
  EXPECT_EQ(drops(10), 0);
  // Nor is a dark ridge bent round a core: a half ring 8 px wide, which
  // the second moments alone would take for a fat round patch.
  {
    auto px = stripes(kW, kH, 9.0, 0.7, false);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double r = std::hypot(x - 160, y - 200);
        if (r >= 12 && r <= 20 && y <= 200) px[y * kW + x] = 5;
      }
    EXPECT_EQ(synth::measureSkin(px.data(), kW, kH).darkBlobs, 0);
  }
  EXPECT_EQ(white.darkBlobs, 0);

  const auto disc = stripes(kW, kH, 9.0, 0.3, false, 150);
  EXPECT_TRUE(synth::measureSkin(disc.data(), kW, kH).topCornersBare);

  const std::vector<unsigned char> a = {0, 10, 100, 200}, c = {0, 31, 79, 200};
  EXPECT_DOUBLE_EQ(synth::changedShare(a.data(), c.data(), a.size(), 20), 0.5);
}

// Medians over fingers the generator has not been tuned on must lie in the
// bands of real prints, measured with measure-prints on the four NIST example
// prints (scaled by 1.7 to about 500 ppi) and ten sensor captures:
//   mid-tones 0.16-0.53 (NIST 0.38-0.46), coherence 0.28-0.85 (NIST
//   0.59-0.74), contrast variation 0.12-0.36, ridge period 8-12 px at about
//   500 dpi, its spread 1.3-4.1 px, border contact 0.10-1.00, minutiae on the
//   outline 0.00-0.53 (median 0.12-0.17).
// The goals are narrower where the real ones cluster.
TEST(PrintMeasuresTest, ImpressionsMeasureLikeRealPrints) {
  struct Band {
    const char* name;
    double synth::PrintMeasures::*field;
    double lo, hi;
  };
  const Band bands[] = {
      {"mid-tone share", &synth::PrintMeasures::midTones, 0.30, 0.50},
      {"orientation coherence", &synth::PrintMeasures::coherence, 0.60, 0.85},
      {"contrast variation", &synth::PrintMeasures::contrastSpread, 0.12, 0.40},
      {"ridge period", &synth::PrintMeasures::period, 8.0, 11.0},
      {"ridge period spread", &synth::PrintMeasures::periodSpread, 0.8, 4.1},
      {"border contact", &synth::PrintMeasures::borderContact, 0.40, 1.0},
      {"minutiae on the outline", &synth::PrintMeasures::minutiaeOnOutline, 0.0,
       0.35},
  };
  std::vector<synth::PrintMeasures> all;
  for (uint64_t seed = 90001; seed <= 90012; ++seed)
    for (int impression = 0; impression < 2; ++impression) {
      const auto px = render(FingerSpec{seed, std::nullopt}, impression);
      all.push_back(synth::measurePrint(px.data(), kW, kH));
    }
  for (const Band& b : bands) {
    std::vector<double> v;
    for (const auto& m : all) v.push_back(m.*b.field);
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    EXPECT_GE(median, b.lo) << b.name;
    EXPECT_LE(median, b.hi) << b.name;
  }
}

// The skin's look against real prints (measureSkin on the NIST examples x1.7
// and the ten sensor captures: grain correlation 0.57-0.65 and 0.52, grain
// strength 0.055 and 0.072, period IQR 2.0 and 2.6; top corners bare on none
// of the NIST prints, which fill their window). Goals, on the medians of
// fingers drawn once at random (Python's random.SystemRandom, 32 bits) and
// kept as drawn, impression 0 of each:
//   grain correlation 0.40-0.60, grain strength at most 0.10 of the spread,
//   pores visible (leaving them out changes at least 3 % of the pixels by
//   more than 20 grey levels), creases 4-15 px wide and mostly in the lower
//   third, period IQR at least 2.0 px, coherence 0.60-0.75, both top corners
//   bare in at most 60 % of the impressions, and sharp-edged patches on some
//   impressions but not on all.
// An impression with sharp patches: as many sharp edges as the real prints'
// median (0.038 NIST, 0.042 sensors).
constexpr double kSharpImpression = 0.04;

TEST(PrintMeasuresTest, ImpressionsHaveTheSkinOfRealPrints) {
  const uint64_t seeds[] = {
      2817065434, 3346931477, 1555221078, 3300806405, 3528224540, 1305198348,
      719692581,  905805890,  558806640,  582375245,  1971921388, 4169336964,
      1152050759, 3066841582, 597792292,  134851857,  587093082,  1283777135,
      584120545,  643665022,  2791803825, 3274003135, 1194115720, 2032217732,
      3862422352, 4145044787, 2296873293, 2204220750, 1182011147, 2091029179,
      2740777454, 2611890482, 69091554,   2065035550, 3598169121, 1130630815,
      2902423710, 1363625217, 3058926743, 431863341};
  // Each finger on a task of its own (a master each), four at a time.
  struct Finger {
    synth::SkinMeasures skin;
    double coherence = 0, pores = 0;
    int hardBlobs = 0;  // Dark blobs on a careless placement of it.
    double creaseTurn = -1;
  };
  auto measure = [](uint64_t seed) {
    const FingerSpec finger{seed, std::nullopt};
    const auto px = render(finger, 0);
    std::vector<unsigned char> plain(px.size()), hard(px.size()),
        uncreased(px.size());
    synth::ImpressionStyle noPores, careless, noCreases;
    noPores.pores = false;
    careless.hard = true;
    noCreases.creases = false;
    EXPECT_TRUE(synth::renderFingerImpression(finger, 0, kW, kH, 500,
                                              uncreased.data(), noCreases));
    EXPECT_TRUE(synth::renderFingerImpression(finger, 0, kW, kH, 500,
                                              plain.data(), noPores));
    EXPECT_TRUE(synth::renderFingerImpression(finger, 0, kW, kH, 500,
                                              hard.data(), careless));
    return Finger{synth::measureSkin(px.data(), kW, kH),
                  synth::measurePrint(px.data(), kW, kH).coherence,
                  synth::changedShare(px.data(), plain.data(), px.size(), 20),
                  synth::measureSkin(hard.data(), kW, kH).darkBlobs,
                  synth::creaseTurn(px.data(), uncreased.data(), kW, kH)};
  };
  std::vector<Finger> fingers;
  const size_t count = std::size(seeds);
  for (size_t first = 0; first < count; first += 4) {
    std::vector<std::future<Finger>> jobs;
    for (size_t k = first; k < std::min(count, first + 4); ++k)
      jobs.push_back(std::async(std::launch::async, measure, seeds[k]));
    for (auto& j : jobs) {
      ASSERT_EQ(j.wait_for(std::chrono::seconds(300)),
                std::future_status::ready);
      fingers.push_back(j.get());
    }
  }
  std::vector<double> correlation, strength, iqr, coherence, pores, width, low,
      lowHalf, angle, turn, speckle;
  int bare = 0, sharp = 0, blobs = 0, n = 0;
  for (const Finger& f : fingers) {
    const synth::SkinMeasures& s = f.skin;
    correlation.push_back(s.grainCorrelation);
    strength.push_back(s.grainStrength);
    speckle.push_back(s.blurGrain);
    iqr.push_back(s.periodIqr);
    coherence.push_back(f.coherence);
    pores.push_back(f.pores);
    if (s.creases > 0) {
      width.push_back(s.creaseWidth);
      low.push_back(s.creaseLowShare);
      lowHalf.push_back(s.creaseLowHalf);
    }
    if (s.creaseAngle >= 0) angle.push_back(s.creaseAngle);
    if (f.creaseTurn >= 0) turn.push_back(f.creaseTurn);
    bare += s.topCornersBare;
    sharp += s.sharpEdges > kSharpImpression;
    blobs += s.darkBlobs + f.hardBlobs;
    ++n;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  EXPECT_GE(median(correlation), 0.40);
  EXPECT_LE(median(correlation), 0.60);
  EXPECT_LE(median(strength), 0.10);
  EXPECT_LE(median(speckle), 0.09);
  EXPECT_EQ(blobs, 0);
  EXPECT_GE(median(pores), 0.03);
  EXPECT_GE(median(iqr), 2.0);
  EXPECT_GE(median(coherence), 0.60);
  EXPECT_LE(median(coherence), 0.85);
  ASSERT_GT(width.size(), static_cast<size_t>(n / 2)) << "few creases found";
  EXPECT_GE(median(width), 4.0);
  EXPECT_LE(median(width), 15.0);
  EXPECT_GT(median(lowHalf), 0.5);
  // The creases themselves (what leaving them out changes) run nearly
  // across; the pale bands' angle, which dry and light patches share, is
  // only reported.
  ASSERT_GE(turn.size(), static_cast<size_t>(n / 4)) << "few long creases";
  EXPECT_LE(median(turn), 20.0);
  EXPECT_LE(bare, n * 60 / 100);
  std::printf(
      "grain %.2f / %.3f, speckle %.3f, dark blobs %d, pores %.3f, period "
      "IQR %.2f, coherence %.2f, creases %.1f px, %.2f low, %.2f in the "
      "lower half, pale bands %.1f degrees, creases %.1f degrees (%zu), "
      "bare %d, sharp %d of %d\n",
      median(correlation), median(strength), median(speckle), blobs,
      median(pores), median(iqr), median(coherence), median(width), median(low),
      median(lowHalf), median(angle), median(turn), turn.size(), bare, sharp,
      n);
  EXPECT_GT(sharp, n / 10);
  EXPECT_LT(sharp, n * 9 / 10);
}

// ---- placements and skin -------------------------------------------------

TEST(SynthTest, HardPlacementsSpreadFartherThanNormalOnes) {
  auto spread = [](bool hard) {
    synth::ImpressionStyle style;
    style.hard = hard;
    std::vector<double> shift, turn;
    int smeared = 0;
    for (uint64_t seed = 1; seed <= 20; ++seed)
      for (int n = 0; n < 20; ++n) {
        const auto p = synth::impressionParams(seed, n, style);
        // Sideways: careful users also push the tip up on purpose, so
        // normal placements spread upwards as far as careless ones.
        shift.push_back(std::fabs(p.shiftXMm));
        turn.push_back(std::fabs(p.rotationDeg));
        smeared += p.smearMm > 0;
      }
    std::sort(shift.begin(), shift.end());
    std::sort(turn.begin(), turn.end());
    return std::make_tuple(shift[shift.size() * 9 / 10],
                           turn[turn.size() * 9 / 10], turn.back(), smeared);
  };
  const auto [normalShift, normalTurn, normalMaxTurn, normalSmears] =
      spread(false);
  const auto [hardShift, hardTurn, hardMaxTurn, hardSmears] = spread(true);
  EXPECT_LE(normalMaxTurn, 20.0);
  EXPECT_LE(hardMaxTurn, 45.0);
  EXPECT_GT(hardShift, 1.5 * normalShift);
  EXPECT_GT(hardTurn, 2.0 * normalTurn);
  EXPECT_EQ(normalSmears, 0);
  EXPECT_GT(hardSmears, 100);

  // Partial contact is a careful user's: 3 % of normal placements touch
  // with the tip only and 3 % lie far off to one side; hard placements
  // have their own ways to miss the window and not these.
  int tipOnly = 0, offCentre = 0, hardTips = 0;
  synth::ImpressionStyle careless;
  careless.hard = true;
  for (uint64_t seed = 1; seed <= 20; ++seed)
    for (int n = 0; n < 20; ++n) {
      const auto p = synth::impressionParams(seed, n);
      tipOnly += p.tipContactMm > 0;
      offCentre += p.tipContactMm == 0 && std::fabs(p.shiftXMm) >= 2.5 &&
                   p.sideLift == 0;
      hardTips += synth::impressionParams(seed, n, careless).tipContactMm > 0;
    }
  EXPECT_GE(tipOnly, 4);  // 12 expected of 400
  EXPECT_LE(tipOnly, 36);
  EXPECT_GE(offCentre, 4);
  EXPECT_LE(offCentre, 45);  // with the tail of the ordinary spread
  EXPECT_EQ(hardTips, 0);

  // A careful user drags the skin the same way each time, so that two
  // impressions of one finger differ by less than either is dragged; a
  // careless one any way. The widest angle between two drags of a finger:
  auto widest = [](uint64_t seed, const synth::ImpressionStyle& style) {
    std::vector<double> angles;
    for (int n = 0; n < 20; ++n) {
      const auto p = synth::impressionParams(seed, n, style);
      if (std::hypot(p.dragXMm, p.dragYMm) > 0.05)
        angles.push_back(std::atan2(p.dragYMm, p.dragXMm));
    }
    double most = 0;
    for (double a : angles)
      for (double b : angles)
        most = std::max(most, std::fabs(std::remainder(a - b, 2 * kPi)));
    return most * 180 / kPi;
  };
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    EXPECT_LE(widest(seed, {}), 121.0) << seed;
    EXPECT_GT(widest(seed, careless), 150.0) << seed;
  }
  // A hard placement is still the same finger's: only the placement changes.
  synth::ImpressionStyle hard;
  hard.hard = true;
  std::vector<unsigned char> a(kW * kH), b(kW * kH);
  ASSERT_TRUE(synth::renderFingerImpression(FingerSpec{3, std::nullopt}, 0, kW,
                                            kH, 500, a.data(), hard));
  ASSERT_TRUE(synth::renderFingerImpression(FingerSpec{3, std::nullopt}, 0, kW,
                                            kH, 500, b.data(), hard));
  EXPECT_EQ(a, b);
  EXPECT_GT(difference(a, render(FingerSpec{3, std::nullopt}, 0)), 0.5);
}

// Spread of the grey levels (p90 - p10) and mean grey over the middle of
// the window.
std::pair<int, double> centreTones(const std::vector<unsigned char>& px) {
  std::vector<unsigned char> c;
  double sum = 0;
  for (int y = kH / 2 - 60; y < kH / 2 + 60; ++y)
    for (int x = kW / 2 - 60; x < kW / 2 + 60; ++x)
      c.push_back(px[y * kW + x]), sum += px[y * kW + x];
  std::sort(c.begin(), c.end());
  return {c[c.size() * 9 / 10] - c[c.size() / 10], sum / c.size()};
}

TEST(SynthTest, SkinAndPressureChangeContrastAndInk) {
  // The same placements of several fingers, only the skin or the pressure
  // changed: dry skin prints fainter, wet skin darker, a light touch covers
  // less of the window than a hard one.
  int drierFainter = 0, wetterDarker = 0, lighterSmaller = 0, n = 0;
  for (uint64_t seed = 11; seed <= 18; ++seed) {
    const auto m = synth::makeMasterPrint(FingerSpec{seed, std::nullopt});
    auto draw = [&](synth::SkinCondition skin, double pressure) {
      synth::ImpressionParams p;
      p.noiseSeed = seed;
      p.skin = skin;
      p.pressure = pressure;
      std::vector<unsigned char> px(kW * kH);
      EXPECT_TRUE(synth::renderImpression(*m, p, kW, kH, 500, px.data()));
      return px;
    };
    const auto normal = centreTones(draw(synth::SkinCondition::Normal, 0.6));
    const auto dry = centreTones(draw(synth::SkinCondition::Dry, 0.6));
    const auto wet = centreTones(draw(synth::SkinCondition::Wet, 0.6));
    const auto light = draw(synth::SkinCondition::Normal, 0.0);
    const auto firm = draw(synth::SkinCondition::Normal, 1.0);
    drierFainter += dry.first < normal.first;
    wetterDarker += wet.second < normal.second;
    lighterSmaller += synth::measurePrint(light.data(), kW, kH).foreground <
                      synth::measurePrint(firm.data(), kW, kH).foreground;
    ++n;
  }
  // Each skin draws its own values, so the rest of the impression's noise
  // differs too: one finger in the lot may go the other way.
  EXPECT_GE(drierFainter, n - 1);
  EXPECT_GE(wetterDarker, n - 1);
  EXPECT_GE(lighterSmaller, n - 1);
}

TEST(SynthTest, SkinMarksBelongToTheFingerAndCanBeLeftOut) {
  int withCreases = 0, withScars = 0, withIncipient = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const auto m = synth::makeMasterPrint(FingerSpec{seed, std::nullopt});
    auto any = [](const std::vector<float>& plane) {
      return std::any_of(plane.begin(), plane.end(),
                         [](float v) { return v > 0.5f; });
    };
    EXPECT_TRUE(any(m->pores));
    withCreases += any(m->creases);
    withScars += any(m->scars);
    withIncipient += std::any_of(m->incipient.begin(), m->incipient.end(),
                                 [](float v) { return v > 0.2f; });
  }
  // About a third have incipient ridges.
  EXPECT_GE(withIncipient, 5);
  EXPECT_LE(withIncipient, 25);
  // Most fingers have creases, a few have scars.
  EXPECT_GT(withCreases, 20);
  EXPECT_GT(withScars, 0);
  EXPECT_LT(withScars, 10);

  synth::ImpressionStyle plain;
  plain.pores = plain.creases = plain.scars = false;
  std::vector<unsigned char> px(kW * kH);
  ASSERT_TRUE(synth::renderFingerImpression(FingerSpec{2, std::nullopt}, 0, kW,
                                            kH, 500, px.data(), plain));
  const auto marked = render(FingerSpec{2, std::nullopt}, 0);
  // Marks change a small part of the print, never its placement.
  EXPECT_GT(difference(px, marked), 0.01);
  EXPECT_LT(difference(px, marked), 0.5);
}

}  // namespace
