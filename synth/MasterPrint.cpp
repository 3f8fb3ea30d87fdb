// SPDX-License-Identifier: Apache-2.0
// MasterPrint: class and singular points, orientation (zero-pole model with a
// smooth per-finger correction), ridge period map, outline, and ridge growth
// by iterated, orientation- and frequency-tuned Gabor filtering from seeds.
#include "synth/MasterPrint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "synth/Random.h"

namespace synth {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPxPerMm = MasterPrint::kDpi / 25.4;

// Stream purposes, so each random decision has its own independent stream.
enum : uint64_t {
  kStreamShape = 10,
  kStreamSingular,
  kStreamCorrection,
  kStreamOrientNoise,
  kStreamPeriod,
  kStreamSeeds,
  kStreamMarks,
  kStreamSegments,
  kStreamWobble,
  kStreamCreases,
  kStreamIncipient
};

// ---- Gabor filter bank --------------------------------------------------

constexpr int kRadius = 7;
constexpr int kTaps = 2 * kRadius + 1;
constexpr int kStride =
    16;  // Kernel rows padded with a zero tap, for vectorising.
constexpr int kOrientations = 72;
constexpr double kPeriodMin = 6.0, kPeriodStep = 0.25;
constexpr int kPeriods = 29;  // 6.0 .. 13.0 px

struct FilterBank {
  std::vector<float> taps;  // [orientation][period][kTaps * kTaps]
  std::vector<float> odd;   // The same with sine waves: quadrature.
  FilterBank()
      : taps(static_cast<size_t>(kOrientations) * kPeriods * kTaps * kStride,
             0.0f),
        odd(taps.size(), 0.0f) {
    for (int o = 0; o < kOrientations; ++o) {
      const double theta = kPi * o / kOrientations;
      const double tx = std::cos(theta), ty = std::sin(theta);  // along ridge
      for (int p = 0; p < kPeriods; ++p) {
        const double period = kPeriodMin + kPeriodStep * p;
        const double sAcross = 0.45 * period, sAlong = 0.55 * period;
        float* k = kernel(o, p);
        double sumG = 0, sumE = 0;
        std::vector<double> env(kTaps * kTaps), g(kTaps * kTaps);
        for (int y = -kRadius; y <= kRadius; ++y)
          for (int x = -kRadius; x <= kRadius; ++x) {
            const double along = x * tx + y * ty, across = -x * ty + y * tx;
            const double e =
                std::exp(-0.5 * (across * across / (sAcross * sAcross) +
                                 along * along / (sAlong * sAlong)));
            const size_t i =
                static_cast<size_t>(y + kRadius) * kTaps + (x + kRadius);
            env[i] = e;
            g[i] = e * std::cos(2 * kPi * across / period);
            sumG += g[i];
            sumE += e;
          }
        // No response to flat areas; unit response to a matching ridge wave.
        double gainSum = 0, oddSum = 0;
        std::vector<double> s(kTaps * kTaps);
        for (int y = -kRadius; y <= kRadius; ++y)
          for (int x = -kRadius; x <= kRadius; ++x) {
            const size_t i =
                static_cast<size_t>(y + kRadius) * kTaps + (x + kRadius);
            g[i] -= sumG / sumE * env[i];
            const double across = -x * ty + y * tx;
            gainSum += g[i] * std::cos(2 * kPi * across / period);
            s[i] = env[i] * std::sin(2 * kPi * across / period);
            oddSum += s[i] * std::sin(2 * kPi * across / period);
          }
        float* q = &odd[static_cast<size_t>(k - taps.data())];
        for (int y = 0; y < kTaps; ++y)
          for (int x = 0; x < kTaps; ++x) {
            k[y * kStride + x] = static_cast<float>(
                g[static_cast<size_t>(y) * kTaps + x] / gainSum);
            q[y * kStride + x] = static_cast<float>(
                s[static_cast<size_t>(y) * kTaps + x] / oddSum);
          }
      }
    }
  }
  float* kernel(int o, int p) {
    return &taps[(static_cast<size_t>(o) * kPeriods + p) * kTaps * kStride];
  }
  const float* kernel(int index) const {
    return &taps[static_cast<size_t>(index) * kTaps * kStride];
  }
  const float* oddKernel(int index) const {
    return &odd[static_cast<size_t>(index) * kTaps * kStride];
  }
};

const FilterBank& filterBank() {
  static const FilterBank bank;  // Thread-safe one-time construction.
  return bank;
}

constexpr double kSeedDensity = 1.0 / 8;  // Ridge-growth seeds per mm^2.
// Ridge segments put in or taken out after growth, per mm^2: each gives two
// minutiae, one at either end, wherever it falls.
constexpr double kSegmentDensity = 0.05;

double smoothstep01(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// ---- Orientation model --------------------------------------------------

// A smooth warp of a singular point's angle, g(a) = a + sum c_n sin(n a):
// g(a + 2 pi) = g(a) + 2 pi, so the point keeps its index however large the
// c_n (a large one makes the flow turn back for a while on the way round).
struct AngleWarp {
  double c[3] = {0, 0, 0};
  double operator()(double a) const {
    return a + c[0] * std::sin(a) + c[1] * std::sin(2 * a) +
           c[2] * std::sin(3 * a);
  }
};

double wrapPi(double a) {
  a = std::fmod(a, kPi);
  return a < 0 ? a + kPi : a;
}

void placeSingularPoints(MasterPrint& m, Rng& rng) {
  const double mm = kPxPerMm;
  auto add = [&](double x, double y, bool core) {
    m.singularPoints.push_back({x, y, core});
  };
  const double cx = m.centerX, cy = m.centerY;
  switch (m.fingerClass) {
    case FingerClass::Arch:
      break;
    case FingerClass::TentedArch: {
      const double x = cx + rng.normal(0, 1.5) * mm,
                   y = cy + rng.normal(-0.5, 1.5) * mm;
      add(x, y, true);
      // The delta close below the core: the upthrust is short, so the
      // ridges that meet along it are few and end where each finger has
      // them (a long one laid out the same endings from finger to finger).
      add(x + rng.normal(0, 1.0) * mm, y + rng.uniform(1.2, 3.5) * mm, false);
      break;
    }
    case FingerClass::LeftLoop:
    case FingerClass::RightLoop: {
      // A loop's delta lies on the side away from where its ridges leave,
      // below the core; the pad below the delta carries the base ridges.
      const double side = m.fingerClass == FingerClass::LeftLoop ? 1.0 : -1.0;
      const double x = cx - side * rng.uniform(-1.0, 2.5) * mm;
      const double y = cy + rng.normal(-1.5, 1.5) * mm;
      add(x, y, true);
      // No steeper than about 60 degrees below the core, so that the finger's
      // tilt never brings the delta over to the other side, and at least
      // 4.5 mm to the side: a delta nearly below its core makes a narrow,
      // nearly tented loop whose ridges meet along a line from the core
      // down, in endings laid out alike from one such finger to the next.
      const double across = rng.uniform(4.5, 8.0);
      add(x + side * across * mm,
          y + rng.uniform(3.0, std::min(7.5, 1.7 * across)) * mm, false);
      break;
    }
    case FingerClass::Whorl: {
      const double x = cx + rng.normal(0, 1.5) * mm,
                   y = cy + rng.normal(-0.8, 1.5) * mm;
      // Two cores: close together for a plain whorl, apart for a double loop.
      const double phi = rng.uniform(0, kPi);
      const double r = (rng.uniform() < 0.3 ? rng.uniform(1.2, 2.6)
                                            : rng.uniform(0.3, 1.2)) *
                       mm;
      add(x + r * std::cos(phi), y + r * std::sin(phi), true);
      add(x - r * std::cos(phi), y - r * std::sin(phi), true);
      add(x - rng.uniform(3.5, 7.0) * mm, y + rng.uniform(3.0, 7.0) * mm,
          false);
      add(x + rng.uniform(3.5, 7.0) * mm, y + rng.uniform(3.0, 7.0) * mm,
          false);
      break;
    }
  }
}

// The finest scale of the flow's bends, in radians: strong enough that two
// fingers of one class, laid over each other, part in direction within a
// few ridges (with a third of it, two loops' minutiae agreed in direction
// over whole regions, and loops matched other loops four times as often as
// fingers of different classes did). The bends are the finger's own, the
// same in every impression, so they widen the genuine margin as well.
constexpr double kBendMin = 0.25, kBendMax = 0.35;
// How far each singular point's angle is warped: a loop's warps are larger
// (up to 0.7 rad in its first term, so that the flow may turn back for a
// while), which gives loops heads of every width and lean; with the mild
// warps of the other classes, loops of one hand were all alike in shape.
constexpr double kWarp = 0.3, kLoopWarp = 0.7;
void drawOrientation(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamCorrection));
  std::vector<AngleWarp> warps(m.singularPoints.size());
  const bool loop = m.fingerClass == FingerClass::LeftLoop ||
                    m.fingerClass == FingerClass::RightLoop;
  const double warp = loop ? kLoopWarp : kWarp;
  for (auto& w : warps)
    for (int n = 0; n < 3; ++n) w.c[n] = rng.uniform(-warp, warp) / (n + 1);
  const SmoothNoise wobble(deriveSeed(seed, kStreamOrientNoise), m.width,
                           m.height, 90.0);
  const SmoothNoise ripple(deriveSeed(seed, kStreamOrientNoise + 100), m.width,
                           m.height, 40.0);
  const double wobbleAmp = rng.uniform(0.08, 0.2);
  const double rippleAmp = rng.uniform(0.03, 0.08);
  // Real ridge flow bends a little from one few ridges to the next too.
  const SmoothNoise bends(deriveSeed(seed, kStreamOrientNoise + 200), m.width,
                          m.height, 24.0);
  const double bendAmp = Rng(deriveSeed(seed, kStreamOrientNoise + 201))
                             .uniform(kBendMin, kBendMax);

