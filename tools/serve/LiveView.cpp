// SPDX-License-Identifier: Apache-2.0
// LiveView: the tiles, the log, the encoder thread and the streams' cursors.
#include "tools/serve/LiveView.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "png/PngMemory.h"

namespace {

// Names and IDs come from the scanner SDK: bytes that are not UTF-8 are
// replaced rather than refused. The page shows every string as text.
std::string dumpJson(const nlohmann::json& j) {
  // An indent of -1 keeps the JSON on a single line, and line breaks inside strings come out
  // escaped, which putEvent relies on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One Server-Sent Event; the JSON has no line break of its own.
void putEvent(std::string& out, const char* name, const std::string& json) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  // The blank line ends the event; without it the browser would read the next one as part of this
  // one.
  out += "\n\n";
}

// Three decimals are all a page shows.
double rounded(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the encoder must be joined
// here even if nobody called stop().
LiveView::~LiveView() { stop(); }

bool LiveView::start() {
  try {
    encoder = std::thread([this] { encodeLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LiveView::stop() {
  {
    // Set under the lock so that a thread between its check of stopping and its sleep cannot miss
    // the notifications below. The join comes after the lock is released, since encodeLoop must
    // take it to see the flag.
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  workCv.notify_all();
  changedCv.notify_all();
  if (encoder.joinable()) encoder.join();
}

LiveView::Tile& LiveView::tile(const std::string& sensor) {
  // The first mention of a sensor creates its tile. Map references stay valid when other sensors
  // are added.
  return tiles[sensor];
}

void LiveView::touch(Tile& t) { t.changed = ++version; }

void LiveView::event(const EventLine& e) {
  nlohmann::json j = {{"t", rounded(e.t)},
                      {"sensor", e.sensor},
                      {"scannerId", e.scannerId},
                      {"event", e.event}};
  if (e.image && e.dropped.empty()) {
    j["width"] = e.width;
    j["height"] = e.height;
    j["file"] = e.file;
  }
  if (!e.dropped.empty()) j["dropped"] = e.dropped;
  if (!e.image && !e.file.empty()) j["file"] = e.file;
  if (!e.error.empty()) j["error"] = e.error;
  // The JSON is built before the lock is taken, so streams and encoder are not held up by it.
  std::string line = dumpJson(j);
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!e.sensor.empty()) {
      Tile& t = tile(e.sensor);
      if (!e.scannerId.empty()) t.scannerId = e.scannerId;
      if (e.event == "plugged") {
        t.state = "plugged";
      } else if (e.event == "unplugged") {
        t.state = "unplugged";
        t.capturing = false;
      } else if (e.event == "placed") {
        t.state = "placed";
      } else if (e.event == "removed") {
        t.state = "removed";
      } else if (e.event == "stopped") {
        t.state = "stopped";
      } else if (e.image && e.dropped.empty()) {
        t.images += 1;
        t.width = e.width, t.height = e.height;
        t.xDpi = e.xDpi, t.yDpi = e.yDpi;
      } else if (e.image) {
        t.drops += 1;
      }
      touch(t);
    }
    // Raised here as well as in touch(), because a line without a sensor touches no tile and would
    // otherwise wake no stream. A double step does no harm: versions are only compared.
    ++version;
    // Numbers start at 1, so a cursor's line of 0 means nothing sent yet.
    log.push_back({++lines, std::move(line)});
    if (log.size() > kLogLines) log.pop_front();
  }
  changedCv.notify_all();
}

void LiveView::frame(const std::string& sensor, int32_t width, int32_t height,
                     int32_t xDpi, int32_t yDpi, const unsigned char* pixels) {
  if (width <= 0 || height <= 0 || !pixels) return;
  // Widened before multiplying, so that the product is not computed in 32 bits.
  const size_t size = static_cast<size_t>(width) * height;
  std::vector<unsigned char> copy;
  try {
    copy.assign(pixels, pixels + size);
  } catch (const std::bad_alloc&) {
    return;  // the live view goes without this one
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    Tile& t = tile(sensor);
    t.frames += 1;
    t.xDpi = xDpi, t.yDpi = yDpi;
    Pending& p = pending[sensor];
    // A sensor stands in the waiting queue exactly once while it has pending pixels. If frames 7,
    // 8 and 9 arrive before the encoder gets there, 9 is encoded, skipped rises by 2, and the
    // sensor keeps its place in the queue.
    if (p.pixels.empty()) {
      waiting.push_back(sensor);
    } else {
      skipped += 1;
    }
    p.number = t.frames;
    p.width = width;
    p.height = height;
    p.xDpi = xDpi;
    p.yDpi = yDpi;
    p.pixels = std::move(copy);
  }
  // No touch() here: pages hear of a frame once encodeLoop has put its image on the tile.
  workCv.notify_one();
}

void LiveView::capturing(const std::string& sensor, bool on) {
  {
    std::lock_guard<std::mutex> hold(lock);
    Tile& t = tile(sensor);
    t.capturing = on;
    t.controlled = true;
    if (on) {
      t.state = "waiting";
    } else if (t.state != "unplugged") {
      t.state = "stopped";
    }
    touch(t);
  }
  changedCv.notify_all();
}

void LiveView::end(const RunSummary& s) {
  nlohmann::json sensors = nlohmann::json::array();
  for (const SensorSummary& sensor : s.sensors) {
    sensors.push_back({{"sensor", sensor.sensor},
                       {"scannerId", sensor.scannerId},
                       {"captured", sensor.captured},
                       {"saved", sensor.saved},
                       {"failed", sensor.failed},
                       {"dropped", sensor.dropped}});
  }
  std::string json = dumpJson({{"seconds", rounded(s.seconds)},
                               {"why", s.why},
                               {"ok", s.ok},
                               {"saved", !s.out.empty()},
                               {"sensors", std::move(sensors)}});
  {
    std::lock_guard<std::mutex> hold(lock);
    // A non-empty summary is also the sign that the run is over; nextUpdate tests for it.
    summary = std::move(json);
    ++version;
  }
  changedCv.notify_all();
}

bool LiveView::controls(const std::string& sensor) const {
  std::lock_guard<std::mutex> hold(lock);
  // Looked up with find, so asking about an unknown sensor does not create a tile.
  auto it = tiles.find(sensor);
  return it != tiles.end() && it->second.controlled;
}

void LiveView::encodeLoop() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    workCv.wait(hold, [this] { return stopping || !waiting.empty(); });
    if (stopping) return;
    // The first waiting sensor whose tile may change again (oldest first,
    // so every sensor gets its turn); if none may yet, wait for the soonest.
    const std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::now();
    auto next = waiting.end();
    std::chrono::steady_clock::time_point soonest =
        std::chrono::steady_clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      // A new tile's due time is the clock's epoch, so its first frame need not wait.
      const std::chrono::steady_clock::time_point due = tile(*it).due;
      if (due <= now) {
        next = it;
        break;
      }
      soonest = std::min(soonest, due);
    }
    if (next == waiting.end()) {
      // A new frame or stop() ends this wait early; either way the loop checks stopping and scans
      // the queue afresh.
      workCv.wait_until(hold, soonest);
      continue;
    }
    const std::string sensor = std::move(*next);
    waiting.erase(next);
    // Taken out of both containers before unlocking, so a frame that arrives during the encoding
    // queues the sensor again.
    Pending work = std::move(pending[sensor]);
    pending.erase(sensor);
    // Counted from the start of the work, not its end: a frame begun at 1000 ms and encoded in 30
    // allows the next at 1200, not 1230.
    tile(sensor).due = now + kFrameInterval;
    hold.unlock();
    auto image = std::make_shared<LiveImage>();
    image->number = work.number;
    bool ok = false;
    try {
      ok = encodeGreyPng(work.width, work.height, work.pixels.data(),
                         image->png, work.xDpi, work.yDpi);
      image->figures =
          measures::measureFigures(work.pixels.data(), work.width, work.height);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    hold.lock();
    // On failure the tile keeps its previous image, and the interval is used up all the same.
    if (!ok) continue;
    Tile& t = tile(sensor);
    // The pointer is swapped, the old image is not altered: a request still sending it holds its
    // own reference.
    t.image = std::move(image);
    t.width = work.width, t.height = work.height;
    encoded += 1;
    touch(t);
    changedCv.notify_all();
  }
}

std::string LiveView::tileJson(const std::string& sensor, const Tile& t) const {
  nlohmann::json j = {{"sensor", sensor},   {"scannerId", t.scannerId},
                      {"state", t.state},   {"capturing", t.capturing},
                      {"images", t.images}, {"drops", t.drops},
                      {"width", t.width},   {"height", t.height},
                      {"xDpi", t.xDpi},     {"yDpi", t.yDpi},
                      {"frame", nullptr}};
  if (t.image) {
    j["frame"] = t.image->number;
    j["coverage"] = rounded(t.image->figures.coverage);
    j["contrast"] = rounded(t.image->figures.contrast);
    j["clarity"] = rounded(t.image->figures.clarity);
  }
  return dumpJson(j);
}

bool LiveView::nextUpdate(Cursor& cursor, std::chrono::milliseconds wait,
                          std::string& out) {
  out.clear();
  std::unique_lock<std::mutex> hold(lock);
  // The call that sent the summary returned true so that its text goes out; this one ends the
  // stream.
  if (cursor.ended) return false;
  // The predicate compares versions, so a change made between two calls is noticed at once,
  // without a notification.
  changedCv.wait_for(hold, wait,
                     [&] { return stopping || version > cursor.seen; });
  if (stopping) return false;
  if (version <= cursor.seen) return true;
  for (const auto& [name, t] : tiles) {
    // Several changes since the last call become one event with the tile's present state.
    if (t.changed > cursor.seen) putEvent(out, "tile", tileJson(name, t));
  }
  // Lines the cursor has not seen; if some of them are no longer kept, the
  // page hears how many it missed.
  if (!log.empty() && log.front().number > cursor.line + 1) {
    putEvent(out, "missed",
             dumpJson({{"lines", log.front().number - cursor.line - 1}}));
  }
  for (const LogLine& line : log) {
    if (line.number > cursor.line) putEvent(out, "log", line.json);
  }
  cursor.line = lines;
  cursor.seen = version;
  if (!summary.empty()) {
    // Sent last, after the final tiles and log lines, as nothing follows it on this stream.
    putEvent(out, "end", summary);
    cursor.ended = true;
  }
  return true;
}

std::shared_ptr<const LiveImage> LiveView::image(
    const std::string& sensor) const {
  std::lock_guard<std::mutex> hold(lock);
  auto it = tiles.find(sensor);
  // The caller shares ownership, so the image outlives the lock and any replacement on the tile.
  return it == tiles.end() ? nullptr : it->second.image;
}

uint64_t LiveView::skippedFrames() const {
  std::lock_guard<std::mutex> hold(lock);
  return skipped;
}

uint64_t LiveView::encodedFrames() const {
  std::lock_guard<std::mutex> hold(lock);
  return encoded;
}
