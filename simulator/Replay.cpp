// SPDX-License-Identifier: Apache-2.0
// Replay: reads the record line by line (nlohmann-json), checks every line
// before anything is inferred, then walks the calls in time order per scanner.
// Images are checked by their headers here and decoded when served, so a
// recording's memory is its events, not its pixels.
#include "simulator/Replay.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "files/FilePath.h"
#include "record/RecordFormat.h"
#include "simulator/ImageFile.h"
#include "simulator/ufsim.h"

namespace {

using json = nlohmann::json;

// How long before the listing pass that showed a change the scanner is
// plugged or pulled in the replay, so that the replay's own pass sees it.
constexpr int64_t kListingLeadUs = 500000;
// A capture that took this long had waited for a finger, not failed at once.
constexpr int64_t kWaitedUs = 1000;

struct Call {
  int line = 0;
  ufsim_entry entry = UFSIM_INIT;
  int64_t t = 0;    // start, microseconds after the record began
  int64_t end = 0;  // t + duration
  int result = 0;
  uint32_t handle = 0;  // per-scanner calls
  int index = 0;        // GetScannerHandle
  uint32_t listed = 0;  // GetScannerHandle's output
  int count = 0;        // GetScannerNumber's output
  std::string id;       // GetScannerID's output
  bool hasId = false;
  int width = 0, height = 0, dpi = 0;  // image info
  int finger = -1;                     // IsFingerOn's output
  std::string imageFile;  // GetCaptureImageBuffer: the checked image's path
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

using File = std::unique_ptr<FILE, FileCloser>;

// Opens a file of a recording for reading, never through a link: null with
// `link` set for one. (On Windows the check comes just before the open.)
File openNoFollow(const std::string& path, bool& link) {
  link = false;
#ifdef _WIN32
  std::error_code ec;
  link = std::filesystem::is_symlink(
      std::filesystem::symlink_status(fileSystemPath(path), ec));
  return File(link ? nullptr : openFile(path, "rb"));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    link = errno == ELOOP;
    return nullptr;
  }
  File f(::fdopen(fd, "rb"));
  if (!f) ::close(fd);
  return f;
#endif
}

int nextByte(FILE* f) {
#ifdef _WIN32
  return _getc_nolock(f);
#else
  return getc_unlocked(f);
#endif
}

enum class LineRead { Line, End, TooLong };

// The next line of `f` into text, its newline left out (`newline` says
// whether it had one). TooLong past kMaxRecordLine bytes, reading no further:
// a hostile record cannot make the reader hold more than that.
LineRead nextLine(FILE* f, std::string& text, bool& newline) {
  text.clear();
  newline = false;
  for (int c; (c = nextByte(f)) != EOF;) {
    if (c == '\n') {
      newline = true;
      return LineRead::Line;
    }
    if (text.size() >= kMaxRecordLine) return LineRead::TooLong;
    text.push_back(char(c));
  }
  return text.empty() ? LineRead::End : LineRead::Line;
}

// Printable text of outside input, for a message.
std::string printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  return s;
}

bool isPerScanner(ufsim_entry e) {
  return e != UFSIM_INIT && e != UFSIM_UNINIT &&
         e != UFSIM_GET_SCANNER_NUMBER && e != UFSIM_GET_SCANNER_HANDLE;
}

struct Reader {
  std::string folder;
  std::string file;  // folder/record.jsonl, as errors name it
  std::string error;
  std::string warning;  // a record read up to a cut, or marked incomplete
  std::map<std::string, std::pair<int, int>> images;  // path -> size
  bool imagesChecked = false;  // the images folder is one, not a link

  bool failAt(int line, const std::string& why) {
    error = file + ":" + std::to_string(line) + ": " + why;
    return false;
  }