  // Arch: ridges bow upwards over the centre, more so towards the tip.
  const double archHeight = rng.uniform(5.0, 10.0) * kPxPerMm;
  const double archSpread = rng.uniform(3.0, 4.2) * kPxPerMm;
  const double archX = m.centerX + rng.normal(0, 0.8) * kPxPerMm;
  const double top = m.centerY - m.halfHeightTop,
               bottom = m.centerY + m.halfHeightBottom;

  // The whole pattern leans a little differently on every finger: the model
  // is evaluated in coordinates turned by `tilt` about the centre.
  const double tilt = std::clamp(rng.normal(0, 0.22), -0.45, 0.45);
  const double ct = std::cos(tilt), st = std::sin(tilt);

  auto model = [&](double x, double y) {
    double theta = 0;
    for (size_t i = 0; i < m.singularPoints.size(); ++i) {
      const SingularPoint& s = m.singularPoints[i];
      const double a = warps[i](std::atan2(y - s.y, x - s.x));
      theta += s.core ? 0.5 * a : -0.5 * a;
    }
    return theta;
  };
  // A whorl's ridges circle its centre nearly closed, as real ones do: left
  // alone, lopsided deltas and warps would wind them into a steep spiral
  // whose many ridge endings, all pointing at the centre, look alike from
  // one whorl to the next. So the mean pitch around the centre is pulled to
  // a small one of the finger's own, fading out over a few millimetres.
  double whorlPull = 0, whorlX = 0, whorlY = 0, whorlReach = 1;
  if (m.fingerClass == FingerClass::Whorl) {
    const SingularPoint& a = m.singularPoints[0];
    const SingularPoint& b = m.singularPoints[1];
    whorlX = 0.5 * (a.x + b.x), whorlY = 0.5 * (a.y + b.y);
    const double apart = std::hypot(a.x - b.x, a.y - b.y);
    const double ring = std::max(1.5 * kPxPerMm, 1.2 * apart);
    // On a ring about the centre as the finished map has it (the pattern
    // turned by the tilt).
    const double rx = whorlX - m.centerX, ry = whorlY - m.centerY;
    const double imageX = m.centerX + ct * rx - st * ry,
                 imageY = m.centerY + st * rx + ct * ry;
    double c = 0, s = 0;
    for (int k = 0; k < 24; ++k) {
      const double phi = 2 * kPi * k / 24;
      const double ix = imageX + ring * std::cos(phi) - m.centerX,
                   iy = imageY + ring * std::sin(phi) - m.centerY;
      const double x = m.centerX + ct * ix + st * iy,
                   y = m.centerY - st * ix + ct * iy;
      const double pitch = model(x, y) - tilt - phi - kPi / 2;  // 0: circle
      c += std::cos(2 * pitch), s += std::sin(2 * pitch);
    }
    whorlPull =
        std::clamp(rng.normal(0, 0.12), -0.25, 0.25) - 0.5 * std::atan2(s, c);
    whorlReach = ring + 4.5 * kPxPerMm;
  }

