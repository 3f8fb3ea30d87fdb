// SPDX-License-Identifier: Apache-2.0
// Output: the text and JSON forms of each line.
#include "tools/Output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/Text.h"

namespace {

using Json = nlohmann::ordered_json;

std::string display(const std::string& id) { return id.empty() ? "-" : id; }

// Seconds to the millisecond, as the text lines give them.
double milliseconds(double t) { return std::round(t * 1000) / 1000; }

// One JSON line, all ASCII: names, IDs and file names come from the scanner
// SDK and the command line, so anything beyond ASCII is a \u escape (DEL and
// C1 controls too, which a terminal could obey), and bytes that are not
// UTF-8 become U+FFFD instead of failing the line.
std::string jsonLine(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::string fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string images(int n) {
  return std::to_string(n) + (n == 1 ? " image" : " images");
}

void Printer::line(const std::string& text) {
  if (closed) return;
  clearStatus();
  // Names and IDs come from the scanner SDK: on a terminal, an escape
  // sequence in them is shown, not obeyed. JSON escapes them itself.
  const std::string shown = json ? text : terminalText(text);
  std::fputs(shown.c_str(), stdout);
  std::fputc('\n', stdout);
  drawStatus();
}

void Printer::error(const std::string& text) {
  clearStatus();
  if (!closed) std::fflush(stdout);
  std::fprintf(stderr, "kvcapture: %s\n", terminalText(text).c_str());
  drawStatus();
}

void Printer::event(const EventLine& e) {
  if (watching) watching(e);
  Json j = {{"t", milliseconds(e.t)},
            {"sensor", e.sensor},
            {"scannerId", e.scannerId},
            {"event", e.event}};
  std::string textExtra;
  if (!e.image && !e.file.empty()) {
    j["file"] = e.file;
    textExtra = " " + e.file;
    if (!e.error.empty()) {
      j["error"] = e.error;
      textExtra += ": " + e.error;
    }
  } else if (e.image && !e.dropped.empty()) {
    j["dropped"] = e.dropped;
    textExtra = " dropped: " + e.dropped;
  } else if (e.image) {
    std::string dpi = std::to_string(e.xDpi);
    if (e.yDpi != e.xDpi) dpi += "x" + std::to_string(e.yDpi);
    j["width"] = e.width;
    j["height"] = e.height;
    j["xdpi"] = e.xDpi;
    j["ydpi"] = e.yDpi;
    j["file"] = e.file;
    textExtra = " " + std::to_string(e.width) + "x" + std::to_string(e.height) +
                ", " + dpi + " dpi -> " + e.file;
  }
  if (json) {
    line(jsonLine(j));
  } else {
    char head[64];
    std::snprintf(head, sizeof head, "%9.3f s  ", e.t);
    line(head + e.sensor + "  " + display(e.scannerId) + "  " + e.event +
         textExtra);
  }
}

void Printer::summary(const RunSummary& s) {
  if (summaryWatcher) summaryWatcher(s);
  size_t total = 0;
  for (const SensorSummary& sensor : s.sensors) total += sensor.saved;
  if (json) {
    Json sensors = Json::array();
    for (const SensorSummary& sensor : s.sensors) {
      sensors.push_back({{"sensor", sensor.sensor},
                         {"scannerId", sensor.scannerId},
                         {"images", sensor.saved},
                         {"captured", sensor.captured},
                         {"failed", sensor.failed},
                         {"dropped", sensor.dropped}});
    }
    line(jsonLine({{"event", "summary"},
                   {"t", milliseconds(s.seconds)},
                   {"reason", s.why},
                   {"ok", s.ok},
                   {"images", total},
                   {"out", s.out},
                   {"index", s.index},
                   {"sensors", std::move(sensors)}}));
    return;
  }
  line("Stopped (" + s.why + ") after " + fixed3(s.seconds) + " s: " +
       (s.out.empty() ? std::string("nothing saved (--no-save)")
                      : images(static_cast<int>(total)) + " in " + s.out +
                            "/, index page " + s.index));
  for (const SensorSummary& sensor : s.sensors) {
    // With --no-save, what it captured.
    std::string l = "  " + sensor.sensor + "  " + display(sensor.scannerId) +
                    "  " +
                    (s.out.empty() ? images(sensor.captured) + " captured"
                                   : images(sensor.saved));
    if (sensor.failed) l += ", " + std::to_string(sensor.failed) + " not saved";
    if (sensor.dropped) {
      l += ", " + std::to_string(sensor.dropped) + " dropped";
    }
    line(l);
  }
}

void Printer::listed(const std::string& sensor, const std::string& scannerId) {
  if (json) {
    line(jsonLine(
        {{"event", "sensor"}, {"sensor", sensor}, {"scannerId", scannerId}}));
  } else {
    line(sensor + "  " + display(scannerId));
  }
}

void Printer::setStatus(const std::string& text) {
  status = terminalText(text);
  clearStatus();
  drawStatus();
}

void Printer::endStatus() {
  clearStatus();
  statusShown = false;
  drawStatus();
}

void Printer::clearStatus() {
  if (closed) return;
  if (statusShown && !status.empty()) std::fputs("\r\033[K", stdout);
}

void Printer::drawStatus() {
  if (closed) return;
  if (statusShown && !status.empty()) std::fputs(status.c_str(), stdout);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // The reader went away (a closed pipe) or the disk is full: nothing
    // printed from now on would arrive, so the run should end.
    closed = true;
    closedError = errno != 0 ? errno : EIO;
  }
}