  template <class T>
  bool field(const json& j, int line, const char* name, T& out,
             bool required = true) {
    auto it = j.find(name);
    if (it == j.end()) {
      if (!required) return true;
      return failAt(line, std::string("field '") + name + "' is missing");
    }
    try {
      if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw json::type_error::create(302, "", nullptr);
        out = it->template get<std::string>();
      } else {
        if (!it->is_number_integer())
          throw json::type_error::create(302, "", nullptr);
        const auto v = it->template get<int64_t>();
        if (v < int64_t(std::numeric_limits<T>::min()) ||
            v > int64_t(std::numeric_limits<T>::max()))
          throw json::type_error::create(302, "", nullptr);
        out = T(v);
      }
    } catch (const json::exception&) {
      return failAt(line, std::string("field '") + name + "' has a bad value");
    }
    return true;
  }

  bool header(const std::string& text) {
    json j;
    try {
      j = json::parse(text);
    } catch (const json::exception&) {
      return failAt(1, "not a record (the first line is not JSON)");
    }
    std::string format;
    int version = 0;
    if (!j.is_object() || !field(j, 1, "format", format) ||
        format != kRecordFormat) {
      error.clear();
      return failAt(1, std::string("not a record (no \"format\":\"") +
                           kRecordFormat + "\" header)");
    }
    if (!field(j, 1, "version", version)) return false;
    if (version != kRecordVersion) {
      return failAt(1, "record format version " + std::to_string(version) +
                           "; this simulator reads version " +
                           std::to_string(kRecordVersion));
    }
    return true;
  }

  bool entryOf(const std::string& name, ufsim_entry& e) {
    for (int k = 0; k < UFSIM_ENTRY_COUNT; ++k) {
      if (name == ufsim_entry_name(ufsim_entry(k))) {
        e = ufsim_entry(k);
        return true;
      }
    }
    return false;
  }

  bool image(int line, const std::string& name, Call& c) {
    // Only files inside the recording's image folder: a record is outside
    // input and must not name arbitrary paths.
    const std::string prefix = std::string(kRecordImages) + "/";
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        name.find("..") != std::string::npos ||
        name.find_first_of(kPathSeparators, prefix.size()) !=
            std::string::npos ||
        name.size() == prefix.size()) {
      return failAt(
          line, "image '" + name + "' is not a file in " + kRecordImages + "/");
    }
    // Nothing inside a recording is followed: a link there could make the
    // replay (and the converter, which copies the files) read anything.
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!imagesChecked) {
      const std::string dir = folder + "/" + kRecordImages;
      if (!fs::is_directory(fs::symlink_status(fileSystemPath(dir), ec)))
        return failAt(line, dir + " is a link or not a folder: refused");
      imagesChecked = true;
    }
    const std::string path = folder + "/" + name;
    auto found = images.find(path);
    if (found == images.end()) {
      const fs::file_status st = fs::symlink_status(fileSystemPath(path), ec);
      if (fs::exists(st) && !fs::is_regular_file(st))
        return failAt(line,
                      "image '" + name + "' is a link or not a file: refused");
      int w = 0, h = 0;
      std::string why;
      if (!probeGreyImage(path, w, h, why)) return failAt(line, why);
      found = images.emplace(path, std::make_pair(w, h)).first;
    }
    const auto [w, h] = found->second;
    if (w != c.width || h != c.height) {
      return failAt(line, "image '" + name + "' is " + std::to_string(w) + "x" +
                              std::to_string(h) + ", the record says " +
                              std::to_string(c.width) + "x" +
                              std::to_string(c.height));
    }
    c.imageFile = path;
    return true;
  }

  bool call(const json& j, int line, Call& c) {
    std::string entry;
    int64_t dur = 0;
    if (!field(j, line, "entry", entry)) return false;
    if (!entryOf(entry, c.entry))
      return failAt(line, "unknown entry point '" + entry + "'");
    if (!field(j, line, "t", c.t) || !field(j, line, "dur", dur) ||
        !field(j, line, "result", c.result))
      return false;
    // Microseconds; a century bounds them well inside int64_t.
    constexpr int64_t kMaxUs = int64_t(100) * 365 * 24 * 3600 * 1000000;
    if (c.t < 0 || dur < 0 || c.t > kMaxUs || dur > kMaxUs)
      return failAt(line, "time out of range");
    c.end = c.t + dur;
    if (isPerScanner(c.entry) && !field(j, line, "handle", c.handle))
      return false;
    switch (c.entry) {
      case UFSIM_GET_SCANNER_NUMBER:
        return field(j, line, "count", c.count, c.result != 0);
      case UFSIM_GET_SCANNER_HANDLE:
        return field(j, line, "index", c.index) &&
               field(j, line, "listed", c.listed, c.result != 0);
      case UFSIM_GET_SCANNER_ID:
        if (!field(j, line, "id", c.id, false)) return false;
        c.hasId = j.contains("id");
        return true;
      case UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO:
        return field(j, line, "width", c.width, c.result != 0) &&
               field(j, line, "height", c.height, c.result != 0) &&
               field(j, line, "dpi", c.dpi, c.result != 0);
      case UFSIM_GET_CAPTURE_IMAGE_BUFFER: {
        std::string name;
        if (!field(j, line, "image", name, false)) return false;
        if (name.empty()) return true;
        return field(j, line, "width", c.width) &&
               field(j, line, "height", c.height) && image(line, name, c);
      }
      case UFSIM_IS_FINGER_ON:
        return field(j, line, "finger", c.finger, false);
      default:
        return true;
    }
  }

  // The reason a writer left beside a record it could not finish, if any.
  std::string cutMarker() {
    bool link = false;
    File f = openNoFollow(folder + "/" + kRecordCutMarker, link);
    if (!f) return "";
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    std::string why(buf, n);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return printable(why.empty() ? "a write error" : why);
  }

  // A record cut short (a full disk, a crash) is read up to the cut, with a
  // warning naming the line; so is one whose end line says calls are missing.
  bool read(std::vector<Call>& calls) {
    bool link = false;
    File in = openNoFollow(file, link);
    if (!in) {
      error = file + (link ? ": a link: refused (nothing inside a recording "
                             "is followed)"
                           : ": cannot open the record (not a recording?)");
      return false;
    }
    std::string text;
    int line = 0;
    bool ended = false;
    bool newline = false;
    uint64_t held = 0;  // calls the lines stand for, repeats counted
    for (LineRead got;
         (got = nextLine(in.get(), text, newline)) != LineRead::End;) {
      ++line;
      if (got == LineRead::TooLong) {
        return failAt(line, "line longer than " +
                                std::to_string(kMaxRecordLine) +
                                " bytes: not a record line");
      }
      if (ended) return failAt(line, "lines after the end line");
      if (line == 1) {
        if (!header(text)) return false;
        continue;
      }
      json j;
      try {
        j = json::parse(text);
      } catch (const json::exception&) {
        // A last line without its newline is where the writing stopped.
        if (!newline && std::feof(in.get())) return cutAt(line);
        return failAt(line, "not valid JSON");
      }
      if (!j.is_object()) return failAt(line, "not a JSON object");
      if (j.contains("end")) {
        ended = true;
        std::string mark;
        if (!field(j, line, kEndIncomplete, mark, false)) return false;
        if (!mark.empty()) {
          warning = file + ":" + std::to_string(line) +
                    ": the recording is incomplete (" + printable(mark) +
                    "); replaying what it holds";
        }
        checkCount(j, line, held);
        continue;
      }
      Call c;
      c.line = line;
      if (!call(j, line, c)) return false;
      // A line stands for 1 + repeat identical calls.
      int64_t repeat = 0;
      if (!field(j, line, "repeat", repeat, false)) return false;
      if (repeat < 0) return failAt(line, "field 'repeat' has a bad value");
      held += 1 + uint64_t(repeat);
      calls.push_back(std::move(c));
    }
    if (std::ferror(in.get())) {
      error = file + ": " + std::strerror(errno);
      return false;
    }
    if (line == 0) return failAt(1, "empty record");
    if (!ended) return cutAt(line + 1);
    return true;
  }

  // The end line's count against the calls read: a record edited by hand,
  // forged, or joined from pieces plays what it holds, with a warning.
  void checkCount(const json& end, int line, uint64_t held) {
    const std::string what = std::to_string(held) +
                             (held == 1 ? " call" : " calls") +
                             "; replaying the calls it holds";
    std::string why;
    auto it = end.find("calls");
    if (it == end.end()) {
      why = "the end line gives no call count, the record holds " + what;
    } else if (!it->is_number_unsigned()) {
      why =
          "the end line's call count is not a count, the record holds " + what;
    } else if (const auto said = it->get<uint64_t>(); said != held) {
      why = "the end line counts " + std::to_string(said) +
            (said == 1 ? " call" : " calls") + ", the record holds " + what;
    } else {
      return;
    }
    warning += (warning.empty() ? "" : "; ") + file + ":" +
               std::to_string(line) + ": " + why;
  }

  bool cutAt(int line) {
    const std::string marker = cutMarker();
    warning =
        file + ":" + std::to_string(line) + ": the record is cut short" +
        (marker.empty() ? std::string(" (no end line)") : " (" + marker + ")") +
        "; replaying the calls before this line";
    return true;
  }
};

