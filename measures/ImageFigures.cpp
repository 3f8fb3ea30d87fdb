// SPDX-License-Identifier: Apache-2.0
// ImageFigures: block statistics on the grey image and a gradient structure
// tensor per block.
#include "measures/ImageFigures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace measures {
namespace {

struct Image {
  int w, h;
  const unsigned char* px;
  int at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// Sums of the grey levels and of their squares in 4 x 4 cells (the last
// ones cut short by the image's edge), so that a window on the 4-pixel grid
// is summed from its cells. The sums are whole numbers, exact in a double.
class CellSums {
 public:
  static constexpr int kCell = 4;
  explicit CellSums(const Image& im)
      : w(im.w),
        h(im.h),
        cw((im.w + kCell - 1) / kCell),
        s(static_cast<size_t>(cw) * ((im.h + kCell - 1) / kCell)),
        s2(s.size()) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t v = im.at(x, y);
        const size_t i = static_cast<size_t>(y / kCell) * cw + x / kCell;
        s[i] += v, s2[i] += v * v;
      }
  }
  // Standard deviation of the grey levels in [x0, x1) x [y0, y1), all on the
  // 4-pixel grid or at the image's edge.
  double sd(int x0, int y0, int x1, int y1) const {
    x0 = std::max(0, x0), y0 = std::max(0, y0);
    x1 = std::min(w, x1), y1 = std::min(h, y1);
    if (x1 <= x0 || y1 <= y0) return 0;
    const int n = (x1 - x0) * (y1 - y0);
    if (n < 2) return 0;
    int64_t sum = 0, sum2 = 0;
    const int cx1 = (x1 + kCell - 1) / kCell, cy1 = (y1 + kCell - 1) / kCell;
    for (int cy = y0 / kCell; cy < cy1; ++cy)
      for (int cx = x0 / kCell; cx < cx1; ++cx) {
        const size_t i = static_cast<size_t>(cy) * cw + cx;
        sum += s[i], sum2 += s2[i];
      }
    const double m = static_cast<double>(sum) / n;
    return std::sqrt(std::max(0.0, static_cast<double>(sum2) / n - m * m));
  }

 private:
  int w, h, cw;
  std::vector<int64_t> s, s2;
};

}  // namespace

double percentile(std::vector<int>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// A grey spread of at least a third of the strongest blocks', then one
// majority pass against isolated blocks and pin holes.
std::vector<uint8_t> foregroundBlocks(const unsigned char* pixels, int width,
                                      int height) {
  const int bw = width / kSmallBlock, bh = height / kSmallBlock;
  if (!pixels || bw <= 0 || bh <= 0) return {};
  const CellSums sums(Image{width, height, pixels});
  std::vector<double> sd(static_cast<size_t>(bw) * bh);
  std::vector<int> ranks;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      const int x = bx * kSmallBlock, y = by * kSmallBlock;
      const double s =
          sums.sd(x - 4, y - 4, x + kSmallBlock + 4, y + kSmallBlock + 4);
      sd[static_cast<size_t>(by) * bw + bx] = s;
      ranks.push_back(static_cast<int>(s * 16));
    }
  const double strong = percentile(ranks, 0.9) / 16.0;
  const double threshold = std::max(6.0, strong / 3.0);
  std::vector<uint8_t> raw(sd.size()), fg(sd.size());
  for (size_t i = 0; i < sd.size(); ++i) raw[i] = sd[i] >= threshold;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      int on = 0, all = 0;
      for (int y = std::max(0, by - 1); y <= std::min(bh - 1, by + 1); ++y)
        for (int x = std::max(0, bx - 1); x <= std::min(bw - 1, bx + 1); ++x)
          on += raw[static_cast<size_t>(y) * bw + x], ++all;
      fg[static_cast<size_t>(by) * bw + bx] = 2 * on > all;
    }
  return fg;
}

double Tensor::coherence() const {
  const double energy = gxx + gyy;
  if (energy <= 0) return 0;
  return std::sqrt((gxx - gyy) * (gxx - gyy) + 4 * gxy * gxy) / energy;
}

Tensor blockTensor(const unsigned char* pixels, int width, int height, int x0,
                   int y0, int size) {
  const Image im{width, height, pixels};
  Tensor t;
  for (int y = std::max(1, y0); y < std::min(height - 1, y0 + size); ++y)
    for (int x = std::max(1, x0); x < std::min(width - 1, x0 + size); ++x) {
      const double gx =
          (im.at(x + 1, y - 1) + 2 * im.at(x + 1, y) + im.at(x + 1, y + 1)) -
          (im.at(x - 1, y - 1) + 2 * im.at(x - 1, y) + im.at(x - 1, y + 1));
      const double gy =
          (im.at(x - 1, y + 1) + 2 * im.at(x, y + 1) + im.at(x + 1, y + 1)) -
          (im.at(x - 1, y - 1) + 2 * im.at(x, y - 1) + im.at(x + 1, y - 1));
      t.gxx += gx * gx, t.gyy += gy * gy, t.gxy += gx * gy;
    }
  return t;
}

ImageFigures measureFigures(const unsigned char* pixels, int width,
                            int height) {
  ImageFigures r;
  if (!pixels || width < 2 * kBlock || height < 2 * kBlock) return r;
  const Image im{width, height, pixels};
  const int bw = width / kSmallBlock, bh = height / kSmallBlock;
  const std::vector<uint8_t> fg = foregroundBlocks(pixels, width, height);
  auto fgAt = [&](int x, int y) {
    const int bx = std::min(bw - 1, x / kSmallBlock),
              by = std::min(bh - 1, y / kSmallBlock);
    return fg[static_cast<size_t>(by) * bw + bx] != 0;
  };
  size_t fgBlocks = 0;
  for (uint8_t on : fg) fgBlocks += on;
  if (!fgBlocks) return r;
  r.coverage = static_cast<double>(fgBlocks) / fg.size();

  // The foreground's grey percentiles, from its histogram.
  size_t histogram[256] = {};
  size_t greys = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (fgAt(x, y)) ++histogram[im.at(x, y)], ++greys;
  auto quantile = [&](double q) {
    const size_t k = std::min(greys - 1, static_cast<size_t>(q * greys));
    size_t below = 0;
    for (int v = 0; v < 256; ++v) {
      below += histogram[v];
      if (below > k) return v;
    }
    return 255;
  };
  r.contrast = (quantile(0.90) - quantile(0.10)) / 255.0;

  // 16 px blocks whose four 8 px blocks are all foreground.
  double sum = 0;
  int blocks = 0;
  for (int y0 = 0; y0 + kBlock <= height; y0 += kBlock)
    for (int x0 = 0; x0 + kBlock <= width; x0 += kBlock) {
      if (!fgAt(x0, y0) || !fgAt(x0 + kSmallBlock, y0) ||
          !fgAt(x0, y0 + kSmallBlock) ||
          !fgAt(x0 + kSmallBlock, y0 + kSmallBlock))
        continue;
      const Tensor t = blockTensor(pixels, width, height, x0, y0, kBlock);
      if (t.gxx + t.gyy <= 0) continue;
      sum += t.coherence();
      ++blocks;
    }
  r.clarity = blocks ? sum / blocks : 0;
  return r;
}

}  // namespace measures
