// SPDX-License-Identifier: Apache-2.0
// PrintMeasures: block statistics on the grey image, a gradient structure
// tensor per block for orientation (both from measures/ImageFigures), ridge
// period from the autocorrelation of a block's profile across its ridges, and
// minutiae from a thinned binary image (crossing number).
#include "synth/PrintMeasures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "measures/ImageFigures.h"

namespace synth {
namespace {

// Used to turn angles from radians to degrees and to fold orientation differences at half a turn.
constexpr double kPi = 3.14159265358979323846;
// The foreground grid is indexed with this size, so it must stay equal to the block size the
// foreground flags are computed for.
constexpr int kSmall = 8;   // Foreground block.
// Must stay twice kSmall: measurePrint decides whether a block is foreground by testing just its
// four 8 px quarters.
constexpr int kBlock = 16;  // Orientation, contrast and period block.

// A view on the caller's pixels, not a copy. Rows are packed without padding, so the row stride is
// w.
struct Image {
  int w, h;
  const unsigned char* px;
  // There is no bounds check here; the callers test or clamp their coordinates first.
  int at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

using measures::percentile;

// An empty list gives 0, so a measure for which no block qualified reads 0 instead of dividing by
// zero.
double meanOf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

// The sample deviation, with n - 1 in the divisor. Fewer than two values have no spread, and the
// early return also keeps that divisor above zero.
double sdOf(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  const double m = meanOf(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / (v.size() - 1));
}

// The second moments of a region of pixels, summed as its pixels are
// visited, and the uniform bar (a rectangle of even grey) with the same
// moments: its length along the long axis, its width across it, and that
// axis' turn from the horizontal. The sums are of whole numbers, so they
// are exact, whatever the order of the visit.
struct RegionMoments {
  double area = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;

  // Must be called once per pixel of the region. The flood fills ensure this by marking a pixel
  // before they push it. The casts to double come before the products, so large coordinates cannot
  // overflow an int.
  void add(int x, int y) {
    sx += x, sy += y, sxx += double(x) * x, syy += double(y) * y;
    sxy += double(x) * y, area += 1;
  }

  struct Bar {
    double length, width;
    double turn;  // degrees, 0..90
  };
  // For a region of at least one pixel.
  Bar bar() const {
    // The covariance of the pixel positions. Half the trace plus or minus root gives its two
    // eigenvalues, the variances along the long axis and across it.
    const double mx = sx / area, my = sy / area;
    const double vxx = sxx / area - mx * mx, vyy = syy / area - my * my;
    const double vxy = sxy / area - mx * my;
    const double root = std::sqrt(0.25 * (vxx - vyy) * (vxx - vyy) + vxy * vxy);
    // A uniform bar of length L has variance L * L / 12, hence the factor 12. A row of 10 pixels
    // has variance 8.25 and gives a length of 9.95 and a width of 0. The max with 0 catches a tiny
    // negative variance from rounding. Taking the absolute angle makes a lean to the left and an
    // equal lean to the right give the same turn.
    return {std::sqrt(12.0 * (0.5 * (vxx + vyy) + root)),
            std::sqrt(12.0 * std::max(0.0, 0.5 * (vxx + vyy) - root)),
            std::fabs(0.5 * std::atan2(2 * vxy, vxx - vyy)) * 180.0 / kPi};
  }
};

// The foreground flag of each 8 px block.
std::vector<uint8_t> foregroundBlocks(const Image& im, int, int) {
  // The two unnamed parameters are not used: the grid follows from the image size alone. Callers
  // read the result row by row with w / 8 flags in a row.
  return measures::foregroundBlocks(im.px, im.w, im.h);
}

// Pixel distance to the nearest background pixel (two-pass chamfer); the
// area outside the image counts as neither, so the image edge is no outline.
std::vector<float> outlineDistance(const std::vector<uint8_t>& mask, int w,
                                   int h) {
  // In an image without any background the value far is never lowered, so every pixel counts as
  // deep inside the print.
  const float far = 1e9f, d1 = 1.0f, d2 = 1.41421356f;
  std::vector<float> d(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) d[i] = mask[i] ? far : 0.0f;
  // Lowers one pixel's distance by way of one neighbour. A neighbour outside the image is skipped,
  // since reading it would leave the buffer.
  auto relax = [&](int x, int y, int dx, int dy, float step) {
    const int nx = x + dx, ny = y + dy;
    if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
    float& here = d[static_cast<size_t>(y) * w + x];
    here = std::min(here, d[static_cast<size_t>(ny) * w + nx] + step);
  };
  // The first pass carries distances right and down, using just neighbours already visited in this
  // scan order. Diagonal steps cost the root of 2, so a pixel 3 across and 1 down from the
  // background gets 3.41, slightly above the true 3.16.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      relax(x, y, -1, 0, d1), relax(x, y, 0, -1, d1);
      relax(x, y, -1, -1, d2), relax(x, y, 1, -1, d2);
    }
  // The reverse scan carries distances left and up. Without it a pixel directly left of the
  // background would miss its distance of 1.
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      relax(x, y, 1, 0, d1), relax(x, y, 0, 1, d1);
      relax(x, y, 1, 1, d2), relax(x, y, -1, 1, d2);
    }
  return d;
}

// One Zhang-Suen thinning of a 0/1 image, in place.
void thin(std::vector<uint8_t>& b, int w, int h) {
  // Pixels to delete are collected first and cleared after the scan, so all decisions of one step
  // see the same image. Clearing at once would let a deletion affect the next pixel and eat a
  // ridge away from one side.
  std::vector<size_t> clear;
  // Repeats until neither step deletes a pixel. It must end, as each further round has removed at
  // least one.
  for (bool changed = true; changed;) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      clear.clear();
      // The outermost rows and columns are left as they are, because a pixel there lacks some of
      // its eight neighbours.
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const size_t i = static_cast<size_t>(y) * w + x;
          if (!b[i]) continue;
          // The neighbours run clockwise from the one above, so p[0], p[2], p[4] and p[6] are up,
          // right, down and left. The transition count below depends on this circular order.
          const int p[8] = {b[i - w], b[i - w + 1], b[i + 1], b[i + w + 1],
                            b[i + w], b[i + w - 1], b[i - 1], b[i - w - 1]};
          int n = 0, t = 0;
          for (int k = 0; k < 8; ++k) {
            n += p[k];
            // Counts the changes from clear to set around the ring. Exactly one means the set
            // neighbours form a single run, so removing the pixel cannot cut the ridge in two.
            t += !p[k] && p[(k + 1) % 8];
          }
          // Fewer than two set neighbours is a line end or a lone pixel, which must survive; more
          // than six is the inside of a thick ridge, not its border.
          if (n < 2 || n > 6 || t != 1) continue;
          // The first step peels the right and lower borders and upper left corners, the second
          // the opposite ones. Taking both sides in one step could delete a ridge two pixels wide
          // completely.
          if (step == 0 ? ((p[0] && p[2] && p[4]) || (p[2] && p[4] && p[6]))
                        : ((p[0] && p[2] && p[6]) || (p[0] && p[4] && p[6])))
            continue;
          clear.push_back(i);
        }
      for (size_t i : clear) b[i] = 0;
      changed = changed || !clear.empty();
    }
  }
}