// One listing pass: a successful scanner count and the handles read for it.
struct Pass {
  int64_t t = 0;
  int count = 0;
  std::set<int> indexes;
  std::set<uint32_t> handles;
  std::map<uint32_t, int> lines;  // record line that listed each handle
  bool complete() const { return int(indexes.size()) >= count; }
};

int64_t leadBefore(int64_t at, int64_t previous) {
  return at - std::min(kListingLeadUs, (at - previous) / 2);
}

double seconds(int64_t us) { return double(us) / 1e6; }

struct Builder {
  std::vector<ScenarioEvent> out;
  int scanners = 0;

  ScenarioEvent& add(ScenarioEvent::Kind kind, int64_t at, int line,
                     const std::string& name) {
    ScenarioEvent e;
    e.kind = kind;
    e.at = seconds(std::max<int64_t>(at, 0));
    e.line = line;
    e.name = name;
    out.push_back(std::move(e));
    return out.back();
  }
  void fail(int64_t at, const Call& c, const std::string& name) {
    ScenarioEvent& e = add(ScenarioEvent::FAIL, at, c.line, name);
    e.entry = c.entry;
    e.code = c.result;
  }

  // One scanner's stay, calls [from, to) of its handle in time order.
  void scanner(uint32_t handle, int64_t plugAt, int plugLine,
               std::optional<int64_t> pullAt,
               const std::vector<const Call*>& calls) {
    const std::string name = "r" + std::to_string(++scanners);
    // What the scanner reported about itself.
    const Call* idCall = nullptr;
    const Call* idFailure = nullptr;
    const Call* info = nullptr;
    std::vector<int64_t> fingerOnUs;
    for (const Call* c : calls) {
      if (c->entry == UFSIM_GET_SCANNER_ID) {
        if (c->result == 0 && c->hasId && !idCall) idCall = c;
        if (c->result != 0 && !idFailure && !idCall) idFailure = c;
      }
      if (c->entry == UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO && c->result == 0 &&
          !info && c->dpi >= 50 && c->dpi <= 5000)
        info = c;
      if (c->entry == UFSIM_IS_FINGER_ON && c->result == 0)
        fingerOnUs.push_back(c->end - c->t);
    }
    ScenarioEvent& attach = add(ScenarioEvent::ATTACH, plugAt, plugLine, name);
    if (idCall && !idCall->id.empty() &&
        idCall->id.size() <= UFSIM_MAX_ID_LENGTH) {
      attach.id = idCall->id;
    } else {
      char fallback[24];
      std::snprintf(fallback, sizeof fallback, "REC-%08X", handle);
      attach.id = fallback;
    }
    if (info) attach.dpi = info->dpi;
    attach.captureMs = 0;  // the finger is placed when the capture returned
    if (!fingerOnUs.empty()) {
      std::nth_element(fingerOnUs.begin(),
                       fingerOnUs.begin() + fingerOnUs.size() / 2,
                       fingerOnUs.end());
      attach.fingerOnMs = int(std::clamp<int64_t>(
          (fingerOnUs[fingerOnUs.size() / 2] + 500) / 1000, 0, 1000));
    }
    if (idFailure) fail(plugAt, *idFailure, name);

    const int64_t stop = pullAt ? *pullAt : INT64_MAX;
    // Abort times in order, for the failed captures to look up.
    std::vector<int64_t> aborts;
    for (const Call* c : calls)
      if (c->entry == UFSIM_ABORT_CAPTURING) aborts.push_back(c->t);
    for (size_t k = 0; k < calls.size(); ++k) {
      const Call& c = *calls[k];
      if (c.entry != UFSIM_CAPTURE_SINGLE_IMAGE || c.end >= stop) continue;
      if (c.result != 0) {
        if (!abortedBetween(aborts, c.t, c.end)) fail(c.end, c, name);
        continue;
      }
      // The cycle of this capture: up to the next capture.
      const Call* fetch = nullptr;
      bool lifted = false;
      for (size_t n = k + 1; n < calls.size(); ++n) {
        const Call& d = *calls[n];
        if (d.entry == UFSIM_CAPTURE_SINGLE_IMAGE || d.t >= stop) break;
        if (d.entry == UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO && d.result != 0)
          fail(c.end, d, name);
        if (d.entry == UFSIM_GET_CAPTURE_IMAGE_BUFFER && !fetch) {
          fetch = &d;
          if (d.result != 0) fail(c.end, d, name);
        }
        if (d.entry == UFSIM_IS_FINGER_ON && !lifted &&
            (d.result != 0 || d.finger == 0)) {
          if (d.result != 0) fail(d.t, d, name);
          add(ScenarioEvent::LIFT, d.t, d.line, name);
          lifted = true;
        }
      }
      ScenarioEvent& place =
          add(ScenarioEvent::PLACE_IMAGE, c.end, c.line, name);
      if (fetch && !fetch->imageFile.empty()) {
        // Decoded when it is served (ScenarioRunner), not now.
        place.imageFile = fetch->imageFile;
      } else {
        // No image came with it: any image will do, its fetch failed.
        auto blank = std::make_shared<GreyImage>();
        blank->width = blank->height = 1;
        blank->pixels.assign(1, 255);
        place.image = blank;
      }
    }
    if (!pullAt) return;
    // A capture that the pull ended answers the recorded code, then the
    // scanner goes.
    int pullLine = plugLine;
    for (const Call* c : calls) {
      if (c->result != 0 && c->end >= *pullAt) {
        pullLine = c->line;
        if (c->entry == UFSIM_CAPTURE_SINGLE_IMAGE && c->end == *pullAt)
          fail(*pullAt, *c, name);
        break;
      }
    }
    add(ScenarioEvent::DETACH, *pullAt, pullLine, name);
  }

