// SPDX-License-Identifier: Apache-2.0
// measure-prints: image measures (PrintMeasures.h) of fingerprint images,
// one row per image and a median row, for comparing synthetic impressions
// with real captures.
//
//   measure-prints [--scale F] [--alpha] FILE...
//       PNG (any colour type, made grey) or binary PGM files. --scale resizes
//       each image first (bilinear), to bring it to about 500 dpi; --alpha
//       reads a PNG's alpha channel as ink (dark where opaque); --save DIR
//       writes each image as read and scaled to DIR/NAME.pgm.
//   --points FILE (with one image file): the share of the points listed in
//       FILE ("x y" a line, another detector's minutiae) near the outline.
//   Both forms: --montage OUT.png [--columns N] writes every image measured,
//   cut to --width x --height about its centre, N to a row (default 4).
//   measure-prints --seeds FIRST:COUNT [--impressions N] [--class C]
//                  [--hard] [--width W] [--height H]
//       N impressions of each of COUNT synthetic fingers from seed FIRST,
//       each drawn a second and third time, without pores and without
//       creases, for the "pores" and "crturn" columns.
// Columns: measurePrint's (fturn: the flow's turn between neighbouring
// blocks, degrees), then measureSkin's (PrintMeasures.h): grain
// correlation and strength, period IQR, both top corners bare, pale bands
// (count, width, share in the lower third and half, turn from horizontal in
// degrees), sharp edges, speckle (image minus its sigma-1 blur, over the
// spread), dark blobs, pores, and (synthetic only) the creases' turn from
// horizontal (creaseTurn).
// Exit status 0, 1 when a file cannot be read, 2 on bad arguments.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "synth/ImageFile.h"
#include "synth/PrintMeasures.h"
#include "synth/Synth.h"

namespace {

struct Grey {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

bool readPng(const std::string& path, bool alpha, Grey& g) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
  const int channels = alpha ? 2 : 1;
  if (image.width > 8192 || image.height > 8192) {
    png_image_free(&image);
    return false;
  }
  std::vector<unsigned char> buf(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  g.w = static_cast<int>(image.width), g.h = static_cast<int>(image.height);
  g.px.resize(static_cast<size_t>(g.w) * g.h);
  for (size_t i = 0; i < g.px.size(); ++i)
    g.px[i] = alpha ? static_cast<unsigned char>(255 - buf[i * channels + 1])
                    : buf[i];
  return true;
}

bool readPgm(const std::string& path, Grey& g) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> g.w >> g.h >> maxval) || magic != "P5" ||
      maxval != 255 || g.w < 1 || g.h < 1 || g.w > 8192 || g.h > 8192)
    return false;
  in.get();
  g.px.resize(static_cast<size_t>(g.w) * g.h);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(g.px.data()),
                                   static_cast<std::streamsize>(g.px.size())));
}

Grey scaled(const Grey& in, double f) {
  Grey out;
  out.w = std::max(1, static_cast<int>(in.w * f));
  out.h = std::max(1, static_cast<int>(in.h * f));
  out.px.resize(static_cast<size_t>(out.w) * out.h);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const double sx = std::clamp((x + 0.5) / f - 0.5, 0.0, in.w - 1.001);
      const double sy = std::clamp((y + 0.5) / f - 0.5, 0.0, in.h - 1.001);
      const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
      const double fx = sx - ix, fy = sy - iy;
      auto at = [&](int xx, int yy) {
        return in.px[static_cast<size_t>(std::min(yy, in.h - 1)) * in.w +
                     std::min(xx, in.w - 1)];
      };
      const double v =
          (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) +
          fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
      out.px[static_cast<size_t>(y) * out.w + x] =
          static_cast<unsigned char>(std::lround(v));
    }
  return out;
}

// One image's measures; pores is the share of pixels that leaving the
// pores out changes by more than 20 grey levels (synthetic only, else -1).
struct Row {
  synth::PrintMeasures m;
  synth::SkinMeasures s;
  double pores = -1;
  double creaseTurn = -1;  // creaseTurn of the creases (synthetic only).
};