  m.orientation.assign(static_cast<size_t>(m.width) * m.height, 0.0f);
  for (int py = 0; py < m.height; ++py)
    for (int px = 0; px < m.width; ++px) {
      const double rx = px - m.centerX, ry = py - m.centerY;
      const double x = m.centerX + ct * rx + st * ry,
                   y = m.centerY - st * rx + ct * ry;
      double theta = 0;
      if (m.singularPoints.empty()) {
        const double dx = x - archX;
        const double t = std::clamp(
            (bottom - 2.0 * kPxPerMm - y) / (bottom - top), 0.0, 1.0);
        const double lift = archHeight * t;
        const double slope =
            lift * dx / (archSpread * archSpread) *
            std::exp(-0.5 * dx * dx / (archSpread * archSpread));
        theta = std::atan(slope);
      } else {
        theta = model(x, y);
        if (whorlPull != 0) {
          const double r2 =
              (x - whorlX) * (x - whorlX) + (y - whorlY) * (y - whorlY);
          theta += whorlPull * std::exp(-0.5 * r2 / (whorlReach * whorlReach));
        }
      }
      theta += wobbleAmp * wobble.at(px, py) + rippleAmp * ripple.at(px, py) +
               bendAmp * bends.at(px, py) - tilt;
      m.orientation[static_cast<size_t>(py) * m.width + px] =
          static_cast<float>(wrapPi(theta));
    }
  // Where the singular points lie in the turned pattern.
  for (auto& s : m.singularPoints) {
    const double rx = s.x - m.centerX, ry = s.y - m.centerY;
    s.x = m.centerX + ct * rx - st * ry;
    s.y = m.centerY + st * rx + ct * ry;
  }
}

void drawPeriod(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamPeriod));
  const double base = rng.uniform(8.4, 9.8);
  const SmoothNoise coarse(rng.next(), m.width, m.height, 90.0);
  const SmoothNoise fine(rng.next(), m.width, m.height, 40.0);
  // Real ridges crowd and spread within a few periods too.
  const SmoothNoise local(rng.next(), m.width, m.height, 22.0);
  const double localAmp = rng.uniform(0.16, 0.22);
  m.period.assign(static_cast<size_t>(m.width) * m.height, 0.0f);
  for (int y = 0; y < m.height; ++y) {
    // Ridges run a little wider towards the tip and the pad's lower edge.
    const double rel = (y - m.centerY) / (m.halfHeightTop + m.halfHeightBottom);
    for (int x = 0; x < m.width; ++x) {
      const double p =
          base * (1.0 + 0.3 * coarse.at(x, y) + 0.16 * fine.at(x, y) +
                  localAmp * local.at(x, y) + 0.10 * rel * rel);
      m.period[static_cast<size_t>(y) * m.width + x] =
          static_cast<float>(std::clamp(p, 6.5, 13.0));
    }
  }
}

// Real ridges vary in width along their length, and break into short
// fragments and dots: the finger's own, the same in every impression.
void breakRidges(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamWobble + 100));
  const SmoothNoise width(rng.next(), m.width, m.height, 10.0);
  const SmoothNoise gaps(rng.next(), m.width, m.height, 4.0);
  const double widthAmp = rng.uniform(0.1, 0.2);
  const double gapLevel = 5;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      float& r = m.ridges[static_cast<size_t>(y) * m.width + x];
      double v = r + widthAmp * width.at(x, y);
      const double gap = smoothstep01((gaps.at(x, y) - gapLevel) / 0.12);
      v = v * (1.0 - gap) - gap;
      r = static_cast<float>(std::clamp(v, -1.0, 1.0));
    }
}

