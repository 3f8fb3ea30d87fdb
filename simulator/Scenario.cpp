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
#include <set>
#include <sstream>

#include "png/FilePath.h"
#include "simulator/ImageSource.h"
#include "simulator/Replay.h"
#include "simulator/Simulator.h"

namespace {

// Read in both directions: scenarioCallEntry() turns the word of a fail line into an entry,
// scenarioCallName() turns an entry back into its word. An entry without a row here prints as "?".
const struct {
  const char* name;
  ufsim_entry entry;
} kCallNames[] = {
    {"capture", UFSIM_CAPTURE_SINGLE_IMAGE},
    {"info", UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO},
    {"fetch", UFSIM_GET_CAPTURE_IMAGE_BUFFER},
    {"id", UFSIM_GET_SCANNER_ID},
    {"fingeron", UFSIM_IS_FINGER_ON},
    {"count", UFSIM_GET_SCANNER_NUMBER},
};

// Upper bound on expanded events, so a typo like "repeat 1000000000" fails.
constexpr size_t kMaxEvents = 1000000;

// State for reading one scenario file. block() calls itself for each repeat, and because `next`
// lives here rather than in block(), the inner call consumes the body's lines and the outer one
// resumes after "end". The first error ends the parse.
struct Parser {
  std::string path;
  std::string dir;  // image file names are relative to the scenario's folder
  std::vector<std::string> lines;
  size_t next = 0;  // index of the next line to read
  std::string error;
  // Keyed by the resolved path, so a file named on several place lines is decoded once and its
  // events share the pixels.
  std::map<std::string, std::shared_ptr<const GreyImage>> images;
  // Compared with `used` only after the whole file is read, so this catches a misspelt name but
  // not a place written before its attach; such a placement is skipped when played.
  std::set<std::string> attached;                 // names seen in attach lines
  std::vector<std::pair<std::string, int>> used;  // name, line

  // Returns false so that a caller can report and give up in one statement.
  bool failAt(int line, const std::string& why) {
    error = path + ":" + std::to_string(line) + ": " + why;
    return false;
  }

  // Accepts a word only if strtod uses all of it: "1.5" passes, "1.5s" does not. strtod also reads
  // "inf" and "nan", which isfinite refuses. `v` may be overwritten even on failure.
  static bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(v) && v >= 0;
  }
  // Decimal only: "0x10" stops at the x and is refused. The callers' bounds must fit an int, since
  // the result is narrowed after the range check; `v` is left alone on failure.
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
    // Seconds since the start of this block, not of the scenario; `base` is added when an event is
    // stored.
    double cursor = 0;
    while (next < lines.size()) {
      const int lineNo = int(next) + 1;
      std::string text = lines[next++];
      // The cut is made before the split into words, so a '#' inside a file name or an ID also
      // starts a comment.
      if (auto hash = text.find('#'); hash != std::string::npos)
        text.erase(hash);
      std::istringstream in(text);
      std::vector<std::string> w;
      for (std::string word; in >> word;) w.push_back(word);
      if (w.empty()) continue;

      size_t i = 0;
      if (w[0] == "at") {
        double t;
        // Three words at least, so that w[i] below exists once i becomes 2.
        if (w.size() < 3 || !number(w[1], t)) {
          return failAt(lineNo, "expected: at <seconds> <command>");
        }
        // The new time stays in force for the lines that follow: after "at 5 lift a", a plain
        // "lift b" also happens at 5. It may go backwards, since parseScenario() sorts the events
        // at the end.
        cursor = t;
        i = 2;
      }
      const std::string& cmd = w[i];
      auto args = std::vector<std::string>(w.begin() + i + 1, w.end());

      if (cmd == "end") {
        if (i != 0 || !args.empty()) return failAt(lineNo, "expected: end");
        if (!inBlock) return failAt(lineNo, "end without repeat");
        // `next` already points past the "end" line, which is where the enclosing block goes on.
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
        // The body is parsed once, with times from 0, and shifted per copy below. Its names thus
        // enter `used` once, however large the count.
        if (!block(0, true, lineNo, body)) return false;
        // Checked before copying, so an oversized repeat costs no memory. The body holds at most a
        // million events and n is at most a million, so the product fits a 64-bit size_t.
        if (body.size() * size_t(n) + out.size() > kMaxEvents) {
          return failAt(lineNo, "repeat expands to too many events");
        }
        for (int k = 0; k < n; ++k) {
          for (ScenarioEvent e : body) {
            // Example: with the cursor at 2, "repeat 3 every 1.5" puts a body event of 0.5 at 2.5,
            // 4.0 and 5.5, and leaves the cursor at 6.5. A body longer than `every` is allowed;
            // its copies then overlap and are interleaved by the final sort.
            e.at += base + cursor + k * every;
            out.push_back(std::move(e));
          }
        }
        cursor += n * every;
        continue;
      }

      // The cursor does not move past the recording: a line after this one runs alongside it
      // unless "wait" or "at" says otherwise.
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
        // Nameless events keep their empty name, because play() takes that as a failure not tied
        // to one scanner. Inside a repeat, the copies share the same prefixed names, so each copy
        // attaches the same labels again.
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
      // Handled before the general name rule below, because the first word may be "count" instead
      // of a scanner. The number of words decides: "fail count 5" is the nameless form, "fail
      // count capture 5" concerns a scanner called count.
      if (cmd == "fail") {
        // fail <name> <call> <code> | fail count <code>
        const bool any = args.size() == 2 && args[0] == "count";
        // The order of the tests matters: the size check guards the indexing, and e.entry is read
        // only once scenarioCallEntry() has set it. The lower bound is written as a difference
        // because 2147483648 does not fit a 32-bit long.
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
      if (e.kind != ScenarioEvent::ATTACH) used.emplace_back(e.name, lineNo);
      out.push_back(std::move(e));
      if (out.size() > kMaxEvents) return failAt(lineNo, "too many events");
    }
    // Reported at the repeat line, which is what the writer has to look at; the end of the file
    // would say nothing about which block is open.
    if (inBlock) return failAt(blockLine, "repeat without end");
    return true;
  }