void printHeader() {
  std::printf(
      "%-28s %6s %6s %6s %6s %6s %6s %6s %5s %5s %6s %6s %6s %6s %4s %4s %6s "
      "%6s %6s %6s %6s %6s %5s %6s %6s\n",
      "image", "fg", "border", "mid", "coher", "cvar", "period", "psd", "fturn",
      "min", "outln", "grainr", "grains", "piqr", "bare", "crs", "crsw",
      "crslow", "crshlf", "crsang", "sharp", "blurg", "blobs", "pores",
      "crturn");
}

// bare: the share of images with both top corners bare, for a median row;
// below 0, this image's own answer.
void printRow(const std::string& name, const Row& r, double bare = -1) {
  const synth::PrintMeasures& m = r.m;
  const synth::SkinMeasures& s = r.s;
  std::printf(
      "%-28s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %5.1f %5d %6.2f %6.2f "
      "%6.3f %6.2f %4.2f %4d %6.1f %6.2f %6.2f %6.1f %6.3f %6.3f %5d ",
      name.c_str(), m.foreground, m.borderContact, m.midTones, m.coherence,
      m.contrastSpread, m.period, m.periodSpread, m.flowTurn, m.minutiae,
      m.minutiaeOnOutline, s.grainCorrelation, s.grainStrength, s.periodIqr,
      bare >= 0 ? bare : (s.topCornersBare ? 1.0 : 0.0), s.creases,
      s.creaseWidth, s.creaseLowShare, s.creaseLowHalf, s.creaseAngle,
      s.sharpEdges, s.blurGrain, s.darkBlobs);
  if (r.pores >= 0)
    std::printf("%6.3f ", r.pores);
  else
    std::printf("%6s ", "-");
  if (r.creaseTurn >= 0)
    std::printf("%6.1f\n", r.creaseTurn);
  else
    std::printf("%6s\n", "-");
}

Row measure(const unsigned char* px, int w, int h) {
  return Row{synth::measurePrint(px, w, h), synth::measureSkin(px, w, h), -1};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2]
                      : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The median of every column; for the top corners, the share of images with
// both bare, and for the crease columns, the medians over images with creases.
void printMedian(const std::vector<Row>& rows) {
  std::vector<synth::PrintMeasures> all;
  for (const Row& r : rows) all.push_back(r.m);
  auto col = [&](auto field) {
    std::vector<double> v;
    for (const auto& m : all) v.push_back(field(m));
    return median(v);
  };
  auto skin = [&](auto field, bool creased) {
    std::vector<double> v;
    for (const Row& r : rows)
      if (!creased || r.s.creases > 0) v.push_back(field(r));
    return median(v);
  };
  Row row;
  synth::PrintMeasures& m = row.m;
  m.foreground = col([](const auto& x) { return x.foreground; });
  m.borderContact = col([](const auto& x) { return x.borderContact; });
  m.midTones = col([](const auto& x) { return x.midTones; });
  m.coherence = col([](const auto& x) { return x.coherence; });
  m.contrastSpread = col([](const auto& x) { return x.contrastSpread; });
  m.period = col([](const auto& x) { return x.period; });
  m.periodSpread = col([](const auto& x) { return x.periodSpread; });
  m.flowTurn = col([](const auto& x) { return x.flowTurn; });
  m.minutiae = static_cast<int>(
      col([](const auto& x) { return static_cast<double>(x.minutiae); }));
  m.minutiaeOnOutline = col([](const auto& x) { return x.minutiaeOnOutline; });
  synth::SkinMeasures& s = row.s;
  s.grainCorrelation =
      skin([](const Row& r) { return r.s.grainCorrelation; }, false);
  s.grainStrength = skin([](const Row& r) { return r.s.grainStrength; }, false);
  s.periodIqr = skin([](const Row& r) { return r.s.periodIqr; }, false);
  s.sharpEdges = skin([](const Row& r) { return r.s.sharpEdges; }, false);
  s.creases = static_cast<int>(
      skin([](const Row& r) { return double(r.s.creases); }, false));
  s.creaseWidth = skin([](const Row& r) { return r.s.creaseWidth; }, true);
  s.creaseLowShare =
      skin([](const Row& r) { return r.s.creaseLowShare; }, true);
  s.creaseLowHalf = skin([](const Row& r) { return r.s.creaseLowHalf; }, true);
  {
    std::vector<double> v;
    for (const Row& r : rows)
      if (r.s.creaseAngle >= 0) v.push_back(r.s.creaseAngle);
    s.creaseAngle = v.empty() ? -1 : median(v);
  }
  s.blurGrain = skin([](const Row& r) { return r.s.blurGrain; }, false);
  s.darkBlobs = static_cast<int>(
      skin([](const Row& r) { return double(r.s.darkBlobs); }, false));
  // An image with sharp patches: at least the real prints' median share of
  // sharp edges (about 0.04).
  size_t bare = 0, creased = 0, sharp = 0, blobbed = 0;
  for (const Row& r : rows)
    bare += r.s.topCornersBare, creased += r.s.creases > 0,
        sharp += r.s.sharpEdges > 0.04, blobbed += r.s.darkBlobs > 0;
  row.pores = skin([](const Row& r) { return r.pores; }, false);
  if (row.pores < 0) row.pores = -1;
  {
    std::vector<double> v;
    for (const Row& r : rows)
      if (r.creaseTurn >= 0) v.push_back(r.creaseTurn);
    row.creaseTurn = v.empty() ? -1 : median(v);
  }
  printRow("median of " + std::to_string(rows.size()), row,
           static_cast<double>(bare) / rows.size());
  std::printf(
      "top corners bare in %.0f %%, pale bands in %.0f %%, sharp edges above "
      "0.04 in %.0f %%, dark blobs in %.0f %% of images\n",
      100.0 * bare / rows.size(), 100.0 * creased / rows.size(),
      100.0 * sharp / rows.size(), 100.0 * blobbed / rows.size());
}