// Ridges wobble: the grown pattern is read back through a small, finger-own
// displacement of a pixel or so that changes every couple of periods.
void wobbleRidges(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamWobble));
  const SmoothNoise dx(rng.next(), m.width, m.height, 13.0);
  const SmoothNoise dy(rng.next(), m.width, m.height, 13.0);
  const double amp = rng.uniform(0.6, 1.0);
  const int w = m.width, h = m.height;
  std::vector<float> out(m.ridges.size(), 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double sx = std::clamp(x + amp * dx.at(x, y), 0.0, w - 1.001);
      const double sy = std::clamp(y + amp * dy.at(x, y), 0.0, h - 1.001);
      const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
      const float fx = static_cast<float>(sx - ix),
                  fy = static_cast<float>(sy - iy);
      const float* r0 = &m.ridges[static_cast<size_t>(iy) * w + ix];
      const float* r1 = r0 + w;
      const float top = r0[0] + (r0[1] - r0[0]) * fx;
      const float bottom = r1[0] + (r1[1] - r1[0]) * fx;
      out[static_cast<size_t>(y) * w + x] = top + (bottom - top) * fy;
    }
  m.ridges.swap(out);
}

// Grows ridges: starting from a few oriented seed patches, each pass filters
// every pixel with the bank kernel of its orientation and period and clips the
// amplified result to [-1, 1]. Where fronts from different seeds meet out of
// step, ridges end or fork. Only 16x16 blocks near non-zero values are worked.
void growRidges(MasterPrint& m, uint64_t seed) {
  const FilterBank& bank = filterBank();
  const int w = m.width, h = m.height;
  const int pw = w + 2 * kRadius + 1;  // One more column for the zero tap.
  const size_t planeSize = static_cast<size_t>(pw) * (h + 2 * kRadius);
  std::vector<float> cur(planeSize, 0.0f), next(planeSize, 0.0f);
  auto padded = [&](int x, int y) {
    return static_cast<size_t>(y + kRadius) * pw + x + kRadius;
  };

  std::vector<uint16_t> kernelIndex(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < kernelIndex.size(); ++i) {
    int o =
        static_cast<int>(std::lround(m.orientation[i] / kPi * kOrientations)) %
        kOrientations;
    int p =
        static_cast<int>(std::lround((m.period[i] - kPeriodMin) / kPeriodStep));
    p = std::clamp(p, 0, kPeriods - 1);
    kernelIndex[i] = static_cast<uint16_t>(o * kPeriods + p);
  }

  // Seeds: short stretches of ridge wave, scattered over the fingertip.
  Rng rng(deriveSeed(seed, kStreamSeeds));
  // Arches have little curvature to force ridges apart, so they get more
  // seeds, hence more meeting fronts and minutiae.
  // Many seeds, so many meeting fronts: each finger gets minutiae of its
  // own, spread as unevenly as the seeds fall.
  const double areaMm2 = kPi * m.halfWidth * 0.5 *
                         (m.halfHeightTop + m.halfHeightBottom) /
                         (kPxPerMm * kPxPerMm);
  const double perMm2 =
      m.fingerClass == FingerClass::Arch ? 1.0 / 3 : kSeedDensity;
  const int seeds = static_cast<int>(areaMm2 * perMm2 * rng.uniform(0.8, 1.25));
  for (int s = 0; s < seeds; ++s) {
    int sx = 0, sy = 0;
    for (int tries = 0; tries < 100; ++tries) {
      sx = static_cast<int>(rng.uniform(0, w));
      sy = static_cast<int>(rng.uniform(0, h));
      if (m.outlineRadius(sx, sy) < 0.85) break;
    }
    const double phase = rng.uniform(0, 2 * kPi);
    const size_t si = static_cast<size_t>(sy) * w + sx;
    const double th = m.orientation[si], per = m.period[si];
    for (int y = -5; y <= 5; ++y)
      for (int x = -5; x <= 5; ++x) {
        const int px = sx + x, py = sy + y;
        if (px < 0 || py < 0 || px >= w || py >= h || x * x + y * y > 25)
          continue;
        const double across = -x * std::sin(th) + y * std::cos(th);
        cur[padded(px, py)] =
            static_cast<float>(std::cos(2 * kPi * across / per + phase));
      }
  }

  constexpr int kBlock = 16;
  const int bw = (w + kBlock - 1) / kBlock, bh = (h + kBlock - 1) / kBlock;
  std::vector<uint8_t> blockInside(static_cast<size_t>(bw) * bh, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (m.mask[static_cast<size_t>(y) * w + x] > 0)
        blockInside[static_cast<size_t>(y / kBlock) * bw + x / kBlock] = 1;
  std::vector<uint8_t> blockLive(blockInside.size(), 0);
  auto filterAt = [&](const float* k, int x, int y) {
    const float* src = &cur[padded(x - kRadius, y - kRadius)];
    float lanes[kStride] = {};
    for (int ky = 0; ky < kTaps; ++ky, src += pw, k += kStride)
      for (int kx = 0; kx < kStride; ++kx) lanes[kx] += k[kx] * src[kx];
    float acc = 0;
    for (float l : lanes) acc += l;
    return acc;
  };

  constexpr float kGain = 1.8f;
  constexpr int kMaxPasses = 60, kSettlePasses = 4, kHealPasses = 4;
  size_t inside = 0;
  // One filter pass from cur into next; returns the pixels clearly set.
  auto pass = [&]() {
    std::fill(blockLive.begin(), blockLive.end(), 0);
    for (int by = 0; by < bh; ++by)
      for (int bx = 0; bx < bw; ++bx) {
        bool live = false;
        for (int y = by * kBlock; y < std::min(h, (by + 1) * kBlock) && !live;
             ++y)
          for (int x = bx * kBlock; x < std::min(w, (bx + 1) * kBlock); ++x)
            if (cur[padded(x, y)] != 0.0f) {
              live = true;
              break;
            }
        if (!live) continue;
        for (int ny = std::max(0, by - 1); ny <= std::min(bh - 1, by + 1); ++ny)
          for (int nx = std::max(0, bx - 1); nx <= std::min(bw - 1, bx + 1);
               ++nx)
            blockLive[static_cast<size_t>(ny) * bw + nx] = 1;
      }
    size_t saturated = 0;
    inside = 0;
    for (int by = 0; by < bh; ++by)
      for (int bx = 0; bx < bw; ++bx) {
        const size_t b = static_cast<size_t>(by) * bw + bx;
        if (!blockInside[b]) continue;
        const bool live = blockLive[b];
        for (int y = by * kBlock; y < std::min(h, (by + 1) * kBlock); ++y)
          for (int x = bx * kBlock; x < std::min(w, (bx + 1) * kBlock); ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (m.mask[i] <= 0) continue;
            ++inside;
            if (!live) {
              next[padded(x, y)] = 0.0f;
              continue;
            }
            const float v =
                std::clamp(kGain * filterAt(bank.kernel(kernelIndex[i]), x, y),
                           -1.0f, 1.0f);
            next[padded(x, y)] = v;
            if (std::fabs(v) > 0.1f) ++saturated;
          }
      }
    std::swap(cur, next);
    return saturated;
  };

  int settle = -1;
  std::vector<size_t> covered;
  for (int p = 0; p < kMaxPasses && settle != 0; ++p) {
    const size_t saturated = pass();
    if (settle > 0) --settle;
    // Done once the covered area stops growing, after a few passes to settle.
    covered.push_back(saturated);
    if (settle < 0 && covered.size() > 4 &&
        saturated <= covered[covered.size() - 5] + inside / 60)
      settle = kSettlePasses;
  }

  // Ridge segments of the finger's own, independent of the flow: along the
  // ridges from a random point, the ridge phase is turned by the angle seen
  // from one end minus that seen from the other, which puts in (or takes
  // out) one ridge between the two ends; a few more passes heal the edges.
  Rng segRng(deriveSeed(seed, kStreamSegments));
  // The turns multiply as unit phasors, so no angle is ever unwrapped: the
  // phasor of the angle seen from a minus that seen from b is a * conj(b)
  // over their lengths, continuous everywhere but at the two ends.
  std::vector<float> turnRe(static_cast<size_t>(w) * h, 1.0f),
      turnIm(turnRe.size(), 0.0f);
  bool turned = false;
  // Arches, whose flow forces few minutiae, get more: enough for a
  // matcher to tell every impression of the finger from others.
  const double segmentDensity = m.fingerClass == FingerClass::Arch
                                    ? 2 * kSegmentDensity
                                    : kSegmentDensity;
  const int segments =
      static_cast<int>(areaMm2 * segmentDensity * segRng.uniform(0.8, 1.25));
  for (int k = 0; k < segments; ++k) {
    int ax = 0, ay = 0;
    for (int tries = 0; tries < 100; ++tries) {
      ax = static_cast<int>(segRng.uniform(0, w));
      ay = static_cast<int>(segRng.uniform(0, h));
      if (m.outlineRadius(ax, ay) < 0.9) break;
    }
    const double th = m.orientation[static_cast<size_t>(ay) * w + ax] +
                      (segRng.uniform() < 0.5 ? 0.0 : kPi);
    const float len = static_cast<float>(segRng.uniform(0.6, 3.0) * kPxPerMm);
    const float sign = segRng.uniform() < 0.5 ? -1.0f : 1.0f;
    const float ux = static_cast<float>(std::cos(th)),
                uy = static_cast<float>(std::sin(th));
    const float midX = ax + 0.5f * len * ux, midY = ay + 0.5f * len * uy;
    // Whole turn out to twice the length from the middle, none from 2.5 times.
    const float inner = 2.0f * len, outer = 2.5f * len;
    const int reach = static_cast<int>(outer) + 1;
    for (int y = std::max(0, static_cast<int>(midY) - reach);
         y <= std::min(h - 1, static_cast<int>(midY) + reach); ++y)
      for (int x = std::max(0, static_cast<int>(midX) - reach);
           x <= std::min(w - 1, static_cast<int>(midX) + reach); ++x) {
        const float dx = x - midX, dy = y - midY;
        const float d2 = dx * dx + dy * dy;
        if (d2 >= outer * outer) continue;
        // In the segment's frame: a at its start, b = (len, 0) at its end.
        const float along = (x - ax) * ux + (y - ay) * uy;
        const float side = -(x - ax) * uy + (y - ay) * ux;
        float re = along * (along - len) + side * side;
        float im = -sign * side * len;
        const float norm = std::sqrt(re * re + im * im);
        if (norm <= 0) continue;
        re /= norm, im /= norm;
        if (d2 > inner * inner) {
          const float fade = static_cast<float>(
              1.0 - smoothstep01((std::sqrt(d2) - inner) / (outer - inner)));
          const float psi = fade * std::atan2(im, re);
          re = std::cos(psi), im = std::sin(psi);
        }
        const size_t i = static_cast<size_t>(y) * w + x;
        const float r0 = turnRe[i], i0 = turnIm[i];
        turnRe[i] = r0 * re - i0 * im;
        turnIm[i] = r0 * im + i0 * re;
        turned = true;
      }
  }
  if (turned) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const float re = turnRe[i], im = turnIm[i];
        if (m.mask[i] <= 0 || (re == 1.0f && im == 0.0f)) {
          next[padded(x, y)] = cur[padded(x, y)];
          continue;
        }
        const float norm = std::sqrt(re * re + im * im);
        // cos(phase + turn) from the even (cos) and odd (-sin) responses.
        const float even = filterAt(bank.kernel(kernelIndex[i]), x, y);
        const float odd = filterAt(bank.oddKernel(kernelIndex[i]), x, y);
        next[padded(x, y)] =
            std::clamp(kGain * (even * re + odd * im) / norm, -1.0f, 1.0f);
      }
    std::swap(cur, next);
    for (int p = 0; p < kHealPasses; ++p) pass();
  }

  m.ridges.assign(static_cast<size_t>(w) * h, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.ridges[static_cast<size_t>(y) * w + x] = cur[padded(x, y)];
}

