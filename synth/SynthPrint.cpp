// SPDX-License-Identifier: Apache-2.0
// synth-print: writes impressions of synthetic fingers to files, for looking
// at them, for the matcher acceptance test and for documentation pictures.
//
//   synth-print --seed S [--class C] [--impression I] [--count N]
//               [--width W] [--height H] [--dpi D] --out PATH
//       PATH ends in .png, .pgm or anything else (raw bytes); with --count
//       above 1 it must hold "{}", replaced by each impression number. "-"
//       writes a PNG to standard output; a FIFO or a character device is
//       written into, and only a regular file is ever replaced (PrivateFile
//       says which links are followed).
//   synth-print --montage OUT.png --tile SEED:IMPRESSION [--tile ...] ...
//       the tiles side by side, a white gap between them.
//   synth-print --seed S --info    class, singular points and timing.
// --hard draws careless placements; --no-pores, --no-creases and --no-scars
// leave those skin marks out.
// Exit status 0 on success (also for --help and --version), 1 on a failed
// write, 2 on bad arguments.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvcapture/KvCaptureVersion.h"
#include "synth/ImageFile.h"
#include "synth/Synth.h"

namespace {

// These two go straight out as the process's exit status, since the functions below return them
// and main passes them on unchanged.
constexpr int kExitWrite = 1;
constexpr int kExitUsage = 2;

// Filled by parseOptions and only read afterwards. The initial values double as the defaults that
// --help shows, because capture_default_str reads them when the options are declared.
struct Options {
  synth::FingerSpec spec;
  int impression = 0;
  int count = 1;
  int width = 320;
  int height = 400;
  int dpi = 500;
  std::string out;
  bool info = false;
  std::string montage;
  // Kept as typed: the option's check has already run parseTile on each, and writeMontage parses
  // them again for the numbers.
  std::vector<std::string> tiles;
  synth::ImpressionStyle style;
};

// Seeds are unsigned: "-1" would otherwise wrap to the largest one.
bool parseSeed(const std::string& s, uint64_t* seed) {
  // An empty string has to be refused here: strtoull would read nothing and leave end on the
  // terminator, which the last test would take for a valid 0.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  *seed = std::strtoull(s.c_str(), &end, 0);
  // The whole string must have been read, so "12x" is refused. By then *seed already holds 12, so
  // callers must not use it after false.
  return !*end;
}

// "SEED:IMPRESSION", both numbers; false for anything else.
bool parseTile(const std::string& s, uint64_t* seed, int* impression) {
  const size_t colon = s.find(':');
  // With a character certain to follow the colon, tail is never empty below, neither for tail[0]
  // nor for strtoull.
  if (colon == std::string::npos || colon + 1 == s.size()) return false;
  const std::string tail = s.substr(colon + 1);
  if (!parseSeed(s.substr(0, colon), seed) || tail[0] == '-') return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(tail.c_str(), &end, 10);
  // The same upper limit as --impression, which keeps the cast to int in range. A number too big
  // for strtoull comes back as its largest value and fails here too, and "7:3:1" fails because
  // reading stops at the second colon.
  if (*end || n > (1u << 30)) return false;
  *impression = static_cast<int>(n);
  return true;
}

// Replaces the first "{}" only: "a{}.png" with 7 gives "a7.png". A pattern without one comes back
// unchanged, which is how a single impression keeps its plain file name.
std::string withNumber(const std::string& pattern, int n) {
  std::string out = pattern;
  const size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

// Parses the command line. Returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& opt) {
  CLI::App app{
      "Writes impressions of synthetic fingerprints to image files (PNG, PGM "
      "or raw bytes), a montage of several side by side, or a finger's "
      "class and singular points.",
      "synth-print"};
  app.set_version_flag("--version",
                       std::string("synth-print ") + KV_CAPTURE_VERSION_STRING);
  // The check runs before the callback, so the callback can ignore parseSeed's result. A check
  // returns an empty string to accept a value and the error text to refuse it.
  auto* seed =
      app.add_option_function<std::string>(
             "--seed",
             [&opt](const std::string& s) { parseSeed(s, &opt.spec.seed); },
             "The finger: any number (decimal, or 0x... hex)")
          ->check(
              [](const std::string& s) -> std::string {
                uint64_t v = 0;
                return parseSeed(s, &v) ? "" : "not a seed: " + s;
              },
              "")
          ->type_name("SEED");
  app.add_option_function<std::string>(
         "--class",
         [&opt](const std::string& s) {
           opt.spec.fingerClass = synth::parseClass(s.c_str());
         },
         "The finger's class: arch, tented-arch, left-loop, right-loop or "
         "whorl (default: drawn from the seed)")
      ->check(
          [](const std::string& s) -> std::string {
            return synth::parseClass(s.c_str()) ? "" : "unknown class: " + s;
          },
          "")
      ->type_name("CLASS");
  // This range and that of --count together keep impression + count within an int: at most
  // 1073741824 + 100000.
  auto* impression = app.add_option("--impression", opt.impression,
                                    "The first impression's number")
                         ->check(CLI::Range(0, 1 << 30))
                         ->capture_default_str();
  auto* count = app.add_option("--count", opt.count,
                               "How many impressions, numbered on from "
                               "--impression")
                    ->check(CLI::Range(1, 100000))
                    ->capture_default_str();
  app.add_option("--width", opt.width, "Image width in pixels")
      ->check(CLI::Range(1, synth::kMaxSide))
      ->capture_default_str();
  app.add_option("--height", opt.height, "Image height in pixels")
      ->check(CLI::Range(1, synth::kMaxSide))
      ->capture_default_str();
  app.add_option("--dpi", opt.dpi, "Resolution in dots per inch")
      ->check(CLI::Range(synth::kMinDpi, synth::kMaxDpi))
      ->capture_default_str();
  app.add_flag("--hard", opt.style.hard,
               "Place the finger carelessly: partly off the window, turned "
               "far, distorted, smeared, pressed too lightly or too hard");
  // The leading "!" makes the flag store false when given; when it is absent, the style keeps its
  // own default.
  app.add_flag("!--no-pores", opt.style.pores, "Show no sweat pores");
  app.add_flag("!--no-creases", opt.style.creases, "Show no creases");
  app.add_flag("!--no-scars", opt.style.scars, "Show no scars");
  auto* out = app.add_option("--out", opt.out,
                             "The file to write: .png, .pgm, or anything "
                             "else for raw bytes; - for a PNG on standard "
                             "output; with --count above 1 it must hold {}, "
                             "replaced by each impression's number")
                  ->type_name("PATH");
  auto* info = app.add_flag("--info", opt.info,
                            "Print the finger's class, singular points and "
                            "the time its master took, and write nothing");
  auto* montage =
      app.add_option("--montage", opt.montage,
                     "Write the --tile impressions side by side into this PNG")
          ->type_name("OUT.png");
  // Each --tile takes exactly one value and repeats append to the list, in the order the tiles are
  // drawn. Without allow_extra_args(false) a vector option would also swallow the arguments after
  // its first value.
  auto* tile = app.add_option("--tile", opt.tiles,
                              "One impression of the montage (repeatable)")
                   ->check(
                       [](const std::string& s) -> std::string {
                         uint64_t v = 0;
                         int n = 0;
                         return parseTile(s, &v, &n) ? "" : "bad tile: " + s;
                       },
                       "")
                   ->type_name("SEED:IMPRESSION")
                   ->allow_extra_args(false);
  // A montage takes its seeds and impression numbers from the tiles, so the options that would set
  // them otherwise are refused. --class, the size, --dpi and the style flags remain allowed and
  // apply to every tile.
  montage->needs(tile)
      ->excludes(seed)
      ->excludes(out)
      ->excludes(info)
      ->excludes(impression)
      ->excludes(count);
  tile->needs(montage);
  out->excludes(info);
  try {
    app.parse(argc, argv);
    // What is required depends on the mode, so it can't be declared on the options themselves.
    // Throwing inside the try gives these errors the same message format and exit status as the
    // parser's own.
    if (!montage->count()) {
      if (!seed->count()) throw CLI::RequiredError("--seed (or --montage)");
      if (!out->count() && !info->count())
        throw CLI::RequiredError("--out or --info");
    }
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are ParseErrors too, so they must be caught before the general
    // handler; exit prints their text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "synth-print: %s\nRun with --help for the options.\n",
                 e.what());
    return kExitUsage;
  }
  // Without a placeholder every impression would be written to the same path.
  if (opt.count > 1 && opt.out.find("{}") == std::string::npos) {
    std::fprintf(stderr, "synth-print: --count above 1 needs {} in --out\n");
    return kExitUsage;
  }
  return -1;
}