// The images measured, each cut (or padded with white) to one tile size
// about its centre, in rows.
struct Sheet {
  int tileW, tileH;
  std::vector<Grey> tiles;
  void add(const Grey& g) {
    Grey t{tileW, tileH,
           std::vector<unsigned char>(static_cast<size_t>(tileW) * tileH, 255)};
    const int ox = (g.w - tileW) / 2, oy = (g.h - tileH) / 2;
    for (int y = 0; y < tileH; ++y)
      for (int x = 0; x < tileW; ++x) {
        const int sx = x + ox, sy = y + oy;
        if (sx >= 0 && sy >= 0 && sx < g.w && sy < g.h)
          t.px[static_cast<size_t>(y) * tileW + x] =
              g.px[static_cast<size_t>(sy) * g.w + sx];
      }
    tiles.push_back(std::move(t));
  }
  bool write(const std::string& path, int columns, std::string& error) const {
    if (tiles.empty()) {
      error = "cannot write " + path + ": no image to show";
      return false;
    }
    const int gap = 8;
    const int cols = std::min(columns, static_cast<int>(tiles.size()));
    const int rows = (static_cast<int>(tiles.size()) + cols - 1) / cols;
    const int w = cols * (tileW + gap) - gap, h = rows * (tileH + gap) - gap;
    std::vector<unsigned char> px(static_cast<size_t>(w) * h, 255);
    for (size_t k = 0; k < tiles.size(); ++k) {
      const int x0 = static_cast<int>(k % cols) * (tileW + gap);
      const int y0 = static_cast<int>(k / cols) * (tileH + gap);
      for (int y = 0; y < tileH; ++y)
        std::memcpy(&px[static_cast<size_t>(y0 + y) * w + x0],
                    &tiles[k].px[static_cast<size_t>(y) * tileW], tileW);
    }
    return synth::writePng(path, w, h, px.data(), &error);
  }
};