struct Point {
  int x, y;
};

std::vector<Point> findMinutiae(const Image& im,
                                const std::vector<uint8_t>& pixelMask) {
  const int w = im.w, h = im.h;
  // Integral images for a 17x17 local mean and spread.
  std::vector<double> s((static_cast<size_t>(w) + 1) * (h + 1), 0.0),
      s2(s.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = im.at(x, y);
      // Both tables have an extra first row and column of zeros and so a stride of w + 1. That
      // makes i - w - 1 the entry above and i - w - 2 the one above and to the left, valid for x =
      // 0 and y = 0 too.
      const size_t i = static_cast<size_t>(y + 1) * (w + 1) + x + 1;
      s[i] = v + s[i - 1] + s[i - w - 1] - s[i - w - 2];
      s2[i] = v * v + s2[i - 1] + s2[i - w - 1] - s2[i - w - 2];
    }
  std::vector<uint8_t> ridge(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Half-open limits: x1 and y1 lie one past the window. Near the image edge the window
      // shrinks, to 9 columns at x = 0, and n below counts just the pixels it really covers.
      const int x0 = std::max(0, x - 8), x1 = std::min(w, x + 9);
      const int y0 = std::max(0, y - 8), y1 = std::min(h, y + 9);
      auto box = [&](const std::vector<double>& t) {
        return t[static_cast<size_t>(y1) * (w + 1) + x1] -
               t[static_cast<size_t>(y0) * (w + 1) + x1] -
               t[static_cast<size_t>(y1) * (w + 1) + x0] +
               t[static_cast<size_t>(y0) * (w + 1) + x0];
      };
      const double n = static_cast<double>(x1 - x0) * (y1 - y0);
      const double mean = box(s) / n;
      // On even grey, rounding can make the variance slightly negative, which the square root must
      // not see.
      const double sd = std::sqrt(std::max(0.0, box(s2) / n - mean * mean));
      // A 3x3 average against pixel noise.
      double v = 0;
      int k = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          v += im.at(xx, yy), ++k;
        }
      v /= k;
      // A ridge is darker than its surroundings. Where the local spread is under 6 grey levels
      // nothing is marked, as noise alone would decide there.
      ridge[static_cast<size_t>(y) * w + x] = sd >= 6.0 && v < mean;
    }
  // Must come before the crossing numbers are taken, which have meaning just on lines one pixel
  // wide.
  thin(ridge, w, h);
  std::vector<Point> found;
  const int edge = 8;  // The window's own edge cuts ridges; skip it.
  for (int y = edge; y < h - edge; ++y)
    for (int x = edge; x < w - edge; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      // The mask is applied after the thinning, not before. Otherwise its outline would cut ridges
      // and each cut would look like a ridge ending.
      if (!ridge[i] || !pixelMask[i]) continue;
      const int p[8] = {ridge[i - w],     ridge[i - w + 1], ridge[i + 1],
                        ridge[i + w + 1], ridge[i + w],     ridge[i + w - 1],
                        ridge[i - 1],     ridge[i - w - 1]};
      // Each branch leaving the pixel causes two changes of value around the ring, so half the
      // changes is the number of branches: 1 at a ridge end, 2 along a ridge, 3 at a fork.
      int cn = 0;
      for (int k = 0; k < 8; ++k) cn += p[k] != p[(k + 1) % 8];
      cn /= 2;
      if (cn == 1 || cn == 3) found.push_back({x, y});
    }
  // Pairs closer than 6 px are spurs, bridges or broken ridges of the
  // thinning, not minutiae: drop both.
  std::vector<uint8_t> drop(found.size(), 0);
  for (size_t a = 0; a < found.size(); ++a)
    for (size_t b = a + 1; b < found.size(); ++b) {
      const int dx = found[a].x - found[b].x, dy = found[a].y - found[b].y;
      // Points are flagged here and removed later, so in a chain of three close points the middle
      // one still knocks out both others. The test is strict: offsets of (5, 3) give 34 and are
      // dropped, (6, 0) gives 36 and is kept.
      if (dx * dx + dy * dy < 36) drop[a] = drop[b] = 1;
    }
  std::vector<Point> kept;
  for (size_t a = 0; a < found.size(); ++a)
    if (!drop[a]) kept.push_back(found[a]);
  return kept;
}