int writeMontage(const Options& opt) {
  const int w = opt.width, h = opt.height, gap = 8;
  // Each tile brings a gap and the last one is dropped: two tiles 320 wide give 2 * 328 - 8 = 648.
  const int mw = static_cast<int>(opt.tiles.size()) * (w + gap) - gap;
  // The sheet starts out white and the gaps are never written, so they stay that way. The one tile
  // buffer is reused for each impression.
  std::vector<unsigned char> sheet(static_cast<size_t>(mw) * h, 255),
      tile(static_cast<size_t>(w) * h);
  for (size_t t = 0; t < opt.tiles.size(); ++t) {
    synth::FingerSpec ts;
    int impression = 0;
    parseTile(opt.tiles[t], &ts.seed, &impression);
    ts.fingerClass = opt.spec.fingerClass;
    if (!synth::renderFingerImpression(ts, impression, w, h, opt.dpi,
                                       tile.data(), opt.style))
      return kExitUsage;
    // Tile t starts at column t * (w + gap) of each sheet row, so the second of two 320-wide tiles
    // starts at 328.
    for (int y = 0; y < h; ++y)
      std::memcpy(&sheet[static_cast<size_t>(y) * mw + t * (w + gap)],
                  &tile[static_cast<size_t>(y) * w], w);
  }
  std::string why;
  if (!synth::writeImage(opt.montage, mw, h, sheet.data(), &why)) {
    std::fprintf(stderr, "synth-print: %s\n", why.c_str());
    return kExitWrite;
  }
  return 0;
}

