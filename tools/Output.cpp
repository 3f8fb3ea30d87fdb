// SPDX-License-Identifier: Apache-2.0
// Output: the text and JSON forms of each line.
#include "tools/Output.h"

#include <cerrno>
#include <cstdio>

#include "tools/Text.h"

namespace {

std::string display(const std::string& id) { return id.empty() ? "-" : id; }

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
  std::string jsonExtra;
  std::string textExtra;
  if (!e.image && !e.file.empty()) {
    jsonExtra = ",\"file\":" + jsonString(e.file);
    textExtra = " " + e.file;
    if (!e.error.empty()) {
      jsonExtra += ",\"error\":" + jsonString(e.error);
      textExtra += ": " + e.error;
    }
  } else if (e.image && !e.dropped.empty()) {
    jsonExtra = ",\"dropped\":" + jsonString(e.dropped);
    textExtra = " dropped: " + e.dropped;
  } else if (e.image) {
    std::string dpi = std::to_string(e.xDpi);
    if (e.yDpi != e.xDpi) dpi += "x" + std::to_string(e.yDpi);
    jsonExtra = ",\"width\":" + std::to_string(e.width) +
                ",\"height\":" + std::to_string(e.height) +
                ",\"xdpi\":" + std::to_string(e.xDpi) +
                ",\"ydpi\":" + std::to_string(e.yDpi) +
                ",\"file\":" + jsonString(e.file);
    textExtra = " " + std::to_string(e.width) + "x" + std::to_string(e.height) +
                ", " + dpi + " dpi -> " + e.file;
  }
  if (json) {
    line("{\"t\":" + fixed3(e.t) + ",\"sensor\":" + jsonString(e.sensor) +
         ",\"scannerId\":" + jsonString(e.scannerId) +
         ",\"event\":" + jsonString(e.event) + jsonExtra + "}");
  } else {
    char head[64];
    std::snprintf(head, sizeof head, "%9.3f s  ", e.t);
    line(head + e.sensor + "  " + display(e.scannerId) + "  " + e.event +
         textExtra);
  }
}

void Printer::summary(const RunSummary& s) {
  size_t total = 0;
  for (const SensorSummary& sensor : s.sensors) total += sensor.saved;
  if (json) {
    std::string l = "{\"event\":\"summary\",\"t\":" + fixed3(s.seconds) +
                    ",\"reason\":" + jsonString(s.why) +
                    ",\"ok\":" + (s.ok ? "true" : "false") +
                    ",\"images\":" + std::to_string(total) +
                    ",\"out\":" + jsonString(s.out) +
                    ",\"index\":" + jsonString(s.index) + ",\"sensors\":[";
    bool first = true;
    for (const SensorSummary& sensor : s.sensors) {
      l += std::string(first ? "" : ",") +
           "{\"sensor\":" + jsonString(sensor.sensor) +
           ",\"scannerId\":" + jsonString(sensor.scannerId) +
           ",\"images\":" + std::to_string(sensor.saved) +
           ",\"failed\":" + std::to_string(sensor.failed) +
           ",\"dropped\":" + std::to_string(sensor.dropped) + "}";
      first = false;
    }
    line(l + "]}");
    return;
  }
  line("Stopped (" + s.why + ") after " + fixed3(s.seconds) + " s: " +
       (s.out.empty() ? std::string("nothing saved (--no-save)")
                      : images(static_cast<int>(total)) + " in " + s.out +
                            "/, index page " + s.index));
  for (const SensorSummary& sensor : s.sensors) {
    std::string l = "  " + sensor.sensor + "  " + display(sensor.scannerId) +
                    "  " + images(sensor.saved);
    if (sensor.failed) l += ", " + std::to_string(sensor.failed) + " not saved";
    if (sensor.dropped) {
      l += ", " + std::to_string(sensor.dropped) + " dropped";
    }
    line(l);
  }
}

void Printer::listed(const std::string& sensor, const std::string& scannerId) {
  if (json) {
    line("{\"event\":\"sensor\",\"sensor\":" + jsonString(sensor) +
         ",\"scannerId\":" + jsonString(scannerId) + "}");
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