// Rounds the grown ridges' flat tops into the smooth profile skin has.
void roundRidges(MasterPrint& m) {
  const float k[5] = {0.11f, 0.24f, 0.30f, 0.24f, 0.11f};
  const int w = m.width, h = m.height;
  std::vector<float> tmp(m.ridges.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float a = 0;
      for (int d = -2; d <= 2; ++d)
        a += k[d + 2] *
             m.ridges[static_cast<size_t>(y) * w + std::clamp(x + d, 0, w - 1)];
      tmp[static_cast<size_t>(y) * w + x] = a;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float a = 0;
      for (int d = -2; d <= 2; ++d)
        a += k[d + 2] *
             tmp[static_cast<size_t>(std::clamp(y + d, 0, h - 1)) * w + x];
      m.ridges[static_cast<size_t>(y) * w + x] = a;
    }
}

// Where fronts meet at a delta or ridges fuse, growth can leave a pool of
// ridge a period or more across, which prints as a solid dark spot with a
// sharp edge. Skin has a valley, a lake or a dot there: wherever the mean
// over about a period stays well above a ridge wave's (near zero), the
// ridge is thinned in proportion, opening the pool's middle.
constexpr double kPoolMean = 0.15, kPoolOpening = 4.0;
void openPools(MasterPrint& m) {
  const int w = m.width, h = m.height, r = 4;
  std::vector<double> sum(static_cast<size_t>(w + 1) * (h + 1), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      sum[static_cast<size_t>(y + 1) * (w + 1) + x + 1] =
          m.ridges[static_cast<size_t>(y) * w + x] +
          sum[static_cast<size_t>(y) * (w + 1) + x + 1] +
          sum[static_cast<size_t>(y + 1) * (w + 1) + x] -
          sum[static_cast<size_t>(y) * (w + 1) + x];
  std::vector<float> out(m.ridges);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int x0 = std::max(0, x - r), x1 = std::min(w, x + r + 1);
      const int y0 = std::max(0, y - r), y1 = std::min(h, y + r + 1);
      const double mean = (sum[static_cast<size_t>(y1) * (w + 1) + x1] -
                           sum[static_cast<size_t>(y0) * (w + 1) + x1] -
                           sum[static_cast<size_t>(y1) * (w + 1) + x0] +
                           sum[static_cast<size_t>(y0) * (w + 1) + x0]) /
                          ((x1 - x0) * (y1 - y0));
      if (mean <= kPoolMean) continue;
      float& v = out[static_cast<size_t>(y) * w + x];
      v = static_cast<float>(
          std::max(-1.0, v - kPoolOpening * (mean - kPoolMean)));
    }
  m.ridges.swap(out);
}

