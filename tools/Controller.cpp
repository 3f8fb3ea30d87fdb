// SPDX-License-Identifier: Apache-2.0
// Controller: the event loop of a run.
#include "tools/Controller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/Callbacks.h"
#include "tools/ResultText.h"
#include "tools/System.h"
#include "tools/Text.h"

namespace {

// No scanner listed. An SDK counts only the scanners it can open, so a
// scanner the user may not open (USB permissions) looks the same as none.
std::string noScannerText(bool simulate) {
  return simulate ? "no scanner was found: the scenario attached none "
                    "while the run went on"
                  : "no scanner was found; check that it is plugged in and "
                    "that the scanner SDK sees it (or run with --simulate)";
}

// --list: the first monitor pass is over once no plug event came for this
// long. While no sensor at all is listed it waits for one more pass (the
// monitor passes every 5 s), as a scanner attached just after initialize
// shows up only then.
constexpr auto kListQuiet = std::chrono::milliseconds(500);
constexpr auto kListNone = std::chrono::milliseconds(5600);
constexpr auto kListLimit = std::chrono::seconds(8);

}  // namespace

Controller::Controller(const Options& options, KvCaptureBase* capture,
                       ImageWriter* imageWriter, Printer& out, Inbox& messages)
    : opt(options),
      plugin(capture),
      writer(imageWriter),
      print(out),
      inbox(messages) {
  named.insert(opt.sensors.begin(), opt.sensors.end());
}

EndReason Controller::run(Clock::time_point initialized) {
  std::optional<Clock::time_point> deadline;
  if (opt.seconds > 0) {
    deadline = g_start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(opt.seconds));
  }
  lastPlug = initialized;
  while (reason == EndReason::None) {
    // The first monitor pass is taken to be over once plug events have
    // stopped for a moment (or none came in one more pass).
    const Clock::time_point firstPass =
        listed.empty()
            ? initialized + kListNone
            : std::min(lastPlug + kListQuiet, initialized + kListLimit);
    std::optional<Clock::time_point> until = deadline;
    if (opt.list) until = firstPass;
    const bool warnPending = !opt.list && !named.empty() && !unlistedWarned;
    if (warnPending && (!until || firstPass < *until)) until = firstPass;
    Message m;
    if (!inbox.pop(m, until)) {
      if (warnPending && Clock::now() >= firstPass &&
          (!deadline || firstPass < *deadline)) {
        warnUnlisted();
        continue;
      }
      reason = opt.list ? EndReason::Listed : EndReason::Seconds;
      break;
    }
    handle(m);
    if (print.outputClosed() && reason == EndReason::None) {
      reason = EndReason::OutputClosed;
    }
  }
  return reason;
}

void Controller::stopAll() {
  for (auto& [name, sensor] : listed) {
    if (!sensor.capturing) continue;
    stop(name, sensor);
  }
  plugin = nullptr;
}

void Controller::drain() {
  Message m;
  while (inbox.tryPop(m)) handle(m);
}