bool number(const char* s, double lo, double hi, double* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (*end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0, width = 320, height = 400, impressions = 5;
  bool alpha = false, hard = false;
  unsigned long long first = 0, count = 0;
  std::optional<synth::FingerClass> fingerClass;
  std::vector<std::string> files;
  std::string saveDir, montage, pointsFile;
  double columns = 4;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (!std::strcmp(a, "--scale"))
      ok = number(v, 0.1, 10, &scale), ++i;
    else if (!std::strcmp(a, "--points"))
      ok = v != nullptr, pointsFile = v ? v : "", ++i;
    else if (!std::strcmp(a, "--montage"))
      ok = v != nullptr, montage = v ? v : "", ++i;
    else if (!std::strcmp(a, "--columns"))
      ok = number(v, 1, 100, &columns), ++i;
    else if (!std::strcmp(a, "--save"))
      ok = v != nullptr, saveDir = v ? v : "", ++i;
    else if (!std::strcmp(a, "--alpha"))
      alpha = true;
    else if (!std::strcmp(a, "--hard"))
      hard = true;
    else if (!std::strcmp(a, "--width"))
      ok = number(v, 32, synth::kMaxSide, &width), ++i;
    else if (!std::strcmp(a, "--height"))
      ok = number(v, 32, synth::kMaxSide, &height), ++i;
    else if (!std::strcmp(a, "--impressions"))
      ok = number(v, 1, 1000, &impressions), ++i;
    else if (!std::strcmp(a, "--class"))
      ok = (fingerClass = synth::parseClass(v)).has_value(), ++i;
    else if (!std::strcmp(a, "--seeds"))
      ok = v && std::sscanf(v, "%llu:%llu", &first, &count) == 2 && count > 0,
      ++i;
    else if (a[0] == '-')
      ok = false;
    else
      files.emplace_back(a);
    if (!ok) {
      std::fprintf(stderr,
                   "usage: measure-prints [--scale F] [--alpha] [--save DIR] "
                   "FILE...\n"
                   "       (either form) [--montage OUT.png [--columns N]]\n"
                   "       measure-prints --seeds FIRST:COUNT [--impressions "
                   "N] [--class C] [--hard] [--width W] [--height H]\n");
      return 2;
    }
  }
  if (files.empty() && count == 0) {
    std::fprintf(stderr, "measure-prints: give files, --seeds or both\n");
    return 2;
  }
  if (montage == "-") {
    std::fprintf(stderr,
                 "measure-prints: --montage -: standard output carries the "
                 "measures; name a file\n");
    return 2;
  }

  std::vector<Row> all;
  Sheet sheet{static_cast<int>(width), static_cast<int>(height), {}};
  printHeader();
  for (const std::string& f : files) {
    Grey g;
    const bool png = f.size() > 4 && f.compare(f.size() - 4, 4, ".png") == 0;
    if (!(png ? readPng(f, alpha, g) : readPgm(f, g))) {
      std::fprintf(stderr, "measure-prints: cannot read %s\n", f.c_str());
      return 1;
    }
    if (scale != 1.0) g = scaled(g, scale);
    if (!saveDir.empty()) {
      const size_t slash = f.rfind('/');
      const std::string base =
          slash == std::string::npos ? f : f.substr(slash + 1);
      synth::writePgm(saveDir + "/" + base + ".pgm", g.w, g.h, g.px.data());
    }
    all.push_back(measure(g.px.data(), g.w, g.h));
    sheet.add(g);
    if (!pointsFile.empty()) {
      std::ifstream in(pointsFile);
      std::vector<std::pair<int, int>> points;
      for (int x, y; in >> x >> y;) points.emplace_back(x, y);
      std::printf("%zu points, %.3f within 12 px of the outline\n",
                  points.size(),
                  synth::shareNearOutline(g.px.data(), g.w, g.h, points));
    }
    const size_t slash = f.rfind('/');
    printRow(slash == std::string::npos ? f : f.substr(slash + 1), all.back());
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::vector<unsigned char> px(static_cast<size_t>(w) * h), plain(px.size());
  for (unsigned long long s = first; s < first + count; ++s) {
    const synth::FingerSpec spec{s, fingerClass};
    for (int n = 0; n < static_cast<int>(impressions); ++n) {
      synth::ImpressionStyle style;
      style.hard = hard;
      synth::renderFingerImpression(spec, n, w, h, 500, px.data(), style);
      all.push_back(measure(px.data(), w, h));
      style.pores = false;
      synth::renderFingerImpression(spec, n, w, h, 500, plain.data(), style);
      all.back().pores =
          synth::changedShare(px.data(), plain.data(), px.size(), 20);
      style.pores = true;
      style.creases = false;
      synth::renderFingerImpression(spec, n, w, h, 500, plain.data(), style);
      all.back().creaseTurn = synth::creaseTurn(px.data(), plain.data(), w, h);
      sheet.add(Grey{w, h, px});
      printRow("seed " + std::to_string(s) + " #" + std::to_string(n) + " " +
                   synth::className(synth::resolvedClass(spec)),
               all.back());
    }
  }
  printMedian(all);
  std::string why;
  if (!montage.empty() &&
      !sheet.write(montage, static_cast<int>(columns), why)) {
    std::fprintf(stderr, "measure-prints: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