// Adds `depth` (at most 1) along the segment a-b, `halfWidth` pixels either
// side, fading out at its ends.
void drawLine(MasterPrint& m, std::vector<float>& plane, double ax, double ay,
              double bx, double by, double halfWidth, double depth) {
  const double len2 = (bx - ax) * (bx - ax) + (by - ay) * (by - ay);
  const int x0 =
      std::max(0, static_cast<int>(std::min(ax, bx) - halfWidth - 1));
  const int x1 =
      std::min(m.width - 1, static_cast<int>(std::max(ax, bx) + halfWidth + 1));
  const int y0 =
      std::max(0, static_cast<int>(std::min(ay, by) - halfWidth - 1));
  const int y1 = std::min(m.height - 1,
                          static_cast<int>(std::max(ay, by) + halfWidth + 1));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double t =
          len2 > 0
              ? std::clamp(((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / len2,
                           0.0, 1.0)
              : 0.0;
      const double dx = x - (ax + t * (bx - ax)), dy = y - (ay + t * (by - ay));
      const double d = std::sqrt(dx * dx + dy * dy) / halfWidth;
      if (d >= 1) continue;
      const double ends = std::min(1.0, 4.0 * std::min(t, 1.0 - t) + 0.15);
      float& v = plane[static_cast<size_t>(y) * m.width + x];
      v = static_cast<float>(std::min(1.0, v + depth * ends * (1 - d * d)));
    }
}

// Flexion creases: nearly straight, within some 15 degrees of the
// horizontal, across the whole print, broken into dashes (the skin folds
// along a line but touches the glass again between its pits), 4-10 px
// wide, most of them across the lower pad (3-14 mm below the pad centre,
// the lower half of a window placed about it). Their edges are torn: each
// ridge ends at its own distance from the band's middle. Beside them, many
// thin secondary creases, short and in any direction, most nearly across.
void drawCreases(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamCreases));
  const SmoothNoise torn(rng.next(), m.width, m.height, 2.5);
  const SmoothNoise ragged(rng.next(), m.width, m.height, 9.0);
  const SmoothNoise dashes(rng.next(), 4.0 * m.width, 64, 24.0);
  const double bottom = m.centerY + m.halfHeightBottom;
  const int creases = static_cast<int>(rng.uniform(0, 4.5));
  constexpr int kSteps = 24;
  for (int c = 0; c < creases; ++c) {
    const bool low = rng.uniform() < 0.9;
    const double y =
        m.centerY +
        (low ? rng.uniform(3.0, 14.0) : rng.uniform(-4.0, 3.0)) * kPxPerMm;
    const double x = m.centerX + rng.normal(0, 0.15) * m.halfWidth;
    const double len = rng.uniform(1.6, 2.2) * m.halfWidth;
    const double ang = std::clamp(rng.normal(0, 0.12), -0.26, 0.26);
    const double bend = rng.normal(0, 0.03) * len;  // Sag at the middle.
    const double halfWidth = 0.5 * rng.uniform(4.0, low ? 10.0 : 7.0);
    const double depth = rng.uniform(0.8, 1.0);
    // Dashes: where the noise along the crease is above this, it is open.
    const double dashLevel = rng.uniform(-0.35, 0.05);
    const double dashRow = rng.uniform(0, 60);
    // Points along a quadratic curve; the band is the distance to it.
    double px[kSteps + 1], py[kSteps + 1];
    const double ux = std::cos(ang), uy = std::sin(ang);
    for (int k = 0; k <= kSteps; ++k) {
      const double t = static_cast<double>(k) / kSteps - 0.5;
      const double sag = bend * (1.0 - 4.0 * t * t);
      px[k] = x + t * len * ux - sag * uy;
      py[k] = y + t * len * uy + sag * ux;
      if (y > bottom) py[k] = std::min(py[k], bottom);
    }
    const double reach = halfWidth * 1.6 + 2;
    int x0 = m.width, x1 = 0, y0 = m.height, y1 = 0;
    for (int k = 0; k <= kSteps; ++k) {
      x0 = std::min(x0, static_cast<int>(px[k] - reach));
      x1 = std::max(x1, static_cast<int>(px[k] + reach));
      y0 = std::min(y0, static_cast<int>(py[k] - reach));
      y1 = std::max(y1, static_cast<int>(py[k] + reach));
    }
    x0 = std::max(0, x0), y0 = std::max(0, y0);
    x1 = std::min(m.width - 1, x1), y1 = std::min(m.height - 1, y1);
    for (int yy = y0; yy <= y1; ++yy)
      for (int xx = x0; xx <= x1; ++xx) {
        double best = 1e18, along = 0;
        for (int k = 0; k < kSteps; ++k) {
          const double ax = px[k], ay = py[k];
          const double bx = px[k + 1] - ax, by = py[k + 1] - ay;
          const double l2 = bx * bx + by * by;
          const double t =
              l2 > 0
                  ? std::clamp(((xx - ax) * bx + (yy - ay) * by) / l2, 0.0, 1.0)
                  : 0.0;
          const double ex = xx - ax - t * bx, ey = yy - ay - t * by;
          const double d2 = ex * ex + ey * ey;
          if (d2 < best) best = d2, along = (k + t) / kSteps;
        }
        // Open in dashes, narrower where a dash ends and towards the ends,
        // ragged and torn at the edges.
        const double open = smoothstep01(
            (dashes.at(along * len + 8, dashRow) - dashLevel) / 0.25);
        if (open <= 0) continue;
        const double ends = std::min(1.0, 6.0 * std::min(along, 1.0 - along));
        const double edge =
            halfWidth * (0.3 + 0.7 * ends) * (0.4 + 0.6 * open) *
            (1.0 + 0.25 * ragged.at(xx, yy) + 0.3 * torn.at(xx, yy));
        const double d = std::sqrt(best);
        if (d >= edge + 1.0) continue;
        const double v = depth * open * smoothstep01(edge + 0.5 - d);
        float& plane = m.creases[static_cast<size_t>(yy) * m.width + xx];
        plane = std::max(plane, static_cast<float>(v));
      }
  }
  // Secondary creases: 1-3 px wide, 1-4 mm long, 10-40 of them on the
  // pad, most within 35 degrees of the horizontal.
  const int fine = static_cast<int>(rng.uniform(10, 40));
  for (int c = 0; c < fine; ++c) {
    const double x = m.centerX + rng.uniform(-0.9, 0.9) * m.halfWidth;
    const double y = m.centerY + rng.uniform(-0.3, 1.0) * m.halfHeightBottom;
    const double ang =
        rng.uniform() < 0.75 ? rng.normal(0, 0.35) : rng.uniform(0, kPi);
    const double len = rng.uniform(1.0, 4.0) * kPxPerMm;
    const double halfWidth = rng.uniform(0.6, 1.5);
    const double dx = 0.5 * len * std::cos(ang), dy = 0.5 * len * std::sin(ang);
    drawLine(m, m.creases, x - dx, y - dy, x + dx, y + dy, halfWidth,
             rng.uniform(0.6, 0.95));
  }
}