  // Options come in key and value pairs, and a repeated key overrides the earlier one. Fields
  // without an option keep the event's initial values; play() reads width 0, dpi 0 and a negative
  // time as "not given", which is why 0 ms can be asked for.
  bool attach(int lineNo, const std::vector<std::string>& a, ScenarioEvent& e) {
    e.kind = ScenarioEvent::ATTACH;
    if (a.size() < 2 || a[1].size() > UFSIM_MAX_ID_LENGTH) {
      return failAt(
          lineNo,
          "expected: attach <name> <id of 1 to 39 characters> [options]");
    }
    e.id = a[1];
    for (size_t k = 2; k < a.size(); k += 2) {
      if (k + 1 >= a.size())
        return failAt(lineNo, "option '" + a[k] + "' needs a value");
      const std::string& key = a[k];
      const std::string& v = a[k + 1];
      bool ok = false;
      if (key == "size") {
        auto x = v.find('x');
        // "800x750" gives width 800 and height 750. A value without an x is refused before substr
        // is reached.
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
        // Example: "412042" becomes "A B". The digits are checked first because strtol would also
        // take a sign or a blank, as in "+4". `ok` ends the loop at the first bad pair.
        for (size_t c = 0; ok && c < v.size(); c += 2) {
          ok = std::isxdigit(static_cast<unsigned char>(v[c])) &&
               std::isxdigit(static_cast<unsigned char>(v[c + 1]));
          const long byte =
              ok ? std::strtol(v.substr(c, 2).c_str(), nullptr, 16) : 0;
          // Printable ASCII only, so the ID can hold no zero byte that would cut it short when
          // passed on as a C string.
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

  // The words are taken by value because a trailing "hard" is removed, which leaves two shapes to
  // test: three words, or five with "class". After "file" the word is not removed, so "place s
  // file x hard" ends in the usage error.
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
    // Only the number is stored; plan() derives the seed from it together with the ID of the
    // scanner attached under that name at that time.
    if (a[1] == "finger") {
      e.kind = ScenarioEvent::PLACE_FINGER;
      if (!integer(a[2], 0, 1000000, e.finger))
        return failAt(lineNo, "bad finger number");
    } else if (a[1] == "seed") {
      e.kind = ScenarioEvent::PLACE_SEED;
      char* end = nullptr;
      errno = 0;
      // Base 0 takes decimal, 0x for hex and a leading 0 for octal, so "010" is 8. The minus sign
      // is refused separately, since strtoull would accept "-1" and wrap it to the largest value.
      e.seed = std::strtoull(a[2].c_str(), &end, 0);
      if (errno || *end != '\0' || a[2][0] == '-')
        return failAt(lineNo, "bad seed");
    } else if (a[1] == "file") {
      e.kind = ScenarioEvent::PLACE_IMAGE;
      std::string file = isAbsolutePath(a[2]) ? a[2] : dir + a[2];
      auto& cached = images[file];
      // Decoded while parsing, so a missing or bad file fails here with its line number instead of
      // in the middle of a run.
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

// Leaves `entry` untouched when the name is unknown.
bool scenarioCallEntry(const std::string& name, ufsim_entry& entry) {
  for (const auto& c : kCallNames) {
    if (name == c.name) {
      entry = c.entry;
      return true;
    }
  }
  return false;
}

const char* scenarioCallName(ufsim_entry entry) {
  for (const auto& c : kCallNames) {
    if (entry == c.entry) return c.name;
  }
  return "?";
}

// Takes either a recording folder or a scenario file. For a scenario file, `events` is replaced
// only on success, so a failed parse leaves the caller's list as it was.
bool parseScenario(const std::string& path, std::vector<ScenarioEvent>& events,
                   std::string& error) {
  if (isRecording(path)) {
    std::string warning;
    if (!parseReplay(path, events, error, &warning)) return false;
    if (!warning.empty()) std::fprintf(stderr, "ufsim: %s\n", warning.c_str());
    return true;
  }
  Parser p;
  p.path = path;
  auto slash = path.find_last_of(kPathSeparators);
  // Keeps the trailing separator so names can simply be appended: "sub/demo.txt" gives "sub/", a
  // bare file name gives an empty string.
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
  // Done after the whole file, since an attach may stand on a later line than the use, with an
  // earlier "at".
  for (auto& [name, line] : p.used) {
    if (!p.attached.count(name)) {
      error = path + ":" + std::to_string(line) + ": scanner '" + name +
              "' is never attached";
      return false;
    }
  }
  // The sort must be stable: an attach and a place both at 0 have to stay in file order, or the
  // placement would find no scanner.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) {
                     return a.at < b.at;
                   });
  events = std::move(out);
  return true;
}

// The simulator is held by reference and must outlive the runner, whose destructor still detaches
// scanners through it.
ScenarioRunner::ScenarioRunner(Simulator& s, std::vector<ScenarioEvent> e,
                               std::string name, bool absoluteTimeline)
    : sim(s),
      events(std::move(e)),
      source(std::move(name)),
      absolute(absoluteTimeline) {
  plan();
}

ScenarioRunner::~ScenarioRunner() { stop(); }

namespace {

// How often a held event looks whether the placement before it was captured.
constexpr auto kHoldPoll = std::chrono::milliseconds(2);
// An event played later than this after its time moves the next one on; less
// is the thread's own wake-up, and the next event keeps its time.
constexpr auto kLateSlack = std::chrono::milliseconds(5);
// A replayed image read this much after its time is reported.
constexpr double kReportLateS = 0.1;

}  // namespace

// Walks the events once before the start to list the fingerprint images to generate, so the pool
// can work ahead of the clock. Expects events sorted by time. What it assumes about a scanner must
// match play(), or images would come out in the wrong size or impression.
void ScenarioRunner::plan() {
  // What each name's scanner will be when its events play: the same walk as
  // play() below, so the impression numbers are those the timeline shows.
  struct Scanner {
    bool attached = false;
    std::string id;
    int width = 0, height = 0, dpi = 0;
    std::map<Finger, int> impressions;
  };
  std::map<std::string, Scanner> scanners;
  std::set<Finger> seen;
  // Parallel to `events`: the index of the event's render job, or -1 when it has none.
  jobOf.assign(events.size(), -1);
  for (size_t k = 0; k < events.size(); ++k) {
    const ScenarioEvent& e = events[k];
    // One track per name, in time order. Failures without a scanner share the track of the empty
    // name.
    tracks[e.name].events.push_back(k);
    Scanner& s = scanners[e.name];
    switch (e.kind) {
      case ScenarioEvent::ATTACH:
        // A new attach clears the impression counts too, so numbering restarts at 0 after a
        // replug.
        s = Scanner{};
        s.attached = true;
        s.id = e.id;
        s.width = e.width ? e.width : UFSIM_DEFAULT_WIDTH;
        // Tests the width, not the height, because play() sets both sizes together and only when a
        // width was given.
        s.height = e.width ? e.height : UFSIM_DEFAULT_HEIGHT;
        s.dpi = e.dpi ? e.dpi : UFSIM_DEFAULT_DPI;
        break;
      case ScenarioEvent::DETACH:
        s.attached = false;
        break;
      case ScenarioEvent::PLACE_FINGER:
      case ScenarioEvent::PLACE_SEED: {
        if (!s.attached) break;  // skipped when played
        RenderPool::Job job;
        job.finger.seed = e.kind == ScenarioEvent::PLACE_SEED
                              ? e.seed
                              : fingerSeedFor(s.id.c_str(), e.finger);
        job.finger.fingerClass = e.fingerClass;
        job.finger.hard = e.hard;
        // Counted per scanner and finger: the first placement gets 0, the next one of the same
        // finger 1.
        job.impression = s.impressions[job.finger]++;
        job.width = s.width;
        job.height = s.height;
        job.dpi = s.dpi;
        job.due = e.at;
        // True for the first job of a finger across all scanners, as `seen` is shared by the whole
        // walk.
        job.newFinger = seen.insert(job.finger).second;
        jobOf[k] = long(jobs.size());
        jobs.push_back(job);
        break;
      }
      case ScenarioEvent::PLACE_IMAGE:
      case ScenarioEvent::LIFT:
      case ScenarioEvent::FAIL:
        break;
    }
  }
}

ScenarioRunner::Clock::time_point ScenarioRunner::timeOf(double at) const {
  return t0 + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(at));
}

// Expects track.next to still point at the event in question. play() has already moved it on, so
// it looks up its next event directly.
ScenarioRunner::Clock::time_point ScenarioRunner::followingAt(
    const Track& track) const {
  if (track.next + 1 >= track.events.size()) return Clock::time_point::max();
  return timeOf(events[track.events[track.next + 1]].at);
}

// Events at time 0 are played on the caller's thread, so their scanners are attached when this
// returns; it may wait for images due at 0. The player thread starts only afterwards, so the two
// never walk the tracks at once. If the thread cannot be created, scanners already attached stay
// until stop().
bool ScenarioRunner::start() {
  t0 = Clock::now();
  try {
    // Called when the pool reports progress. The count changes under stopLock so that advance()
    // cannot miss it between testing its condition and going to sleep.
    pool.reset(new RenderPool(jobs, t0, [this] {
      {
        std::lock_guard<std::mutex> g(stopLock);
        ++rendered;
      }
      stopChanged.notify_all();
    }));
  } catch (...) {
    return false;
  }
  if (!pool->start()) return false;
  advance(true);
  try {
    thread = std::thread([this] { advance(false); });
    return true;
  } catch (...) {
    return false;
  }
}

// The order matters: the player thread uses the pool and `handles` without a lock, so it is joined
// before the pool is stopped and the scanners are detached.
void ScenarioRunner::stop() {
  {
    std::lock_guard<std::mutex> g(stopLock);
    stopRequested = true;
  }
  stopChanged.notify_all();
  if (thread.joinable()) thread.join();
  if (pool) pool->stop();
  for (auto& [name, handle] : handles) sim.detach(handle);
  handles.clear();
}

// Plays events one by one, rescanning the tracks after each because playing takes time. With
// `initial` it handles those at time 0 and returns when none is left; otherwise it runs until the
// tracks are used up or stop() is called.
void ScenarioRunner::advance(bool initial) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(stopLock);
      if (stopRequested) return;
      // Taken before the pool is looked at: an image finished during the scan makes `rendered`
      // differ from `seen`, and the wait below ends at once.
      seen = rendered;
    }
    // The next event of each name, at its time or later: after the image it
    // places is made and, when the event before it was late, as far after
    // that one as planned (see Track). Ties go in file order.
    const auto now = Clock::now();
    Track* best = nullptr;
    size_t bestEvent = 0;
    auto bestAt = Clock::time_point::max();
    auto wake = Clock::time_point::max();
    bool pending = false;
    bool dropped = false;  // a placement: look at the tracks again
    for (auto& [name, t] : tracks) {
      if (t.next == t.events.size()) continue;
      const size_t k = t.events[t.next];
      const ScenarioEvent& e = events[k];
      if (initial && e.at > 0) continue;
      pending = true;
      auto at = timeOf(e.at);
      // Example: a finger planned for 1.0 and lifted at 3.0 but placed at 1.5 is lifted at 3.5. If
      // the host has already captured it, the lift goes back to 3.0, or to now if that has passed.
      // An absolute timeline skips this and keeps the planned times.
      if (t.late && !absolute) {
        const auto kept =
            t.lastActual + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(
                                   std::max(0.0, e.at - t.lastPlanned)));
        if (kept > at &&
            !(t.placed && sim.placementTaken(t.placedHandle, t.placement))) {
          at = kept;
          // Nothing here signals a capture, so the hold is polled.
          if (t.placed) wake = std::min(wake, now + kHoldPoll);
        }
      }
      // Waits for an image only while the scanner is attached; without a handle the event goes to
      // play(), which drops the job.
      if (jobOf[k] >= 0 && handles.count(e.name) &&
          pool->state(size_t(jobOf[k])) == RenderPool::State::Pending) {
        if (absolute) {
          // Not made by the time the scanner's next event is due: the
          // placement is dropped, and the timeline goes on as planned.
          const auto following = followingAt(t);
          if (following <= now) {
            pool->drop(size_t(jobOf[k]));
            std::fprintf(stderr,
                         "ufsim: %s:%d: image for scanner '%s' not made "
                         "before its next event was due; placement dropped "
                         "(absolute timeline)\n",
                         source.c_str(), e.line, e.name.c_str());
            ++t.next;
            t.placed = false;
            dropped = true;
            break;
          }
          wake = std::min(wake, following);
        }
        continue;  // its image is not made yet: a worker wakes us
      }
      // Equal times are settled by the index in `events`, which the stable sort left in file
      // order; the order of the names in `tracks` must not decide.
      if (!best || at < bestAt || (at == bestAt && k < bestEvent)) {
        best = &t;
        bestEvent = k;
        bestAt = at;
      }
    }
    if (dropped) continue;
    if (!pending) return;
    // At most one event per pass, so stop requests and newly finished images are looked at between
    // two events.
    if (best && bestAt <= now) {
      play(*best, bestEvent);
      continue;
    }
    if (best) wake = std::min(wake, bestAt);
    std::unique_lock<std::mutex> g(stopLock);
    auto woken = [&] { return stopRequested || rendered != seen; };
    // No deadline means that the pending tracks are all waiting for images, so only a finished
    // image or a stop can wake the thread.
    if (wake == Clock::time_point::max())
      stopChanged.wait(g, woken);
    else
      stopChanged.wait_until(g, wake, woken);
  }
}

