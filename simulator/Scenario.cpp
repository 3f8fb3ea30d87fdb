// SPDX-License-Identifier: Apache-2.0
// Scenario: parser and player. Lines are expanded at parse time: a repeat
// block becomes its copies, each at its own time, so the player only walks
// one sorted list.
#include "simulator/Scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "files/FilePath.h"
#include "simulator/Replay.h"

namespace {

// Upper bound on expanded events, so a typo like "repeat 1000000000" fails.
constexpr size_t kMaxEvents = 1000000;

// Holds one parse of a scenario. The lines are read up front and next is a cursor shared by nested
// block calls, so an inner block consumes its own lines and the outer one resumes after its end.
// The name lists are only compared once the whole text has been read.
struct Parser {
  std::string path;
  std::string dir;  // image file names are relative to the scenario's folder
  std::vector<std::string> lines;
  size_t next = 0;  // index of the next line to read
  std::string error;
  // Decoded images by joined path, so lines and repeat copies that name the same file share one
  // set of pixels. Two spellings of one path are loaded separately.
  std::map<std::string, std::shared_ptr<const GreyImage>> images;
  std::set<std::string> attached;                 // names seen in attach lines
  std::vector<std::pair<std::string, int>> used;  // name, line

  // Always returns false, so a caller can record the message and give up in one return statement.
  bool failAt(int line, const std::string& why) {
    error = path + ":" + std::to_string(line) + ": " + why;
    return false;
  }

  // Takes a finite decimal of zero or more that fills the whole word: "1.5" passes, while "1.5s",
  // "-1", "inf" and "nan" are refused. errno is cleared first because strtod sets it on a range
  // error but never resets it.
  static bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(v) && v >= 0;
  }
  // The bounds are checked while the value is still a long, so the cast to int cannot cut it short
  // as long as lo and hi fit an int. Trailing characters are refused, as in number().
  static bool integer(const std::string& s, long lo, long hi, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long l = std::strtol(s.c_str(), &end, 10);
    if (errno || *end != '\0' || l < lo || l > hi) return false;
    v = int(l);
    return true;
  }