int Controller::finish(double seconds) {
  print.endStatus();
  if (g_lostMessages.load() != 0) {
    print.error(std::to_string(g_lostMessages.load()) +
                " events or images were lost (out of memory)");
    failed = true;
  }
  if (opt.list) return finishList();
  int status = 0;
  std::string why;
  if (reason == EndReason::OutputClosed) {
    // Nobody reads the summary; a closed pipe (a reader such as head that
    // has what it wanted) needs no message either.
    if (print.closedErrno() != EPIPE) {
      print.error(std::string("cannot write to standard output: ") +
                  std::strerror(print.closedErrno()));
    }
    return kExitFailed;
  }
  if (reason == EndReason::Signal) {
    why = std::string("interrupted by ") + signalName(signalNumber);
    if (opt.count > 0 || opt.seconds > 0) status = 128 + signalNumber;
  } else if (reason == EndReason::Count) {
    why = images(opt.count) + " per sensor";
  } else {
    why = "after " + fixed3(opt.seconds) + " s";
    if (opt.count > 0) {
      print.error("time is up before every sensor had " + images(opt.count));
      failed = true;
    }
  }
  // A signal before the first listing (during a long scenario read, say)
  // ended the run, not a missing scanner.
  if (order.empty() && reason != EndReason::Signal) {
    print.error(noScannerText(opt.simulate));
    failed = true;
  }
  for (const std::string& name : opt.sensors) {
    if (!tally.count(name)) {
      print.error("sensor " + name + " never appeared");
      failed = true;
    }
  }
  int dropped = 0;
  for (const auto& [name, t] : tally) dropped += t.dropped;
  if (dropped > 0) {
    print.error(images(dropped) + " could not be kept (see the log)");
  }
  if (failed && status == 0) status = kExitFailed;

  RunSummary s;
  s.seconds = seconds;
  s.why = why;
  s.ok = status == 0;
  s.out = opt.noSave ? std::string() : opt.out;
  s.index = opt.noSave ? std::string() : opt.out + "/index.html";
  for (const std::string& name : order) {
    const Tally& t = tally[name];
    s.sensors.push_back(
        {name, t.scannerId, t.saved, t.failed, t.dropped, t.accepted});
  }
  print.summary(s);
  return status;
}

bool Controller::selected(const std::string& name) const {
  return named.empty() || named.count(name) != 0;
}

std::string Controller::idOf(const std::string& name) const {
  auto it = listed.find(name);
  if (it != listed.end()) return it->second.scannerId;
  auto t = tally.find(name);
  return t != tally.end() ? t->second.scannerId : std::string();
}

EventLine Controller::eventLine(const Message& m,
                                const std::string& event) const {
  EventLine e;
  e.t = m.t;
  e.sensor = m.sensor;
  e.scannerId = idOf(m.sensor);
  e.event = event;
  return e;
}

void Controller::handle(Message& m) {
  switch (m.kind) {
    case Message::SensorEvent:
      onSensor(m);
      break;
    case Message::FingerEvent: {
      // The finger-removed event that ends a finger cut short by this tool's
      // stop (the count was reached, or the run ended) says so.
      auto t = tally.find(m.sensor);
      // A removal after a restart is a removal again.
      const bool stopped =
          m.code == EVENT_FINGER_REMOVED && t != tally.end() &&
          t->second.stopAt >= 0 && m.t >= t->second.stopAt &&
          !(t->second.startAt > t->second.stopAt && m.t >= t->second.startAt);
      print.event(eventLine(m, stopped ? "stopped" : eventName(m.code)));
      break;
    }
    case Message::Image:
      onImageMessage(m);
      break;
    case Message::ImageDropped: {
      if (reached(m.sensor)) break;  // came in while its capture was stopping
      EventLine e = eventLine(m, "image");
      e.image = true;
      e.dropped = m.text;
      print.event(e);
      tally[m.sensor].dropped += 1;
      failed = true;
      // Once the writer falls behind, images go on being dropped: say so
      // once, and count them in the summary.
      if (m.notKept && notKeptShown) break;
      notKeptShown = notKeptShown || m.notKept;
      print.error(m.sensor + ": image dropped: " + m.text + " (" +
                  std::to_string(m.width) + "x" + std::to_string(m.height) +
                  ")");
      break;
    }
    case Message::Saved:
      tally[m.sensor].saved += 1;
      if (print.jsonMode()) {
        EventLine e = eventLine(m, "saved");
        e.file = m.file;
        print.event(e);
      }
      break;
    case Message::SaveFailed:
      tally[m.sensor].failed += 1;
      if (print.jsonMode()) {
        EventLine e = eventLine(m, "not saved");
        e.file = m.file;
        e.error = m.text;
        print.event(e);
      }
      print.error(m.text);
      failed = true;
      break;
    case Message::PageFailed:
      if (!pageFailed) print.error(m.text);
      pageFailed = true;
      failed = true;
      break;
    case Message::Control:
      onControl(m);
      break;
    case Message::Signal:
      if (reason == EndReason::None) {
        reason = EndReason::Signal;
        signalNumber = m.code;
      }
      break;
  }
}