int printInfo(const Options& opt) {
  const auto t0 = std::chrono::steady_clock::now();
  // Calls makeMasterPrint directly rather than through MasterCache, so that the time covers
  // drawing the master and not a lookup.
  const auto m = synth::makeMasterPrint(opt.spec);
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
  // The class comes from the master, not from the options, because without --class it is drawn
  // from the seed.
  std::printf("seed %llu class %s master %dx%d in %.1f ms\n",
              static_cast<unsigned long long>(opt.spec.seed),
              synth::className(m->fingerClass), m->width, m->height, ms);
  for (const auto& s : m->singularPoints)
    std::printf("  %s at %.1f, %.1f\n", s.core ? "core " : "delta", s.x, s.y);
  return 0;
}

int writeImpressions(const Options& opt) {
  std::vector<unsigned char> pixels(static_cast<size_t>(opt.width) *
                                    opt.height);
  // --impression 5 with --count 3 draws 5, 6 and 7, overwriting the same pixel buffer each time.
  for (int n = opt.impression; n < opt.impression + opt.count; ++n) {
    if (!synth::renderFingerImpression(opt.spec, n, opt.width, opt.height,
                                       opt.dpi, pixels.data(), opt.style))
      return kExitUsage;
    const std::string path = withNumber(opt.out, n);
    std::string why;
    // The first failed write ends the run; files written before it stay in place.
    if (!synth::writeImage(path, opt.width, opt.height, pixels.data(), &why)) {
      std::fprintf(stderr, "synth-print: %s\n", why.c_str());
      return kExitWrite;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const int status = parseOptions(argc, argv, opt);
  // Zero counts as finished too: it is the status after --help or --version.
  if (status >= 0) return status;
  if (!opt.montage.empty()) return writeMontage(opt);
  if (opt.info) return printInfo(opt);
  return writeImpressions(opt);
}