// Carries out event k, which must be the track's next one. The track is moved on first, so every
// early return below leaves it past this event, and its timing fields are set for advance() to
// place the following one.
void ScenarioRunner::play(Track& track, size_t k) {
  const ScenarioEvent& e = events[k];
  ++track.next;
  track.lastPlanned = e.at;
  track.lastActual = Clock::now();
  track.late = track.lastActual - timeOf(e.at) > kLateSlack;
  track.placed = false;
  if (e.kind == ScenarioEvent::ATTACH) {
    auto old = handles.find(e.name);
    if (old != handles.end()) sim.detach(old->second);  // attach again: replug
    uint32_t h = 0;
    // A refused attach leaves no handle under the name, so the scanner's later events are skipped
    // until an attach succeeds.
    if (sim.attach(e.id.c_str(), &h) != UFSIM_OK) {
      handles.erase(e.name);
      return;
    }
    handles[e.name] = h;
    if (e.width) sim.setImageSize(h, e.width, e.height);
    if (e.dpi) sim.setResolution(h, e.dpi);
    // The two delays are set by one call, so the one not given is filled with its default.
    if (e.captureMs >= 0 || e.fingerOnMs >= 0) {
      sim.setTiming(
          h, e.captureMs >= 0 ? e.captureMs : UFSIM_DEFAULT_CAPTURE_MS,
          e.fingerOnMs >= 0 ? e.fingerOnMs : UFSIM_DEFAULT_FINGER_ON_MS);
    }
    return;
  }
  // Must come before the handle lookup: the empty name has no handle, and the failure would be
  // skipped.
  if (e.kind == ScenarioEvent::FAIL && e.name.empty()) {
    sim.fail(e.entry, e.code, 1);
    return;
  }
  auto it = handles.find(e.name);
  if (it == handles.end()) {  // detached before: nothing to act on
    // The image will not be used, so the pool is told to give up the job.
    if (jobOf[k] >= 0) pool->drop(size_t(jobOf[k]));
    return;
  }
  const uint32_t h = it->second;
  switch (e.kind) {
    case ScenarioEvent::PLACE_FINGER:
    case ScenarioEvent::PLACE_SEED: {
      if (jobOf[k] < 0) break;
      const RenderPool::Job& job = jobs[size_t(jobOf[k])];
      Simulator::Image image;
      Clock::time_point readyAt;
      if (pool->take(size_t(jobOf[k]), image, readyAt) !=
          RenderPool::State::Ready)
        break;  // the generator refused it
      // Measured to the moment the image was ready, not to now, so it tells a slow generator from
      // a late thread.
      const double late =
          std::chrono::duration<double>(readyAt - timeOf(e.at)).count();
      if (absolute) {
        // track.next is the event after this one now.
        const auto lifted = track.next < track.events.size()
                                ? timeOf(events[track.events[track.next]].at)
                                : Clock::time_point::max();
        const auto now = Clock::now();
        // The scanner's next event is already due, so the finger would be lifted or replaced at
        // once; the placement is left out.
        if (lifted <= now) {
          std::fprintf(
              stderr,
              "ufsim: %s:%d: placement on scanner '%s' %.3f s late, "
              "past its scanner's next event; dropped (absolute "
              "timeline)\n",
              source.c_str(), e.line, e.name.c_str(),
              std::chrono::duration<double>(now - timeOf(e.at)).count());
          break;
        }
        const double lateNow =
            std::chrono::duration<double>(now - timeOf(e.at)).count();
        if (lateNow > std::chrono::duration<double>(kLateSlack).count()) {
          std::fprintf(stderr,
                       "ufsim: %s:%d: placement on scanner '%s' %.3f s late; "
                       "placed now, shortened: the next event keeps its time "
                       "(absolute timeline)\n",
                       source.c_str(), e.line, e.name.c_str(), lateNow);
        }
      } else if (late >= 0.001) {
        std::fprintf(stderr,
                     "ufsim: %s:%d: image for scanner '%s' made %.3f s after "
                     "its time; placed now, for as long as planned\n",
                     source.c_str(), e.line, e.name.c_str(), late);
      }
      uint64_t placement = 0;
      if (sim.placePrepared(h, std::move(image), job.finger, job.impression,
                            &placement) == UFSIM_OK) {
        // Stamped again after the placement, so the planned distance to the next event counts from
        // when the finger was really down. The handle and placement number let advance() ask
        // whether it was captured.
        track.lastActual = Clock::now();
        track.late = track.lastActual - timeOf(e.at) > kLateSlack;
        track.placed = true;
        track.placedHandle = h;
        track.placement = placement;
      }
      break;
    }
    case ScenarioEvent::PLACE_IMAGE: {
      // Images named in a scenario were decoded by the parser and are placed straight from the
      // shared copy.
      if (e.image) {
        sim.placeImage(h, e.image->width, e.image->height,
                       e.image->pixels.data());
        break;
      }
      // A replayed image, decoded now: one at a time, whatever the
      // recording's length. Its header was checked when it was parsed.
      GreyImage image;
      std::string why;
      if (!loadGreyImage(e.imageFile, image, why)) {
        std::fprintf(stderr, "ufsim: %s:%d: %s; the finger is not placed\n",
                     source.c_str(), e.line, why.c_str());
        break;
      }
      sim.placeImage(h, image.width, image.height, image.pixels.data());
      // A large image (or one read after another scanner's) can be placed
      // well after its time: said so, and the scanner's next event keeps its
      // planned distance, so the finger still stays on as long as planned.
      track.lastActual = Clock::now();
      track.late = track.lastActual - timeOf(e.at) > kLateSlack;
      const double late =
          std::chrono::duration<double>(track.lastActual - timeOf(e.at))
              .count();
      if (late >= kReportLateS) {
        std::fprintf(stderr,
                     "ufsim: %s:%d: image for scanner '%s' read %.3f s after "
                     "its time; placed now, for as long as planned\n",
                     source.c_str(), e.line, e.name.c_str(), late);
      }
      break;
    }
    case ScenarioEvent::LIFT:
      sim.liftFinger(h);
      break;
    case ScenarioEvent::DETACH:
      sim.detach(h);
      // Later events for this name find no handle and are skipped until it is attached again.
      handles.erase(it);
      break;
    case ScenarioEvent::FAIL:
      sim.failScanner(h, e.entry, e.code);
      break;
    case ScenarioEvent::ATTACH:
      break;
  }
}