// Ridge period of the block at (cx, cy) with ridge normal (nx, ny): the
// first clear peak of the autocorrelation of the profile across the ridges.
// 0 when there is none.
double blockPeriod(const Image& im, int cx, int cy, double nx, double ny) {
  // Bins one pixel wide run from -16 to 16 across the ridges, which makes 33.
  constexpr int kHalf = 16, kBins = 2 * kHalf + 1;
  double sum[kBins] = {}, count[kBins] = {};
  for (int y = cy - kHalf; y <= cy + kHalf; ++y)
    for (int x = cx - kHalf; x <= cx + kHalf; ++x) {
      if (x < 0 || y < 0 || x >= im.w || y >= im.h) continue;
      // Rotates the offset from the centre into distances across and along the ridges. Both are in
      // pixels only if (nx, ny) has unit length.
      const double across = (x - cx) * nx + (y - cy) * ny;
      const double along = -(x - cx) * ny + (y - cy) * nx;
      // Keeps a strip reaching 8 px to either side along the ridges. A longer one would blur the
      // profile where ridges bend.
      if (std::fabs(along) > 8) continue;
      const int bin = static_cast<int>(std::lround(across)) + kHalf;
      // For a slanted normal the corners of the square project beyond 16 px, and those pixels have
      // no bin.
      if (bin < 0 || bin >= kBins) continue;
      sum[bin] += im.at(x, y), count[bin] += 1;
    }
  double profile[kBins];
  double mean = 0;
  int n = 0;
  for (int i = 0; i < kBins; ++i)
    if (count[i] > 0) profile[i] = sum[i] / count[i], mean += profile[i], ++n;
  // A gap in the profile ends the search, and no unset entry of profile is read. This also drops
  // blocks at the image edge: in the first column cx is 8, so with a horizontal normal the bins
  // beyond 8 px to the left stay empty.
  if (n < kBins) return 0;
  mean /= n;
  for (double& p : profile) p -= mean;
  double ac[kBins] = {};
  for (int lag = 0; lag < kBins; ++lag)
    for (int i = 0; i + lag < kBins; ++i)
      ac[lag] += profile[i] * profile[i + lag];
  // A larger lag sums fewer products, which would pull later peaks down. Lag 11 has 22 of 33
  // products and is scaled by 1.5.
  for (int lag = 1; lag < kBins; ++lag) ac[lag] *= kBins / double(kBins - lag);
  // A profile with no variation has no period, and the peak test below needs a positive reference.
  if (ac[0] <= 0) return 0;
  // Going up from the shortest lag finds the period itself before its multiples. Peaks below a
  // fifth of the zero-lag value are taken as noise, and periods outside about 4 to 20 px are not
  // reported.
  for (int lag = 4; lag <= 20 && lag + 1 < kBins; ++lag) {
    if (ac[lag] >= ac[lag - 1] && ac[lag] >= ac[lag + 1] &&
        ac[lag] > 0.2 * ac[0]) {
      const double a = ac[lag - 1], b = ac[lag], c = ac[lag + 1];
      // Places the peak between whole lags with a parabola through the three values. With 8, 10
      // and 9 the denominator is -3 and the shift 0.17, towards the higher neighbour. Three equal
      // values give 0 and keep the whole lag.
      const double den = a - 2 * b + c;
      return lag + (den < 0 ? 0.5 * (a - c) / den : 0.0);
    }
  }
  return 0;
}

}  // namespace