// Incipient ridges: thin, faint, broken ridges along the middle of the
// valleys, in patches of the print, on about a third of the fingers.
void drawIncipient(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamIncipient));
  m.incipient.assign(static_cast<size_t>(m.width) * m.height, 0.0f);
  if (rng.uniform() > 0.35) return;
  const SmoothNoise where(rng.next(), m.width, m.height, 60.0);
  const SmoothNoise broken(rng.next(), m.width, m.height, 4.0);
  const double level = rng.uniform(0.2, 0.5);
  const double strength = rng.uniform(0.35, 0.55);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const size_t i = static_cast<size_t>(y) * m.width + x;
      const double in = smoothstep01((where.at(x, y) - level) / 0.15);
      if (in <= 0) continue;
      // The valley's middle: where the ridge profile is at its lowest.
      const double middle = smoothstep01((-0.8 - m.ridges[i]) / 0.15);
      const double bits = smoothstep01((broken.at(x, y) + 0.2) / 0.3);
      m.incipient[i] = static_cast<float>(strength * in * middle * bits);
    }
}

// Pores every half millimetre or so along the ridge crests; creases, most
// across the finger and deepest on its lower pad; now and then a scar.
void drawMarks(MasterPrint& m, uint64_t seed) {
  Rng rng(deriveSeed(seed, kStreamMarks));
  const size_t n = static_cast<size_t>(m.width) * m.height;
  m.pores.assign(n, 0.0f);
  m.creases.assign(n, 0.0f);
  m.scars.assign(n, 0.0f);

  const int cell = 7;
  for (int cy = 0; cy + cell <= m.height; cy += cell)
    for (int cx = 0; cx + cell <= m.width; cx += cell) {
      if (rng.uniform() > 0.85) continue;
      const int px = cx + static_cast<int>(rng.uniform(0, cell));
      const int py = cy + static_cast<int>(rng.uniform(0, cell));
      // Most on the crest, some on the ridge's flank, where they open
      // into the valley; sizes vary from a pinprick to a wide pit, and
      // some are long, not round.
      const float ridge = m.at(m.ridges, px, py);
      const bool open = rng.uniform() < 0.25;
      const double size = rng.uniform();
      if (open ? (ridge < -0.1f || ridge > 0.45f) : ridge < 0.35f) continue;
      const double r = (open ? 1.3 : 0.7) + (open ? 1.0 : 1.6) * size * size;
      const double stretch = rng.uniform(1.0, 1.6), turn = rng.uniform(0, kPi);
      const double cu = std::cos(turn), su = std::sin(turn);
      const double depth = rng.uniform(0.6, 1.0);
      const int reach = static_cast<int>(std::ceil(2.2 * r * stretch));
      for (int y = std::max(0, py - reach);
           y <= std::min(m.height - 1, py + reach); ++y)
        for (int x = std::max(0, px - reach);
             x <= std::min(m.width - 1, px + reach); ++x) {
          const double a = ((x - px) * cu + (y - py) * su) / stretch,
                       b = -(x - px) * su + (y - py) * cu;
          const double d2 = (a * a + b * b) / (r * r);
          float& v = m.pores[static_cast<size_t>(y) * m.width + x];
          v = std::max(v, static_cast<float>(depth * std::exp(-d2 * d2)));
        }
    }

  const double top = m.centerY - m.halfHeightTop;
  const double bottom = m.centerY + m.halfHeightBottom;
  drawCreases(m, seed);
  if (rng.uniform() < 0.08) {
    // A scar: a few joined strokes in any direction.
    double x = m.centerX + rng.normal(0, 0.4) * m.halfWidth;
    double y = m.centerY + rng.uniform(-0.5, 0.8) * (bottom - m.centerY);
    double ang = rng.uniform(0, kPi);
    const double halfWidth = rng.uniform(2.0, 5.0);
    for (int k = 0, strokes = 2 + static_cast<int>(rng.uniform(0, 3));
         k < strokes; ++k) {
      const double len = rng.uniform(1.5, 3.5) * kPxPerMm;
      const double nx = x + len * std::cos(ang), ny = y + len * std::sin(ang);
      drawLine(m, m.scars, x, y, nx, ny, halfWidth, 1.0);
      x = nx, y = ny, ang += rng.normal(0, 0.4);
    }
  }
  (void)top;
}

}  // namespace