  // Parses lines until `end` (when inBlock) or end of file, appending events
  // with times relative to `base`. Commands without "at" happen at the
  // cursor, which "wait" moves on.
  bool block(double base, bool inBlock, int blockLine,
             std::vector<ScenarioEvent>& out) {
    // Seconds since this block began, not since the scenario did. Events get base + cursor as
    // their time.
    double cursor = 0;
    while (next < lines.size()) {
      const int lineNo = int(next) + 1;
      std::string text = lines[next++];
      if (auto hash = text.find('#'); hash != std::string::npos)
        text.erase(hash);
      // Splitting on whitespace also drops the carriage return that getline leaves on lines with
      // Windows endings.
      std::istringstream in(text);
      std::vector<std::string> w;
      for (std::string word; in >> word;) w.push_back(word);
      if (w.empty()) continue;

      size_t i = 0;
      if (w[0] == "at") {
        double t;
        if (w.size() < 3 || !number(w[1], t)) {
          return failAt(lineNo, "expected: at <seconds> <command>");
        }
        // "at" sets the cursor rather than adding to it, and may move it backwards. Events can
        // therefore be appended out of time order, which is why parseScenario sorts them at the
        // end. Later lines without "at" go on from here.
        cursor = t;
        i = 2;
      }
      const std::string& cmd = w[i];
      auto args = std::vector<std::string>(w.begin() + i + 1, w.end());

      if (cmd == "end") {
        if (i != 0 || !args.empty()) return failAt(lineNo, "expected: end");
        if (!inBlock) return failAt(lineNo, "end without repeat");
        return true;
      }
      if (cmd == "wait") {
        double d;
        if (i != 0 || args.size() != 1 || !number(args[0], d)) {
          return failAt(lineNo, "expected: wait <seconds>");
        }
        cursor += d;
        continue;
      }
      if (cmd == "repeat") {
        int n;
        double every;
        if (args.size() != 3 || !integer(args[0], 1, 1000000, n) ||
            args[1] != "every" || !number(args[2], every) || every <= 0) {
          return failAt(lineNo, "expected: repeat <count> every <seconds>");
        }
        std::vector<ScenarioEvent> body;
        // The body is parsed once with base 0, which keeps its times relative to the start of one
        // round. The recursive call returns after reading the matching end; nested repeats arrive
        // here already expanded.
        if (!block(0, true, lineNo, body)) return false;
        // Checked before any copy is made, so an oversized repeat fails without first filling
        // memory.
        if (body.size() * size_t(n) + out.size() > kMaxEvents) {
          return failAt(lineNo, "repeat expands to too many events");
        }
        for (int k = 0; k < n; ++k) {
          for (ScenarioEvent e : body) {
            // With the cursor at 10, "repeat 3 every 2" and a body event at 0.5 give copies at
            // 10.5, 12.5 and 14.5, and the cursor then moves to 16. A body longer than the
            // interval overlaps the next round; the final sort interleaves them.
            e.at += base + cursor + k * every;
            out.push_back(std::move(e));
          }
        }
        cursor += n * every;
        continue;
      }

      if (cmd == "replay") {
        if (args.size() != 1)
          return failAt(lineNo, "expected: replay <folder>");
        std::vector<ScenarioEvent> timeline;
        std::string why;
        const std::string folder =
            isAbsolutePath(args[0]) ? args[0] : dir + args[0];
        std::string warning;
        if (!parseReplay(folder, timeline, why, &warning))
          return failAt(lineNo, why);
        if (!warning.empty())
          std::fprintf(stderr, "ufsim: %s\n", warning.c_str());
        // Scanner labels of their own per replay line: "@<line>.<label>".
        const std::string prefix = "@" + std::to_string(lineNo) + ".";
        for (ScenarioEvent& e : timeline) {
          e.at += base + cursor;
          if (!e.name.empty()) e.name = prefix + e.name;
          if (e.kind == ScenarioEvent::ATTACH) attached.insert(e.name);
          out.push_back(std::move(e));
        }
        if (out.size() > kMaxEvents) return failAt(lineNo, "too many events");
        continue;
      }

      ScenarioEvent e;
      e.at = base + cursor;
      e.line = lineNo;
      if (cmd == "fail") {
        // fail <name> <call> <code> | fail count <code>
        const bool any = args.size() == 2 && args[0] == "count";
        // "count" is accepted only in the two-word form, since listing scanners is not a call on
        // one scanner. The lower bound is written as a subtraction because 2147483648 does not fit
        // a 32-bit long.
        if ((args.size() != 3 && !any) ||
            !scenarioCallEntry(args[any ? 0 : 1], e.entry) ||
            (!any && e.entry == UFSIM_GET_SCANNER_NUMBER) ||
            !integer(args.back(), -2147483647L - 1, 2147483647L, e.code) ||
            e.code == 0) {
          return failAt(lineNo,
                        "expected: fail <name> capture|info|fetch|id|fingeron"
                        " <code> | fail count <code> (code not 0)");
        }
        e.kind = ScenarioEvent::FAIL;
        if (!any) {
          e.name = args[0];
          used.emplace_back(e.name, lineNo);
        }
        out.push_back(std::move(e));
        if (out.size() > kMaxEvents) return failAt(lineNo, "too many events");
        continue;
      }
      if (args.empty())
        return failAt(lineNo, "'" + cmd + "' needs a scanner name");
      e.name = args[0];
      if (cmd == "attach") {
        if (!attach(lineNo, args, e)) return false;
        attached.insert(e.name);
      } else if (cmd == "place") {
        if (!place(lineNo, args, e)) return false;
      } else if (cmd == "lift" || cmd == "detach") {
        if (args.size() != 1)
          return failAt(lineNo, "expected: " + cmd + " <name>");
        e.kind = cmd == "lift" ? ScenarioEvent::LIFT : ScenarioEvent::DETACH;
      } else {
        return failAt(lineNo, "unknown command '" + cmd + "'");
      }
      // Only noted here and checked after the last line, so a name may be used above the line that
      // attaches it.
      if (e.kind != ScenarioEvent::ATTACH) used.emplace_back(e.name, lineNo);
      out.push_back(std::move(e));
      if (out.size() > kMaxEvents) return failAt(lineNo, "too many events");
    }
    // Reported at the repeat line that opened the block, as the end of the file would not show
    // which one was left open.
    if (inBlock) return failAt(blockLine, "repeat without end");
    return true;
  }

  bool attach(int lineNo, const std::vector<std::string>& a, ScenarioEvent& e) {
    e.kind = ScenarioEvent::ATTACH;
    if (a.size() < 2 || a[1].size() > UFSIM_MAX_ID_LENGTH) {
      return failAt(
          lineNo,
          "expected: attach <name> <id of 1 to 39 characters> [options]");
    }
    e.id = a[1];
    // Options come in key and value pairs after the name and ID. Those not given leave the event's
    // defaults in place, and a key given twice takes its last value.
    for (size_t k = 2; k < a.size(); k += 2) {
      if (k + 1 >= a.size())
        return failAt(lineNo, "option '" + a[k] + "' needs a value");
      const std::string& key = a[k];
      const std::string& v = a[k + 1];
      bool ok = false;
      if (key == "size") {
        auto x = v.find('x');
        // The test for a missing 'x' must come first, because the substr calls rely on a real
        // position. "256x360" gives width 256 and height 360.
        ok = x != std::string::npos &&
             integer(v.substr(0, x), 1, kMaxImageSide, e.width) &&
             integer(v.substr(x + 1), 1, kMaxImageSide, e.height);
      } else if (key == "dpi") {
        ok = integer(v, 50, 5000, e.dpi);
      } else if (key == "capture") {
        ok = integer(v, 0, 600000, e.captureMs);
      } else if (key == "fingeron") {
        ok = integer(v, 0, 600000, e.fingerOnMs);
      } else if (key == "idhex") {
        // The ID's bytes in hex, for IDs a word cannot hold (blanks, '#'):
        // they replace the <id> word, which stays for the reader.
        ok = v.size() % 2 == 0 && !v.empty() &&
             v.size() / 2 <= size_t(UFSIM_MAX_ID_LENGTH);
        std::string id;
        for (size_t c = 0; ok && c < v.size(); c += 2) {
          ok = std::isxdigit(static_cast<unsigned char>(v[c])) &&
               std::isxdigit(static_cast<unsigned char>(v[c + 1]));
          const long byte =
              ok ? std::strtol(v.substr(c, 2).c_str(), nullptr, 16) : 0;
          // Only printable ASCII is accepted, so no zero byte can end the ID early. "2341" becomes
          // "#A".
          ok = ok && byte >= 0x20 && byte < 0x7f;
          id += char(byte);
        }
        if (ok) e.id = id;
      } else {
        return failAt(lineNo, "unknown attach option '" + key + "'");
      }
      if (!ok) return failAt(lineNo, "bad value '" + v + "' for " + key);
    }
    return true;
  }