  // Whether an abort began in [from, to]; `aborts` sorted.
  static bool abortedBetween(const std::vector<int64_t>& aborts, int64_t from,
                             int64_t to) {
    auto it = std::lower_bound(aborts.begin(), aborts.end(), from);
    return it != aborts.end() && *it <= to;
  }
};

}  // namespace

bool isRecording(const std::string& path) { return isFolder(path); }

bool parseReplay(const std::string& folder, std::vector<ScenarioEvent>& events,
                 std::string& error, std::string* warning) {
  Reader r;
  r.folder = folder;
  while (r.folder.size() > 1 && r.folder.back() == '/') r.folder.pop_back();
  r.file = r.folder + "/" + kRecordFile;
  std::vector<Call> calls;
  try {
    if (!r.read(calls)) {
      error = r.error;
      return false;
    }
  } catch (const std::exception& e) {
    error = r.file + ": " + e.what();
    return false;
  }
  if (warning) *warning = r.warning;
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.t < b.t; });

  // Listing passes, and the calls of each handle.
  std::vector<Pass> passes;
  std::map<uint32_t, std::vector<const Call*>> byHandle;
  Builder b;
  int64_t lastCountEnd = 0;
  for (const Call& c : calls) {
    if (c.entry == UFSIM_GET_SCANNER_NUMBER) {
      if (c.result == 0) {
        passes.push_back(Pass{c.t, std::max(c.count, 0), {}, {}, {}});
      } else {
        b.fail(lastCountEnd, c, "");
      }
      lastCountEnd = c.end;
    } else if (c.entry == UFSIM_GET_SCANNER_HANDLE && c.result == 0 &&
               !passes.empty() && c.index >= 0 &&
               c.index < passes.back().count) {
      passes.back().indexes.insert(c.index);
      passes.back().handles.insert(c.listed);
      passes.back().lines.emplace(c.listed, c.line);
    } else if (isPerScanner(c.entry)) {
      byHandle[c.handle].push_back(&c);
    }
  }

  // Each handle's stays: from the first pass listing it to the first complete
  // pass that does not.
  struct Stay {
    uint32_t handle;
    int64_t plugAt;
    std::optional<int64_t> pullAt;
    int64_t listedUntil;  // start of the last pass that listed it
    int line;             // record line that first listed it
  };
  std::vector<Stay> stays;
  std::map<uint32_t, size_t> open;  // handle -> index in stays
  for (size_t p = 0; p < passes.size(); ++p) {
    const Pass& pass = passes[p];
    for (uint32_t h : pass.handles) {
      auto it = open.find(h);
      if (it != open.end()) {
        stays[it->second].listedUntil = pass.t;
        continue;
      }
      const int64_t plugAt = p == 0 ? 0 : leadBefore(pass.t, passes[p - 1].t);
      open[h] = stays.size();
      stays.push_back(Stay{h, plugAt, std::nullopt, pass.t, pass.lines.at(h)});
    }
    if (!pass.complete()) continue;
    for (auto it = open.begin(); it != open.end();) {
      if (pass.handles.count(it->first)) {
        ++it;
        continue;
      }
      Stay& s = stays[it->second];
      s.pullAt = leadBefore(pass.t, passes[p - 1].t);
      // Pulled during a call: the failures that led up to the pass tell when.
      // A capture that had waited and failed is where the scanner went (the
      // calls after it fail at once); else the first of those failures.
      const Call* firstFailure = nullptr;
      const Call* lastWait = nullptr;
      for (const Call* c : byHandle[s.handle]) {
        if (c->end < s.listedUntil || c->t >= pass.t) continue;
        if (c->result == 0) {
          firstFailure = lastWait = nullptr;
          continue;
        }
        if (!firstFailure) firstFailure = c;
        if (c->entry == UFSIM_CAPTURE_SINGLE_IMAGE &&
            c->end - c->t >= kWaitedUs)
          lastWait = c;
      }
      if (lastWait) {
        s.pullAt = lastWait->end;
      } else if (firstFailure) {
        s.pullAt = firstFailure->entry == UFSIM_CAPTURE_SINGLE_IMAGE
                       ? firstFailure->end
                       : firstFailure->t;
      }
      it = open.erase(it);
    }
  }

  for (const Stay& s : stays) {
    std::vector<const Call*> mine;
    for (const Call* c : byHandle[s.handle]) {
      if (c->end < s.plugAt || (s.pullAt && c->t > *s.pullAt)) continue;
      mine.push_back(c);
    }
    b.scanner(s.handle, s.plugAt, s.line, s.pullAt, mine);
  }
  std::stable_sort(b.out.begin(), b.out.end(),
                   [](const ScenarioEvent& x, const ScenarioEvent& y) {
                     return x.at < y.at;
                   });
  events = std::move(b.out);
  return true;
}