void Controller::onSensor(const Message& m) {
  if (m.code == EVENT_SENSOR_PLUGGED) {
    lastPlug = Clock::now();
    Listed& sensor = listed[m.sensor];
    if (sensor.plugged > 0 && !opt.list && sensor.scannerId != m.scannerId) {
      // Names are the last six characters of the ID: the plug-in reaches
      // only the newest of two scanners whose IDs end alike.
      print.error("scanners " + sensor.scannerId + " and " + m.scannerId +
                  " share the sensor name " + m.sensor +
                  ": only the one plugged in last can be used");
    }
    const int plugged = sensor.plugged + 1;
    const bool capturing = sensor.capturing;
    sensor = Listed{};
    sensor.scannerId = m.scannerId;
    sensor.plugged = plugged;
    sensor.capturing = capturing;
    if (!tally.count(m.sensor)) order.push_back(m.sensor);
    tally[m.sensor].scannerId = m.scannerId;
    tally[m.sensor].stopAt = -1;
    if (opt.list) return;  // listed at the end, not logged
    print.event(eventLine(m, "plugged"));
    if (plugin && selected(m.sensor) && !reached(m.sensor) &&
        !held.count(m.sensor)) {
      start(m.sensor, sensor);
    }
    updateStatus();
  } else if (m.code == EVENT_SENSOR_UNPLUGGED) {
    if (!opt.list) print.event(eventLine(m, "unplugged"));
    // The plug-in has stopped its capture.
    auto it = listed.find(m.sensor);
    if (it != listed.end() && --it->second.plugged <= 0) listed.erase(it);
    updateStatus();
    checkCount();
  } else if (!opt.list) {
    print.event(eventLine(m, eventName(m.code)));
  }
}

void Controller::onImageMessage(Message& m) {
  Tally& t = tally[m.sensor];
  if (reached(m.sensor)) return;  // came in while its capture was stopping
  const std::string stem = safeFileStem(m.sensor);
  const int number = ++numbers[stem];
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%04d.png", number);
  const std::string fileName = stem + suffix;
  EventLine e = eventLine(m, "image");
  e.image = true;
  e.width = m.width;
  e.height = m.height;
  e.xDpi = m.xDpi;
  e.yDpi = m.yDpi;
  e.file = opt.noSave ? std::string("(not saved)") : opt.out + "/" + fileName;
  print.event(e);
  if (live) {
    live->frame(m.sensor, m.width, m.height, m.xDpi, m.yDpi, m.pixels.data());
  }
  ImageJob job;
  job.entry.fileName = fileName;
  job.entry.sensor = m.sensor;
  job.entry.scannerId = e.scannerId;
  job.entry.seconds = m.t;
  job.entry.captured = m.captured;
  job.entry.width = m.width;
  job.entry.height = m.height;
  job.entry.xDpi = m.xDpi;
  job.entry.yDpi = m.yDpi;
  job.pixels = std::move(m.pixels);
  if (!opt.noSave) writer->push(std::move(job));
  t.accepted += 1;
  updateStatus();
  if (reached(m.sensor)) {
    auto it = listed.find(m.sensor);
    if (it != listed.end() && it->second.capturing) {
      stop(m.sensor, it->second);
    }
    checkCount();
  }
}

// A button on the live page, carried out here on the main thread. A sensor
// stopped there stays stopped, replugged or not, until restarted there; one
// that has its --count images is not restarted.
void Controller::onControl(const Message& m) {
  auto it = listed.find(m.sensor);
  if (!plugin || it == listed.end()) return;  // gone, or the run is ending
  Listed& sensor = it->second;
  if (m.code == 0) {
    held.insert(m.sensor);
    if (!sensor.capturing) return;
    stop(m.sensor, sensor);
    print.event(eventLine(m, "capture stopped from the live page"));
  } else {
    held.erase(m.sensor);
    if (sensor.capturing || reached(m.sensor) || !selected(m.sensor)) return;
    sensor.gaveUp = false;
    start(m.sensor, sensor);
    if (sensor.capturing) {
      print.event(eventLine(m, "capture restarted from the live page"));
    }
  }
  updateStatus();
}

