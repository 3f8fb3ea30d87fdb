// SPDX-License-Identifier: Apache-2.0
// synth-print: writes impressions of synthetic fingers to files, for looking
// at them, for the matcher acceptance test and for documentation pictures.
//
//   synth-print --seed S [--class C] [--impression I] [--count N]
//               [--width W] [--height H] [--dpi D] --out PATH
//       PATH ends in .png, .pgm or anything else (raw bytes); with --count
//       above 1 it must hold "{}", replaced by each impression number.
//   synth-print --montage OUT.png --tile SEED:IMPRESSION [--tile ...] ...
//       the tiles side by side, a white gap between them.
//   synth-print --seed S --info    class, singular points and timing.
// Exit status 0 on success, 1 on a failed write, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/synth/ImageFile.h"
#include "simulator/synth/Synth.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: synth-print --seed S [--class C]\n"
               "         [--impression I] [--count N] [--width W] [--height H] "
               "[--dpi D]\n"
               "         (--out PATH | --info)\n"
               "       synth-print --montage OUT.png --tile SEED:IMPRESSION... "
               "[size options]\n"
               "classes: arch, tented-arch, left-loop, right-loop, whorl\n");
}

bool parseInt(const char* s, long long lo, long long hi, long long* value) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 0);
  if (*end || v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool parseSeed(const char* s, uint64_t* seed) {
  if (!s || !*s || *s == '-') return false;
  char* end = nullptr;
  *seed = std::strtoull(s, &end, 0);
  return !*end;
}

std::string withNumber(const std::string& pattern, int n) {
  std::string out = pattern;
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  synth::FingerSpec spec;
  bool haveSeed = false, info = false;
  long long impression = 0, count = 1, width = 320, height = 400, dpi = 500;
  std::string out, montage;
  std::vector<std::string> tiles;

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true, takes = true;
    if (!std::strcmp(a, "--seed"))
      ok = parseSeed(v, &spec.seed), haveSeed = true;
    else if (!std::strcmp(a, "--class"))
      ok = (spec.fingerClass = synth::parseClass(v)).has_value();
    else if (!std::strcmp(a, "--impression"))
      ok = parseInt(v, 0, 1 << 30, &impression);
    else if (!std::strcmp(a, "--count"))
      ok = parseInt(v, 1, 100000, &count);
    else if (!std::strcmp(a, "--width"))
      ok = parseInt(v, 1, synth::kMaxSide, &width);
    else if (!std::strcmp(a, "--height"))
      ok = parseInt(v, 1, synth::kMaxSide, &height);
    else if (!std::strcmp(a, "--dpi"))
      ok = parseInt(v, synth::kMinDpi, synth::kMaxDpi, &dpi);
    else if (!std::strcmp(a, "--out"))
      ok = v != nullptr, out = v ? v : "";
    else if (!std::strcmp(a, "--montage"))
      ok = v != nullptr, montage = v ? v : "";
    else if (!std::strcmp(a, "--tile"))
      ok = v != nullptr, tiles.emplace_back(v ? v : "");
    else if (!std::strcmp(a, "--info"))
      info = true, takes = false;
    else
      ok = false, takes = false;
    if (!ok || (takes && !v)) {
      std::fprintf(stderr, "synth-print: bad argument: %s%s%s\n", a,
                   v && takes ? " " : "", v && takes ? v : "");
      usage();
      return 2;
    }
    if (takes) ++i;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height),
            d = static_cast<int>(dpi);

  if (!montage.empty()) {
    if (tiles.empty()) return usage(), 2;
    const int gap = 8;
    const int mw = static_cast<int>(tiles.size()) * (w + gap) - gap;
    std::vector<unsigned char> sheet(static_cast<size_t>(mw) * h, 255),
        tile(static_cast<size_t>(w) * h);
    for (size_t t = 0; t < tiles.size(); ++t) {
      const size_t colon = tiles[t].find(':');
      synth::FingerSpec ts;
      long long ti = 0;
      if (colon == std::string::npos ||
          !parseSeed(tiles[t].substr(0, colon).c_str(), &ts.seed) ||
          !parseInt(tiles[t].c_str() + colon + 1, 0, 1 << 30, &ti)) {
        std::fprintf(stderr, "synth-print: bad tile: %s\n", tiles[t].c_str());
        return 2;
      }
      ts.fingerClass = spec.fingerClass;
      if (!synth::renderFingerImpression(ts, static_cast<int>(ti), w, h, d,
                                         tile.data()))
        return 2;
      for (int y = 0; y < h; ++y)
        std::memcpy(&sheet[static_cast<size_t>(y) * mw + t * (w + gap)],
                    &tile[static_cast<size_t>(y) * w], w);
    }
    return synth::writeImage(montage, mw, h, sheet.data()) ? 0 : 1;
  }

  if (!haveSeed || (out.empty() && !info)) return usage(), 2;
  if (info) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto m = synth::makeMasterPrint(spec);
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
    std::printf("seed %llu class %s master %dx%d in %.1f ms\n",
                static_cast<unsigned long long>(spec.seed),
                synth::className(m->fingerClass), m->width, m->height, ms);
    for (const auto& s : m->singularPoints)
      std::printf("  %s at %.1f, %.1f\n", s.core ? "core " : "delta", s.x, s.y);
    return 0;
  }
  if (count > 1 && out.find("{}") == std::string::npos) {
    std::fprintf(stderr, "synth-print: --count above 1 needs {} in --out\n");
    return 2;
  }
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h);
  for (long long n = impression; n < impression + count; ++n) {
    if (!synth::renderFingerImpression(spec, static_cast<int>(n), w, h, d,
                                       pixels.data()))
      return 2;
    const std::string path = withNumber(out, static_cast<int>(n));
    if (!synth::writeImage(path, w, h, pixels.data())) {
      std::fprintf(stderr, "synth-print: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
