// SPDX-License-Identifier: Apache-2.0
// Replay: reads the record line by line (nlohmann-json), checks every line
// before anything is inferred, then walks the calls in time order per scanner.
#include "simulator/Replay.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "png/FilePath.h"
#include "recorder/RecordFormat.h"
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
  int width = 0, height = 0, dpi = 0;      // image info
  int finger = -1;                         // IsFingerOn's output
  std::shared_ptr<const GreyImage> image;  // GetCaptureImageBuffer
  std::string imageFile;
};

bool isPerScanner(ufsim_entry e) {
  return e != UFSIM_INIT && e != UFSIM_UNINIT &&
         e != UFSIM_GET_SCANNER_NUMBER && e != UFSIM_GET_SCANNER_HANDLE;
}

struct Reader {
  std::string folder;
  std::string file;  // folder/record.jsonl, as errors name it
  std::string error;
  std::map<std::string, std::shared_ptr<const GreyImage>> images;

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
    const std::string path = folder + "/" + name;
    auto& cached = images[path];
    if (!cached) {
      auto img = std::make_shared<GreyImage>();
      std::string why;
      if (!loadGreyImage(path, *img, why)) return failAt(line, why);
      cached = img;
    }
    if (cached->width != c.width || cached->height != c.height) {
      return failAt(line, "image '" + name + "' is " +
                              std::to_string(cached->width) + "x" +
                              std::to_string(cached->height) +
                              ", the record says " + std::to_string(c.width) +
                              "x" + std::to_string(c.height));
    }
    c.image = cached;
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

  bool read(std::vector<Call>& calls) {
    std::ifstream in(fileSystemPath(file), std::ios::binary);
    if (!in) {
      error = file + ": cannot open the record (not a recording?)";
      return false;
    }
    std::string text;
    int line = 0;
    bool ended = false;
    bool cut = false;
    while (std::getline(in, text)) {
      ++line;
      cut = in.eof();  // the last line lacks its newline
      if (ended) return failAt(line, "lines after the end line");
      if (line == 1) {
        if (!header(text)) return false;
        continue;
      }
      json j;
      try {
        j = json::parse(text);
      } catch (const json::exception&) {
        return failAt(line, cut ? "the line is cut short (truncated record?)"
                                : "not valid JSON");
      }
      if (!j.is_object()) return failAt(line, "not a JSON object");
      if (j.contains("end")) {
        ended = true;
        continue;
      }
      Call c;
      c.line = line;
      if (!call(j, line, c)) return false;
      calls.push_back(std::move(c));
    }
    if (line == 0) return failAt(1, "empty record");
    if (!ended) {
      return failAt(line, "the record ends without its end line (truncated?)");
    }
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
    for (size_t k = 0; k < calls.size(); ++k) {
      const Call& c = *calls[k];
      if (c.entry != UFSIM_CAPTURE_SINGLE_IMAGE || c.end >= stop) continue;
      if (c.result != 0) {
        if (!abortedBetween(calls, c.t, c.end)) fail(c.end, c, name);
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
      if (fetch && fetch->image) {
        place.image = fetch->image;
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

  static bool abortedBetween(const std::vector<const Call*>& calls,
                             int64_t from, int64_t to) {
    for (const Call* c : calls) {
      if (c->entry == UFSIM_ABORT_CAPTURING && c->t >= from && c->t <= to)
        return true;
    }
    return false;
  }
};

}  // namespace

bool isRecording(const std::string& path) { return isFolder(path); }

bool parseReplay(const std::string& folder, std::vector<ScenarioEvent>& events,
                 std::string& error) {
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