double MasterPrint::outlineRadius(double x, double y) const {
  const double dx = std::fabs(x - centerX) / halfWidth;
  if (y < centerY) {
    const double dy = (centerY - y) / halfHeightTop;
    return std::sqrt(dx * dx + dy * dy);
  }
  const double dy = (y - centerY) / halfHeightBottom;
  return std::sqrt(std::sqrt(dx * dx * dx * dx + dy * dy * dy * dy));
}

std::unique_ptr<MasterPrint> makeMasterPrint(const FingerSpec& spec) {
  auto m = std::make_unique<MasterPrint>();
  m->spec = spec;
  m->fingerClass = resolvedClass(spec);

  Rng shape(deriveSeed(spec.seed, kStreamShape));
  // A fingertip pressed flat: 16.5-21 mm wide, a rounded tip above the pad
  // centre and a long pad below it, down to the first crease.
  const double widthMm = shape.uniform(16.5, 21.0);
  m->halfWidth = widthMm * kPxPerMm / 2;
  m->halfHeightTop = widthMm * shape.uniform(0.5, 0.62) * kPxPerMm;
  m->halfHeightBottom = shape.uniform(16.0, 19.0) * kPxPerMm;
  const int margin = 8;
  m->width = static_cast<int>(std::ceil(2 * m->halfWidth)) + 2 * margin;
  m->height =
      static_cast<int>(std::ceil(m->halfHeightTop + m->halfHeightBottom)) +
      2 * margin;
  m->centerX = m->width / 2.0;
  m->centerY = margin + m->halfHeightTop;

  m->mask.assign(static_cast<size_t>(m->width) * m->height, 0.0f);
  const double edgePx = 3.0, scale = std::min(m->halfWidth, m->halfHeightTop);
  for (int y = 0; y < m->height; ++y)
    for (int x = 0; x < m->width; ++x) {
      const double inside = (1.0 - m->outlineRadius(x, y)) * scale / edgePx;
      m->mask[static_cast<size_t>(y) * m->width + x] =
          static_cast<float>(std::clamp(inside, 0.0, 1.0));
    }

  Rng singular(deriveSeed(spec.seed, kStreamSingular));
  placeSingularPoints(*m, singular);
  drawOrientation(*m, spec.seed);
  drawPeriod(*m, spec.seed);
  growRidges(*m, spec.seed);
  roundRidges(*m);
  openPools(*m);
  wobbleRidges(*m, spec.seed);
  breakRidges(*m, spec.seed);
  drawMarks(*m, spec.seed);
  drawIncipient(*m, spec.seed);
  return m;
}

}  // namespace synth