PrintMeasures measurePrint(const unsigned char* pixels, int width, int height) {
  PrintMeasures r;
  // Below 32 px on a side the result keeps its default values.
  if (!pixels || width < 2 * kBlock || height < 2 * kBlock) return r;
  const Image im{width, height, pixels};
  const int bw = width / kSmall, bh = height / kSmall;
  const std::vector<uint8_t> fg = foregroundBlocks(im, bw, bh);
  // Pixels beyond the last whole block take the flag of that block. At width 100 there are 12
  // blocks, and x = 97 would give index 12, so it is held at 11.
  auto fgAt = [&](int x, int y) {
    const int bx = std::min(bw - 1, x / kSmall),
              by = std::min(bh - 1, y / kSmall);
    return fg[static_cast<size_t>(by) * bw + bx] != 0;
  };

  size_t fgBlocks = 0, edgeBlocks = 0, edgeFg = 0;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      const bool on = fg[static_cast<size_t>(by) * bw + bx];
      fgBlocks += on;
      if (bx == 0 || by == 0 || bx == bw - 1 || by == bh - 1)
        ++edgeBlocks, edgeFg += on;
    }
  // Also protects the divisions further down: one foreground block is enough to make greys
  // non-empty.
  if (!fgBlocks) return r;
  r.foreground = static_cast<double>(fgBlocks) / (static_cast<size_t>(bw) * bh);
  r.borderContact = static_cast<double>(edgeFg) / edgeBlocks;

  std::vector<uint8_t> pixelMask(static_cast<size_t>(width) * height);
  std::vector<int> greys;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool on = fgAt(x, y);
      pixelMask[static_cast<size_t>(y) * width + x] = on;
      if (on) greys.push_back(im.at(x, y));
    }
  {
    std::vector<int> g = greys;
    const double p10 = percentile(g, 0.10), p90 = percentile(g, 0.90);
    // The middle half of the range between the percentiles. With p10 = 40 and p90 = 200, greys
    // strictly between 80 and 160 count as mid tones. When both percentiles are equal, none do.
    const double lo = p10 + (p90 - p10) / 4, hi = p90 - (p90 - p10) / 4;
    size_t mid = 0;
    for (int v : greys) mid += v > lo && v < hi;
    r.midTones = static_cast<double>(mid) / greys.size();
  }

  // 16 px blocks whose four 8 px blocks are all foreground.
  std::vector<double> coherences, spreads, periods;
  const int gridW = width / kBlock, gridH = height / kBlock;
  // The value -10 marks a block without orientation. Real normals lie within a quarter turn of 0,
  // about 1.57 radians, so the tests against -5 cannot confuse the two.
  std::vector<double> normals(static_cast<size_t>(gridW) * gridH, -10.0);
  for (int y0 = 0; y0 + kBlock <= height; y0 += kBlock)
    for (int x0 = 0; x0 + kBlock <= width; x0 += kBlock) {
      if (!fgAt(x0, y0) || !fgAt(x0 + kSmall, y0) || !fgAt(x0, y0 + kSmall) ||
          !fgAt(x0 + kSmall, y0 + kSmall))
        continue;
      const measures::Tensor g =
          measures::blockTensor(pixels, width, height, x0, y0, kBlock);
      const double gxx = g.gxx, gyy = g.gyy, gxy = g.gxy;
      std::vector<int> block;
      for (int y = y0; y < y0 + kBlock; ++y)
        for (int x = x0; x < x0 + kBlock; ++x) block.push_back(im.at(x, y));
      // A block without any gradient has no direction, so it is left out of coherence, contrast
      // and flow alike.
      if (gxx + gyy <= 0) continue;
      coherences.push_back(g.coherence());
      spreads.push_back(percentile(block, 0.9) - percentile(block, 0.1));
      // The mean gradient direction is the ridges' normal.
      const double normal = 0.5 * std::atan2(2 * gxy, gxx - gyy);
      normals[static_cast<size_t>(y0 / kBlock) * gridW + x0 / kBlock] = normal;
      // The cosine and sine of the normal give blockPeriod the unit vector it needs. Its window is
      // 33 px wide and so reaches into the neighbouring blocks.
      const double p = blockPeriod(im, x0 + kBlock / 2, y0 + kBlock / 2,
                                   std::cos(normal), std::sin(normal));
      // A block without a clear peak is skipped, since averaging in its 0 would shorten the mean
      // period.
      if (p > 0) periods.push_back(p);
    }
  r.coherence = meanOf(coherences);
  {
    std::vector<double> turns;
    for (int by = 0; by < gridH; ++by)
      for (int bx = 0; bx < gridW; ++bx) {
        const double a = normals[static_cast<size_t>(by) * gridW + bx];
        if (a < -5) continue;
        // Looking just right and down takes each pair of neighbouring blocks once.
        for (const auto& [dx, dy] : {std::pair{1, 0}, {0, 1}}) {
          if (bx + dx >= gridW || by + dy >= gridH) continue;
          const double b =
              normals[static_cast<size_t>(by + dy) * gridW + bx + dx];
          if (b < -5) continue;
          double d = std::fabs(a - b);  // Orientations: modulo half a turn.
          // Normals of 85 and -85 degrees differ by 170 on paper, but the ridges turn by just 10.
          if (d > kPi / 2) d = kPi - d;
          turns.push_back(d * 180 / kPi);
        }
      }
    r.flowTurn = meanOf(turns);
  }
  const double meanSpread = meanOf(spreads);
  // Dividing by the mean makes the figure independent of the overall contrast of the image.
  r.contrastSpread = meanSpread > 0 ? sdOf(spreads) / meanSpread : 0;
  r.period = meanOf(periods);
  r.periodSpread = sdOf(periods);

  const std::vector<Point> minutiae = findMinutiae(im, pixelMask);
  const std::vector<float> distance = outlineDistance(pixelMask, width, height);
  // Every minutia lies on the mask, as findMinutiae tests it, so each has a true distance to the
  // outline. Those at most 12 px away count as being on it.
  size_t onOutline = 0;
  for (const Point& p : minutiae)
    onOutline += distance[static_cast<size_t>(p.y) * width + p.x] <= 12.0f;
  r.minutiae = static_cast<int>(minutiae.size());
  r.minutiaeOnOutline =
      minutiae.empty() ? 0 : static_cast<double>(onOutline) / minutiae.size();
  return r;
}

