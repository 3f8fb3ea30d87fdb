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

// Standard deviation of the grey levels in the window [x0, x1) x [y0, y1).
double windowSd(const Image& im, int x0, int y0, int x1, int y1) {
  x0 = std::max(0, x0), y0 = std::max(0, y0);
  x1 = std::min(im.w, x1), y1 = std::min(im.h, y1);
  double s = 0, s2 = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double v = im.at(x, y);
      s += v, s2 += v * v, ++n;
    }
  if (n < 2) return 0;
  const double m = s / n;
  return std::sqrt(std::max(0.0, s2 / n - m * m));
}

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
  const Image im{width, height, pixels};
  std::vector<double> sd(static_cast<size_t>(bw) * bh);
  std::vector<int> ranks;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      const int x = bx * kSmallBlock, y = by * kSmallBlock;
      const double s =
          windowSd(im, x - 4, y - 4, x + kSmallBlock + 4, y + kSmallBlock + 4);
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

  std::vector<int> greys;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (fgAt(x, y)) greys.push_back(im.at(x, y));
  const double p10 = percentile(greys, 0.10);
  const double p90 = percentile(greys, 0.90);
  r.contrast = (p90 - p10) / 255.0;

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
