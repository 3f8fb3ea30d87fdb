// SPDX-License-Identifier: Apache-2.0
// Output: everything kvcapture prints while it runs, as text or as JSON
// lines: the event log, the per-sensor status line, errors, the summary and
// the --list listing. On a terminal (and not --json) a status line is kept at
// the bottom of stdout, redrawn after each log line. Errors always go to
// stderr as text. Main thread only.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// One line of the event log.
struct EventLine {
  double t = 0;  // seconds since the start of the run
  std::string sensor;
  std::string scannerId;  // empty: not known
  std::string event;      // "plugged", "image", ...
  // "image" lines: the image and the file it goes to, or why it was dropped.
  bool image = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
  std::string file;
  std::string dropped;  // not empty: the image was not kept, for this reason
  // "saved" and "not saved" lines (--json only): the file, and why not.
  std::string error;
};

struct SensorSummary {
  std::string sensor;
  std::string scannerId;
  int saved = 0;
  int failed = 0;    // the writer could not save them
  int dropped = 0;   // never reached the writer
  int captured = 0;  // images the run took (all of them, saved or not)
};

struct RunSummary {
  double seconds = 0;
  std::string why;  // "3 images per sensor", "after 2.000 s", ...
  bool ok = false;
  std::string out;    // the output folder
  std::string index;  // the index page
  std::vector<SensorSummary> sensors;
};

// "1.234" (three decimals).
std::string fixed3(double v);
// "1 image", "3 images".
std::string images(int n);

class Printer {
 public:
  Printer(bool jsonLines, bool tty) : json(jsonLines), statusShown(tty) {}

  bool jsonMode() const { return json; }

  // A line as it stands, on stdout.
  void line(const std::string& text);
  // "kvcapture: text" on stderr.
  void error(const std::string& text);
  void event(const EventLine& e);
  // Also hands every event line to watcher (the live page); null: none.
  void watch(std::function<void(const EventLine&)> watcher) {
    watching = std::move(watcher);
  }
  // Also hands it to watcher (the live page).
  void summary(const RunSummary& s);
  void watchSummary(std::function<void(const RunSummary&)> watcher) {
    summaryWatcher = std::move(watcher);
  }
  // One line of --list.
  void listed(const std::string& sensor, const std::string& scannerId);

  // Replaces the status line (terminal only).
  void setStatus(const std::string& text);
  // Removes the status line for good (before the summary).
  void endStatus();

  // True once standard output can take no more (its reader closed it, or a
  // write failed); nothing more is printed there. closedErrno says why.
  bool outputClosed() const { return closed; }
  int closedErrno() const { return closedError; }

 private:
  void clearStatus();
  void drawStatus();

  const bool json;
  std::function<void(const EventLine&)> watching;
  std::function<void(const RunSummary&)> summaryWatcher;
  bool statusShown;
  std::string status;
  bool closed = false;
  int closedError = 0;
};