double shareNearOutline(const unsigned char* pixels, int width, int height,
                        const std::vector<std::pair<int, int>>& points) {
  if (!pixels || width < 2 * kBlock || height < 2 * kBlock) return 0;
  const Image im{width, height, pixels};
  const int bw = width / kSmall, bh = height / kSmall;
  const std::vector<uint8_t> fg = foregroundBlocks(im, bw, bh);
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
  // Spreads the block flags over the pixels just as measurePrint does, so the two outline shares
  // can be compared.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      mask[static_cast<size_t>(y) * width + x] =
          fg[static_cast<size_t>(std::min(bh - 1, y / kSmall)) * bw +
             std::min(bw - 1, x / kSmall)];
  const std::vector<float> distance = outlineDistance(mask, width, height);
  size_t counted = 0, near = 0;
  for (const auto& [x, y] : points) {
    // Points outside the image or on the background are left out of both counts, so they do not
    // dilute the share.
    if (x < 0 || y < 0 || x >= width || y >= height) continue;
    const size_t i = static_cast<size_t>(y) * width + x;
    if (!mask[i]) continue;
    ++counted;
    near += distance[i] <= 12.0f;
  }
  return counted ? static_cast<double>(near) / counted : 0;
}

SkinMeasures measureSkin(const unsigned char* pixels, int width, int height) {
  SkinMeasures r;
  // At least 64 px on a side gives 8 small blocks in each direction, which keeps the fixed corner
  // indices and the pixel margins below within range.
  if (!pixels || width < 4 * kBlock || height < 4 * kBlock) return r;
  const Image im{width, height, pixels};
  const int bw = width / kSmall, bh = height / kSmall;
  const std::vector<uint8_t> fg = foregroundBlocks(im, bw, bh);
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<uint8_t> mask(n);
  std::vector<int> greys;
  // Start values that any foreground pixel replaces. They become the first and last foreground
  // rows, between which the low lines for the creases are set.
  int top = height, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool on =
          fg[static_cast<size_t>(std::min(bh - 1, y / kSmall)) * bw +
             std::min(bw - 1, x / kSmall)];
      mask[static_cast<size_t>(y) * width + x] = on;
      if (on) {
        greys.push_back(im.at(x, y));
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  // One foreground block alone covers 64 pixels, so this returns just when there is no foreground.
  if (greys.size() < 64) return r;
  const double p10 = percentile(greys, 0.10), p90 = percentile(greys, 0.90);
  // The unit for the contrast thresholds and the grain figures below. The floor of 1 keeps the
  // divisions valid on an image of even grey.
  const double spread = std::max(1.0, p90 - p10);
  // Checks two by two small blocks, 16 px square, in the upper left and upper right corners.
  // Indices from bw on belong to the second row.
  r.topCornersBare = !fg[0] && !fg[1] && !fg[bw] && !fg[bw + 1] &&
                     !fg[bw - 1] && !fg[bw - 2] && !fg[2 * bw - 1] &&
                     !fg[2 * bw - 2];
  const std::vector<float> distance = outlineDistance(mask, width, height);
  // Keeps the outline itself, a strong edge, out of the grain, edge, blob and band figures.
  auto inner = [&](int x, int y) {
    return distance[static_cast<size_t>(y) * width + x] > 12.0f;
  };

  // Ridge direction of every 16 px block, and the blocks' periods.
  const int cw = width / kBlock, ch = height / kBlock;
  std::vector<float> dirX(static_cast<size_t>(cw) * ch, 0.0f),
      dirY(dirX.size(), 0.0f);
  std::vector<double> periods;
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      double gxx = 0, gyy = 0, gxy = 0;
      bool all = true;
      for (int y = cy * kBlock; y < (cy + 1) * kBlock; ++y)
        for (int x = cx * kBlock; x < (cx + 1) * kBlock; ++x) {
          all = all && mask[static_cast<size_t>(y) * width + x];
          if (x < 1 || y < 1 || x >= width - 1 || y >= height - 1) continue;
          const double gx = im.at(x + 1, y) - im.at(x - 1, y);
          const double gy = im.at(x, y + 1) - im.at(x, y - 1);
          gxx += gx * gx, gyy += gy * gy, gxy += gx * gy;
        }
      // The angle is doubled inside atan2 and halved here, so gradients on the two sides of a
      // ridge, which point opposite ways, add up instead of cancelling.
      const double normal = 0.5 * std::atan2(2 * gxy, gxx - gyy);
      const size_t b = static_cast<size_t>(cy) * cw + cx;
      // The normal turned by a quarter, so it points along the ridges. It is stored for partly
      // covered blocks too, because the smoothing below looks up the block of any inner pixel.
      dirX[b] = static_cast<float>(-std::sin(normal));
      dirY[b] = static_cast<float>(std::cos(normal));
      if (!all || gxx + gyy <= 0) continue;
      const double p =
          blockPeriod(im, cx * kBlock + kBlock / 2, cy * kBlock + kBlock / 2,
                      std::cos(normal), std::sin(normal));
      if (p > 0) periods.push_back(p);
    }
  // With fewer than four periods quartiles mean little and the default stays. With eight, the
  // range is the seventh sorted value minus the third.
  if (periods.size() >= 4) {
    std::sort(periods.begin(), periods.end());
    r.periodIqr = periods[periods.size() * 3 / 4] - periods[periods.size() / 4];
  }

  // Grain: the residual after smoothing along the ridges.
  auto bilinear = [&](double x, double y) {
    // Stopping just short of the last pixel keeps ix + 1 and iy + 1 inside. At width 64 the limit
    // is 62.999, so ix is at most 62.
    x = std::clamp(x, 0.0, width - 1.001),
    y = std::clamp(y, 0.0, height - 1.001);
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const double fx = x - ix, fy = y - iy;
    return (1 - fy) * ((1 - fx) * im.at(ix, iy) + fx * im.at(ix + 1, iy)) +
           fy * ((1 - fx) * im.at(ix, iy + 1) + fx * im.at(ix + 1, iy + 1));
  };
  const double taps[4] = {1.0, 0.8007, 0.4111, 0.1353};  // exp(-d^2 / 4.5)
  std::vector<float> residual(n, 0.0f);
  std::vector<uint8_t> has(n, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      if (!mask[i] || !inner(x, y)) continue;
      const size_t b = static_cast<size_t>(std::min(ch - 1, y / kBlock)) * cw +
                       std::min(cw - 1, x / kBlock);
      // Averages seven samples along the ridge, three to either side. Grey hardly changes in that
      // direction, so the ridge pattern survives in the average and the difference from it is
      // mostly grain.
      double sum = taps[0] * im.at(x, y), weight = taps[0];
      for (int d = 1; d <= 3; ++d) {
        sum += taps[d] * (bilinear(x + d * dirX[b], y + d * dirY[b]) +
                          bilinear(x - d * dirX[b], y - d * dirY[b]));
        weight += 2 * taps[d];
      }
      residual[i] = static_cast<float>(im.at(x, y) - sum / weight);
      has[i] = 1;
    }
  double s = 0, s2 = 0, cross = 0;
  size_t count = 0, pairs = 0;
  // Stops one short of the right and lower edges, so that i + 1 and i + width exist in the pair
  // loop, which visits the same pixels.
  for (int y = 0; y + 1 < height; ++y)
    for (int x = 0; x + 1 < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      if (!has[i]) continue;
      s += residual[i], s2 += residual[i] * residual[i], ++count;
    }
  if (count > 64) {
    const double mean = s / count;
    const double var = s2 / count - mean * mean;
    for (int y = 0; y + 1 < height; ++y)
      for (int x = 0; x + 1 < width; ++x) {
        const size_t i = static_cast<size_t>(y) * width + x;
        if (!has[i]) continue;
        // The right and lower neighbours only, so each pair is taken once.
        for (const size_t j : {i + 1, i + static_cast<size_t>(width)})
          if (has[j]) {
            cross += (residual[i] - mean) * (residual[j] - mean);
            ++pairs;
          }
      }
    // Covariance of neighbours over the variance: near 0 when neighbouring residuals are
    // unrelated, near 1 when they rise and fall together, as in coarse grain.
    if (var > 0 && pairs > 0) r.grainCorrelation = cross / pairs / var;
    r.grainStrength = std::sqrt(std::max(0.0, var)) / spread;
  }

  // The local mean over about one ridge period (9 x 9 box).
  std::vector<double> sum((static_cast<size_t>(width) + 1) * (height + 1), 0);
  // This table is read again for the 5 px mean of the dark blobs, so it must stay unchanged until
  // then.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y + 1) * (width + 1) + x + 1;
      sum[i] =
          im.at(x, y) + sum[i - 1] + sum[i - width - 1] - sum[i - width - 2];
    }
  std::vector<float> local(n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(0, x - 4), x1 = std::min(width, x + 5);
      const int y0 = std::max(0, y - 4), y1 = std::min(height, y + 5);
      const double box = sum[static_cast<size_t>(y1) * (width + 1) + x1] -
                         sum[static_cast<size_t>(y0) * (width + 1) + x1] -
                         sum[static_cast<size_t>(y1) * (width + 1) + x0] +
                         sum[static_cast<size_t>(y0) * (width + 1) + x0];
      local[static_cast<size_t>(y) * width + x] =
          static_cast<float>(box / ((x1 - x0) * (y1 - y0)));
    }

  size_t innerCount = 0, sharp = 0;
  // The margin keeps the samples 3 px to each side, and 3 rows up and down, within the image.
  for (int y = 6; y < height - 6; ++y)
    for (int x = 6; x < width - 6; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      if (!mask[i] || !inner(x, y)) continue;
      ++innerCount;
      const double dx = std::fabs(local[i + 3] - local[i - 3]);
      const double dy = std::fabs(local[i + 3 * static_cast<size_t>(width)] -
                                  local[i - 3 * static_cast<size_t>(width)]);
      // The local mean must change by over 0.35 of the spread across 6 px. With a spread of 100
      // that is more than 35 grey levels.
      sharp += std::max(dx, dy) > 0.35 * spread;
    }
  r.sharpEdges = innerCount ? static_cast<double>(sharp) / innerCount : 0;

  // Speckle: the image minus its Gaussian blur (sigma 1 px, 7 taps).
  {
    const float g[4] = {0.39894f, 0.24197f, 0.05399f, 0.00443f};
    std::vector<float> rows(n), blur(n);
    // The blur is separable: a pass along the rows, then one down the columns of its result, gives
    // the full 7 x 7 kernel. Beyond the image the edge pixel is repeated.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        float a = 0;
        for (int d = -3; d <= 3; ++d)
          a += g[std::abs(d)] * im.at(std::clamp(x + d, 0, width - 1), y);
        rows[static_cast<size_t>(y) * width + x] = a;
      }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        float a = 0;
        for (int d = -3; d <= 3; ++d)
          a += g[std::abs(d)] *
               rows[static_cast<size_t>(std::clamp(y + d, 0, height - 1)) *
                        width +
                    x];
        blur[static_cast<size_t>(y) * width + x] = a;
      }
    double bs = 0, bs2 = 0;
    size_t bc = 0;
    // Skips the outer 3 px, where the blur is built partly from repeated edge pixels.
    for (int y = 3; y < height - 3; ++y)
      for (int x = 3; x < width - 3; ++x) {
        const size_t i = static_cast<size_t>(y) * width + x;
        if (!mask[i]) continue;
        const double d = im.at(x, y) - blur[i];
        bs += d, bs2 += d * d, ++bc;
      }
    if (bc > 64) {
      const double mean = bs / bc;
      r.blurGrain = std::sqrt(std::max(0.0, bs2 / bc - mean * mean)) / spread;
    }
  }

  // Dark blobs: the 5 px local mean, its near-black areas, and the ring of
  // skin about each.
  {
    std::vector<float> local5(n);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int x0 = std::max(0, x - 2), x1 = std::min(width, x + 3);
        const int y0 = std::max(0, y - 2), y1 = std::min(height, y + 3);
        const double box = sum[static_cast<size_t>(y1) * (width + 1) + x1] -
                           sum[static_cast<size_t>(y0) * (width + 1) + x1] -
                           sum[static_cast<size_t>(y1) * (width + 1) + x0] +
                           sum[static_cast<size_t>(y0) * (width + 1) + x0];
        local5[static_cast<size_t>(y) * width + x] =
            static_cast<float>(box / ((x1 - x0) * (y1 - y0)));
      }
    std::vector<int> label(n, 0);
    // With p10 = 40 and a spread of 100, pixels under 50 can belong to a blob and those over 85
    // count as lit skin.
    const double black = p10 + 0.1 * spread, skin = p10 + 0.45 * spread;
    std::vector<size_t> stack, members;
    int next = 0;
    for (size_t start = 0; start < n; ++start) {
      const int sx = static_cast<int>(start % width),
                sy = static_cast<int>(start / width);
      // Just the starting pixel must be away from the outline; the fill itself may grow up to the
      // edge of the mask. Rejected areas keep their label, so they are not filled again.
      if (label[start] || !mask[start] || !inner(sx, sy) ||
          local5[start] >= black)
        continue;
      label[start] = ++next;
      stack.assign(1, start);
      members.clear();
      RegionMoments moments;
      int bx0 = sx, bx1 = sx, by0 = sy, by1 = sy;
      while (!stack.empty()) {
        const size_t i = stack.back();
        stack.pop_back();
        members.push_back(i);
        const int x = static_cast<int>(i % width),
                  y = static_cast<int>(i / width);
        moments.add(x, y);
        bx0 = std::min(bx0, x), bx1 = std::max(bx1, x);
        by0 = std::min(by0, y), by1 = std::max(by1, y);
        for (const auto& [dx, dy] :
             {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const size_t j = static_cast<size_t>(ny) * width + nx;
          // Labelled when pushed, not when popped, so no pixel enters the stack or the moments
          // twice.
          if (!label[j] && mask[j] && local5[j] < black)
            label[j] = next, stack.push_back(j);
        }
      }
      // Wholly inside the window with its ring, and at most some 35 px
      // across.
      if (members.size() < 80 || members.size() > 1000 || bx0 < 7 || by0 < 7 ||
          bx1 >= width - 7 || by1 >= height - 7)
        continue;
      // Round, not a stretch of a dark ridge: at least 10 px across its
      // narrow axis (a uniform bar's width from its second moments), and
      // at most three times as long.
      const RegionMoments::Bar bar = moments.bar();
      // For a disc the bar's width is about 0.87 of the diameter, so the limit of 10 asks for a
      // disc some 11.5 px across.
      if (bar.width < 10 || bar.length > 3 * bar.width) continue;
      // Solid: it fills most of that bar (a disc fills it all, a ridge bent
      // round a core, whose moments are as wide, a third or so).
      if (members.size() < 0.6 * bar.length * bar.width) continue;
      // The ring 4-7 px outside the area: how much of it is lit skin; and
      // the local mean just outside (2-4 px).
      size_t ring = 0, lit = 0, nearCount = 0;
      double near5 = 0;
      // The bounding box grown by 7 px holds every pixel that can fall in the ring.
      for (int y = std::max(0, by0 - 7); y <= std::min(height - 1, by1 + 7);
           ++y)
        for (int x = std::max(0, bx0 - 7); x <= std::min(width - 1, bx1 + 7);
             ++x) {
          const size_t i = static_cast<size_t>(y) * width + x;
          if (label[i] == next || !mask[i]) continue;
          int nearest = 99;
          // Finds the distance to the area in square rings, the larger of the two offsets; 99
          // means none within 7. The search stops early at 1, because neither band below uses
          // pixels that close.
          for (int dy = -7; dy <= 7 && nearest > 1; ++dy)
            for (int dx = -7; dx <= 7; ++dx) {
              const int qx = x + dx, qy = y + dy;
              if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
              if (label[static_cast<size_t>(qy) * width + qx] == next)
                nearest =
                    std::min(nearest, std::max(std::abs(dx), std::abs(dy)));
            }
          // A pixel at distance 4 counts both here and in the ring.
          if (nearest >= 2 && nearest <= 4) near5 += local5[i], ++nearCount;
          if (nearest < 4 || nearest > 7) continue;
          ++ring;
          lit += local5[i] > skin;
        }
      // Darker than the ridges (below p10 - 0.05 s on average), and an
      // edge: 2-4 px outside, the local mean is lighter than inside by more
      // than 0.62 s and 40 grey levels.
      double inside = 0;
      for (const size_t i : members) inside += local5[i];
      inside /= members.size();
      const double step =
          nearCount ? (near5 / nearCount - inside) / spread : 0.0;
      // Both step limits are needed. At a spread of 100 the first asks for 62 grey levels and
      // governs; at 50 it would ask for just 31, so the fixed 40 takes over.
      if (ring > 0 && lit > 0.35 * ring && step > 0.62 && step * spread > 40 &&
          inside < p10 - 0.05 * spread)
        ++r.darkBlobs;
    }
  }

  // Pale bands.
  std::vector<uint8_t> pale(n, 0);
  // The flags go through three states: 0 is not pale, 1 is pale and waiting, 2 is already taken by
  // a band. The 9 x 9 mean evens out ridges and valleys, so single valleys rarely pass the high
  // threshold.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      pale[i] = mask[i] && inner(x, y) && local[i] > p10 + 0.75 * spread;
    }
  std::vector<double> widths, angles;
  double paleArea = 0, paleLow = 0, paleLowHalf = 0;
  // For a print from row 0 to row 299 the lines fall at 199.3 and 149.5, so the lower third starts
  // at row 200 and the lower half at row 150.
  const double lowLine = top + 2.0 * (bottom - top) / 3.0;
  const double halfLine = top + 0.5 * (bottom - top);
  std::vector<size_t> stack;
  for (size_t start = 0; start < n; ++start) {
    if (pale[start] != 1) continue;
    RegionMoments moments;
    double low = 0, lowHalf = 0;
    pale[start] = 2;
    stack.assign(1, start);
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(i % width),
                y = static_cast<int>(i / width);
      moments.add(x, y);
      low += y > lowLine, lowHalf += y > halfLine;
      for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        const size_t j = static_cast<size_t>(ny) * width + nx;
        if (pale[j] == 1) pale[j] = 2, stack.push_back(j);
      }
    }
    const double area = moments.area;
    if (area < 80) continue;
    const RegionMoments::Bar bar = moments.bar();
    const double length = bar.length;
    // The average width along the band. The width from the moments would also include any bend and
    // overstate a curved band.
    const double bandWidth = area / length;
    // A band must be at least 40 px long and three times as long as it is wide; other pale areas
    // are ignored entirely.
    if (length < 40 || length < 3 * bandWidth) continue;
    ++r.creases;
    widths.push_back(bandWidth);
    // The long axis' turn from the horizontal, 0..90 degrees, of the bands
    // drawn out like lines (at least 60 px long and six times as long as
    // wide): shorter pale areas are as often dry or light patches.
    if (length >= 60 && length >= 6 * bandWidth) angles.push_back(bar.turn);
    paleArea += area, paleLow += low, paleLowHalf += lowHalf;
  }
  // Without any accepted band the crease values keep their defaults, and paleArea would be 0 in
  // the divisions below.
  if (!widths.empty()) {
    std::sort(widths.begin(), widths.end());
    std::sort(angles.begin(), angles.end());
    // The median, taking the upper of the two middle values when the count is even.
    r.creaseWidth = widths[widths.size() / 2];
    // The value -1 tells that bands were found but none was line-like enough to give an angle.
    r.creaseAngle = angles.empty() ? -1 : angles[angles.size() / 2];
    // Weighted by area over all accepted bands, including those too short to give an angle.
    r.creaseLowShare = paleLow / paleArea;
    r.creaseLowHalf = paleLowHalf / paleArea;
  }
  return r;
}