  bool place(int lineNo, std::vector<std::string> a, ScenarioEvent& e) {
    // A trailing "hard" puts a generated finger down carelessly.
    if (a.size() > 3 && a.back() == "hard" && a[1] != "file") {
      e.hard = true;
      a.pop_back();
    }
    const bool named = a.size() == 5 && a[3] == "class" && a[1] != "file";
    if (a.size() != 3 && !named) {
      return failAt(lineNo,
                    "expected: place <name> finger <n> | seed <n> [class "
                    "<class>] [hard] | file <path>");
    }
    if (named && !parseFingerClass(a[4].c_str(), e.fingerClass)) {
      return failAt(lineNo, "unknown finger class '" + a[4] +
                                "' (known: " + fingerClassNames() + ")");
    }
    if (a[1] == "finger") {
      e.kind = ScenarioEvent::PLACE_FINGER;
      if (!integer(a[2], 0, 1000000, e.finger))
        return failAt(lineNo, "bad finger number");
    } else if (a[1] == "seed") {
      e.kind = ScenarioEvent::PLACE_SEED;
      char* end = nullptr;
      errno = 0;
      // Base 0 also accepts hex with 0x and octal with a leading 0, so "010" is seed 8. strtoull
      // would wrap a negative number into a large positive one without an error, hence the
      // separate test for '-'.
      e.seed = std::strtoull(a[2].c_str(), &end, 0);
      if (errno || *end != '\0' || a[2][0] == '-')
        return failAt(lineNo, "bad seed");
    } else if (a[1] == "file") {
      e.kind = ScenarioEvent::PLACE_IMAGE;
      std::string file = isAbsolutePath(a[2]) ? a[2] : dir + a[2];
      // A new path creates an empty entry, which is filled only after a successful load. A failed
      // load ends the whole parse, so the empty entry is never used.
      auto& cached = images[file];
      if (!cached) {
        auto img = std::make_shared<GreyImage>();
        std::string why;
        if (!loadGreyImage(file, *img, why)) return failAt(lineNo, why);
        cached = img;
      }
      e.image = cached;
      e.imageFile = file;
    } else {
      return failAt(lineNo, "expected finger, seed or file after the name");
    }
    return true;
  }
};

}  // namespace

bool parseScenario(const std::string& path, std::vector<ScenarioEvent>& events,
                   std::string& error) {
  // A recording folder is played directly, without a scenario around it. Its events come back
  // already sorted and its scanners keep their plain labels. A warning is printed but does not
  // make the parse fail.
  if (isRecording(path)) {
    std::string warning;
    if (!parseReplay(path, events, error, &warning)) return false;
    if (!warning.empty()) std::fprintf(stderr, "ufsim: %s\n", warning.c_str());
    return true;
  }
  Parser p;
  p.path = path;
  auto slash = path.find_last_of(kPathSeparators);
  // The trailing separator is kept so that names can simply be appended. With no separator in the
  // path, names resolve against the working directory.
  p.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::ifstream in(fileSystemPath(path));
  if (!in) {
    error = path + ": cannot open scenario file";
    return false;
  }
  for (std::string line; std::getline(in, line);) p.lines.push_back(line);
  std::vector<ScenarioEvent> out;
  if (!p.block(0, false, 0, out)) {
    error = p.error;
    return false;
  }
  // Checks only that some attach or replay line supplies the name, not that the scanner is
  // attached at the time of the event.
  for (auto& [name, line] : p.used) {
    if (!p.attached.count(name)) {
      error = path + ":" + std::to_string(line) + ": scanner '" + name +
              "' is never attached";
      return false;
    }
  }
  // Stability matters: events at the same time stay in the order they were expanded, so an attach
  // followed by a place at the same second still plays in that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) {
                     return a.at < b.at;
                   });
  // The caller's list is replaced only here, so a scenario file that fails to parse leaves it
  // untouched.
  events = std::move(out);
  return true;
}