bool Controller::reached(const std::string& name) const {
  if (opt.count <= 0) return false;
  auto t = tally.find(name);
  return t != tally.end() && t->second.accepted >= opt.count;
}

void Controller::start(const std::string& name, Listed& sensor) {
  const int32_t rc =
      plugin->startCapture(name.c_str(), onFingerEvent, onImage, 0);
  if (rc == 0 || (rc == ERR_ALREADY_CAPTURING && sensor.plugged > 1)) {
    // Already capturing: on the newest of two scanners sharing the name.
    sensor.capturing = true;
    tally[name].startAt = secondsSinceStart();
    if (live) live->capturing(name, true);
  } else if (rc == ERR_UNKNOWN_SENSOR) {
    // Unplugged since its plug event; its unplug event follows.
  } else {
    sensor.gaveUp = true;
    print.error("startCapture(" + name + ") failed: " + describeResult(rc));
    failed = true;
    checkCount();
  }
}

void Controller::stop(const std::string& name, Listed& sensor) {
  if (!plugin) return;
  sensor.capturing = false;
  if (live) live->capturing(name, false);
  tally[name].stopAt = secondsSinceStart();
  const int32_t rc = plugin->stopCapture(name.c_str());
  // Not listed or not capturing any more: the sensor was unplugged or its
  // capture ended on its own; either way it is stopped.
  if (rc != 0 && rc != ERR_UNKNOWN_SENSOR && rc != ERR_NOT_CAPTURING) {
    print.error("stopCapture(" + name + ") failed: " + describeResult(rc));
    failed = true;
  }
}

// --count: the run is over when every sensor it waits for has its images.
// With --sensor those are the named ones; otherwise every listed sensor
// (at least one must have got there).
void Controller::checkCount() {
  if (opt.count <= 0 || reason != EndReason::None || !plugin) return;
  bool any = false;
  if (!named.empty()) {
    for (const std::string& name : named) {
      auto it = listed.find(name);
      const bool gaveUp = it != listed.end() && it->second.gaveUp;
      if (!reached(name) && !gaveUp) return;
      any = any || reached(name);
    }
  } else {
    for (const auto& [name, sensor] : listed) {
      if (!reached(name) && !sensor.gaveUp) return;
    }
    for (const auto& [name, t] : tally) any = any || reached(name);
  }
  if (any) reason = EndReason::Count;
}

void Controller::updateStatus() {
  std::string s;
  for (const std::string& name : order) {
    if (!selected(name)) continue;
    if (!s.empty()) s += "   ";
    s += name + " " + std::to_string(tally[name].accepted);
    if (opt.count > 0) s += "/" + std::to_string(opt.count);
    if (!listed.count(name)) s += " (gone)";
  }
  print.setStatus(s);
}

// Once the first pass has listed the sensors: a --sensor name that is not
// among them may be mistyped, and the run would wait for it in silence.
void Controller::warnUnlisted() {
  unlistedWarned = true;
  std::string names;
  for (const auto& [name, sensor] : listed) {
    names += (names.empty() ? "" : ", ") + name;
  }
  for (const std::string& name : named) {
    if (listed.count(name)) continue;
    print.error(
        "sensor " + name + " is not listed (" +
        (names.empty() ? std::string("no sensor is") : "listed: " + names) +
        "); waiting for it to be plugged in");
  }
}

int Controller::finishList() {
  if (listed.empty()) {
    print.error(noScannerText(opt.simulate));
    return kExitFailed;
  }
  for (const std::string& name : order) {
    auto it = listed.find(name);
    if (it == listed.end()) continue;
    print.listed(name, it->second.scannerId);
  }
  return failed ? kExitFailed : 0;
}