double creaseTurn(const unsigned char* with, const unsigned char* without,
                  int width, int height) {
  // The value -1 means no answer, which cannot be mistaken for a turn, as those are 0 to 90
  // degrees.
  if (!with || !without || width < 1 || height < 1) return -1;
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<uint8_t> on(n);
  // Marks where the two images differ by more than 20 grey levels, lighter or darker. The bytes
  // are promoted to int, so the difference can be negative before abs.
  for (size_t i = 0; i < n; ++i) on[i] = std::abs(with[i] - without[i]) > 20;
  std::vector<double> turns;
  std::vector<size_t> stack;
  for (size_t start = 0; start < n; ++start) {
    if (on[start] != 1) continue;
    RegionMoments moments;
    on[start] = 2;
    stack.assign(1, start);
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(i % width),
                y = static_cast<int>(i / width);
      moments.add(x, y);
      // Unlike the fills in measureSkin this one also steps diagonally, so a thin slanted line
      // stays one region.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const size_t j = static_cast<size_t>(ny) * width + nx;
          if (on[j] == 1) on[j] = 2, stack.push_back(j);
        }
    }
    if (moments.area < 60) continue;
    const RegionMoments::Bar bar = moments.bar();
    // Area over length is the mean width. An area of 300 at length 60 is 5 px wide and passes,
    // since 60 is over four times 5.
    if (bar.length < 50 || bar.length < 4 * moments.area / bar.length) continue;
    turns.push_back(bar.turn);
  }
  if (turns.empty()) return -1;
  std::sort(turns.begin(), turns.end());
  return turns[turns.size() / 2];
}

// Both buffers must hold n bytes.
double changedShare(const unsigned char* a, const unsigned char* b, size_t n,
                    int by) {
  if (!a || !b || n == 0) return 0;
  size_t changed = 0;
  // The comparison is strict: a difference of exactly by does not count, and by = 0 counts every
  // pixel that differs.
  for (size_t i = 0; i < n; ++i) changed += std::abs(a[i] - b[i]) > by;
  return static_cast<double>(changed) / n;
}

}  // namespace synth
