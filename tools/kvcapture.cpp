// SPDX-License-Identifier: Apache-2.0
// kvcapture: the host tool. Loads the capture plug-in the way a
// fingerprint-recognition library does, starts capture on every sensor that
// is plugged in, logs each event and saves each image as a PNG with an
// index.html beside them.
//
// Threads:
//   main      parses options, loads the plug-in, then runs the controller:
//             it alone calls the plug-in (start, stop, finalize), prints, and
//             owns the per-sensor state. It is fed by the inbox.
//   plug-in   the monitor and capture threads run the callbacks below; they
//             only copy what they were given into a message for the inbox.
//             The one call back into the plug-in is getScannerId from the
//             plug event (the sensor cannot go away during that callback).
//   writer    ImageWriter: PNG files and index.html.
//   signals   sigwait for SIGINT / SIGTERM (blocked in every other thread);
//             the first one posts a stop message, a second one exits at once.
// Shutdown, on the main thread: stop each capture, finalize, delete the
// plug-in through its virtual destructor, drain the inbox, flush the writer,
// print the summary.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/KvCaptureBase.h"
#include "tools/ImageWriter.h"
#include "tools/ResultText.h"
#include "tools/Text.h"
#include "tools/ToolPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses besides 0 and 128 + signal number.
constexpr int kExitFailed = 1;  // the run did not do what was asked
constexpr int kExitUsage = 2;   // bad options

// The largest image the tool copies out of a callback (bytes); anything
// larger is reported as dropped instead of risking the allocation there.
constexpr size_t kMaxImageBytes = size_t{256} << 20;

// --list: the first monitor pass is over once no plug event came for this
// long. While no sensor at all is listed it waits for one more pass (the
// monitor passes every 5 s), as a scanner attached just after initialize
// shows up only then.
constexpr auto kListQuiet = std::chrono::milliseconds(500);
constexpr auto kListNone = std::chrono::milliseconds(5600);
constexpr auto kListLimit = std::chrono::seconds(8);

struct Options {
  std::string plugin;
  std::vector<std::string> sensors;
  int count = 0;       // 0: no limit
  double seconds = 0;  // 0: no limit
  std::string out = "captures";
  bool json = false;
  bool list = false;
  bool simulate = false;
  std::string scenario;
};

// What a callback, the writer or the signal thread tells the controller.
struct Message {
  enum Kind {
    SensorEvent,  // plug, unplug or any other code through initialize's
                  // callback
    FingerEvent,  // placed, removed or any other code through startCapture's
    Image,
    ImageDropped,  // text says why
    Saved,         // the writer saved file text
    SaveFailed,    // text: the writer's error
    PageFailed,    // text: the writer's error
    Signal,
  };
  Kind kind = Signal;
  double t = 0;  // seconds since the start of the run
  std::string sensor;
  std::string scannerId;  // SensorEvent plugged only
  int32_t code = 0;       // event code, or signal number
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
  std::vector<unsigned char> pixels;
  std::string text;
};

// The controller's queue. post() takes the lock for a push only, so the
// plug-in's threads never wait on anything slow.
class Inbox {
 public:
  void post(Message&& m) {
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.push_back(std::move(m));
    }
    wake.notify_one();
  }

  // Waits for a message until the deadline (none: no limit); false on timeout.
  bool pop(Message& m, std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> guard(lock);
    auto ready = [this] { return !queue.empty(); };
    if (until) {
      if (!wake.wait_until(guard, *until, ready)) return false;
    } else {
      wake.wait(guard, ready);
    }
    m = std::move(queue.front());
    queue.pop_front();
    return true;
  }

  bool tryPop(Message& m) {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) return false;
    m = std::move(queue.front());
    queue.pop_front();
    return true;
  }

 private:
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Message> queue;
};

// State the callbacks reach; they have no context argument. g_plugin is set
// before initialize and cleared once the plug-in object is destroyed, when
// no plug-in thread is left.
Inbox g_inbox;
Clock::time_point g_start;
std::atomic<KvCaptureBase*> g_plugin{nullptr};
std::atomic<unsigned> g_lostMessages{0};  // a message that could not be made

double secondsSinceStart() {
  return std::chrono::duration<double>(Clock::now() - g_start).count();
}

void postFromCallback(Message&& m) noexcept {
  try {
    g_inbox.post(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

// initialize's callback, on the monitor thread.
void onSensorEvent(const char* sensorName, int32_t event) noexcept {
  try {
    Message m;
    m.kind = Message::SensorEvent;
    m.t = secondsSinceStart();
    m.sensor = sensorName ? sensorName : "";
    m.code = event;
    KvCaptureBase* plugin = g_plugin.load();
    if (event == EVENT_SENSOR_PLUGGED && plugin && sensorName) {
      const char* id = nullptr;
      if (plugin->getScannerId(sensorName, &id) == 0 && id) m.scannerId = id;
    }
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

// startCapture's event callback, on the sensor's capture thread.
void onFingerEvent(const char* sensorName, int32_t event) noexcept {
  try {
    Message m;
    m.kind = Message::FingerEvent;
    m.t = secondsSinceStart();
    m.sensor = sensorName ? sensorName : "";
    m.code = event;
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

// The image callback, on the capture thread. The pixels are the plug-in's and
// valid only until its finger-removed callback returns: copy them now.
void onImage(const char* sensorName, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xResolution,
             int32_t yResolution) noexcept {
  try {
    Message m;
    m.kind = Message::Image;
    m.t = secondsSinceStart();
    m.sensor = sensorName ? sensorName : "";
    m.width = width;
    m.height = height;
    m.xDpi = xResolution;
    m.yDpi = yResolution;
    if (width <= 0 || height <= 0 || !pixels) {
      m.kind = Message::ImageDropped;
      m.text = pixels ? "image has no pixels" : "image without a pixel buffer";
    } else if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) >
               kMaxImageBytes) {
      m.kind = Message::ImageDropped;
      m.text = "image too large to copy";
    } else {
      const size_t bytes = static_cast<size_t>(width) * height;
      m.pixels.assign(pixels, pixels + bytes);
    }
    postFromCallback(std::move(m));
  } catch (...) {
    g_lostMessages.fetch_add(1);
  }
}

// All output of the run; main thread only. On a terminal (and not --json) it
// keeps a status line at the bottom of stdout, redrawn after each log line.
class Printer {
 public:
  Printer(bool jsonLines, bool tty) : json(jsonLines), statusShown(tty) {}

  bool jsonMode() const { return json; }

  void line(const std::string& text) {
    clearStatus();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    drawStatus();
  }

  void error(const std::string& text) {
    clearStatus();
    std::fflush(stdout);
    std::fprintf(stderr, "kvcapture: %s\n", text.c_str());
    drawStatus();
  }

  void setStatus(const std::string& text) {
    status = text;
    clearStatus();
    drawStatus();
  }

  // Removes the status line for good (before the summary).
  void endStatus() {
    clearStatus();
    statusShown = false;
    std::fflush(stdout);
  }

 private:
  void clearStatus() {
    if (statusShown && !status.empty()) std::fputs("\r\033[K", stdout);
  }
  void drawStatus() {
    if (statusShown && !status.empty()) std::fputs(status.c_str(), stdout);
    std::fflush(stdout);
  }

  const bool json;
  bool statusShown;
  std::string status;
};

std::string fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// "1 image", "3 images".
std::string images(int n) {
  return std::to_string(n) + (n == 1 ? " image" : " images");
}

enum class EndReason { None, Count, Seconds, Signal, Listed };

// The per-sensor bookkeeping and the decisions of the run; main thread only.
class Controller {
 public:
  Controller(const Options& options, KvCaptureBase* capture,
             ImageWriter* imageWriter, Printer& out)
      : opt(options), plugin(capture), writer(imageWriter), print(out) {
    named.insert(opt.sensors.begin(), opt.sensors.end());
  }

  // Handles messages until the run is over; returns why it ended.
  EndReason run(Clock::time_point initialized) {
    std::optional<Clock::time_point> deadline;
    if (opt.seconds > 0) {
      deadline = g_start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(opt.seconds));
    }
    lastPlug = initialized;
    while (reason == EndReason::None) {
      std::optional<Clock::time_point> until = deadline;
      if (opt.list) {
        until = listed.empty()
                    ? initialized + kListNone
                    : std::min(lastPlug + kListQuiet, initialized + kListLimit);
      }
      Message m;
      if (!g_inbox.pop(m, until)) {
        reason = opt.list ? EndReason::Listed : EndReason::Seconds;
        break;
      }
      handle(m);
    }
    return reason;
  }

  // Stops every capture this tool started (main thread, never a plug-in
  // thread), then makes no further plug-in calls.
  void stopAll() {
    for (auto& [name, sensor] : listed) {
      if (!sensor.capturing) continue;
      stop(name, sensor);
    }
    plugin = nullptr;
  }

  // Handles whatever is queued without waiting (after finalize, and again
  // after the writer has finished).
  void drain() {
    Message m;
    while (g_inbox.tryPop(m)) handle(m);
  }

  void fail() { failed = true; }

  // The summary and the exit status.
  int finish(double seconds) {
    print.endStatus();
    if (g_lostMessages.load() != 0) {
      print.error(std::to_string(g_lostMessages.load()) +
                  " events or images were lost (out of memory)");
      failed = true;
    }
    if (opt.list) return finishList();
    int status = 0;
    std::string why;
    if (reason == EndReason::Signal) {
      why = std::string("interrupted by ") + strsignal(signalNumber);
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
    if (order.empty()) {
      print.error(
          "no scanner was found; check that it is plugged in and that the "
          "scanner SDK sees it (or run with --simulate)");
      failed = true;
    }
    for (const std::string& name : opt.sensors) {
      if (!tally.count(name)) {
        print.error("sensor " + name + " never appeared");
        failed = true;
      }
    }
    if (failed && status == 0) status = kExitFailed;

    size_t total = 0;
    for (const auto& [name, t] : tally) total += t.saved;
    const std::string index = opt.out + "/index.html";
    if (print.jsonMode()) {
      std::string s = "{\"event\":\"summary\",\"t\":" + fixed3(seconds) +
                      ",\"reason\":" + jsonString(why) +
                      ",\"ok\":" + (status == 0 ? "true" : "false") +
                      ",\"images\":" + std::to_string(total) +
                      ",\"out\":" + jsonString(opt.out) +
                      ",\"index\":" + jsonString(index) + ",\"sensors\":[";
      bool first = true;
      for (const std::string& name : order) {
        const Tally& t = tally[name];
        s += std::string(first ? "" : ",") + "{\"sensor\":" + jsonString(name) +
             ",\"scannerId\":" + jsonString(t.scannerId) +
             ",\"images\":" + std::to_string(t.saved) +
             ",\"failed\":" + std::to_string(t.failed) + "}";
        first = false;
      }
      print.line(s + "]}");
    } else {
      print.line("Stopped (" + why + ") after " + fixed3(seconds) +
                 " s: " + images(static_cast<int>(total)) + " in " + opt.out +
                 "/, index page " + index);
      for (const std::string& name : order) {
        const Tally& t = tally[name];
        std::string l =
            "  " + name + "  " + display(t.scannerId) + "  " + images(t.saved);
        if (t.failed) l += ", " + std::to_string(t.failed) + " not saved";
        print.line(l);
      }
    }
    return status;
  }

 private:
  struct Listed {
    std::string scannerId;
    bool capturing = false;
    bool gaveUp = false;  // startCapture failed; the run does not wait for it
  };
  struct Tally {
    std::string scannerId;
    int accepted = 0;  // images handed to the writer
    int saved = 0;
    int failed = 0;
  };

  static std::string display(const std::string& id) {
    return id.empty() ? "-" : id;
  }

  bool selected(const std::string& name) const {
    return named.empty() || named.count(name) != 0;
  }

  std::string idOf(const std::string& name) const {
    auto it = listed.find(name);
    if (it != listed.end()) return it->second.scannerId;
    auto t = tally.find(name);
    return t != tally.end() ? t->second.scannerId : std::string();
  }

  void logEvent(const Message& m, const std::string& event,
                const std::string& jsonExtra, const std::string& textExtra) {
    const std::string id = idOf(m.sensor);
    if (print.jsonMode()) {
      print.line("{\"t\":" + fixed3(m.t) + ",\"sensor\":" +
                 jsonString(m.sensor) + ",\"scannerId\":" + jsonString(id) +
                 ",\"event\":" + jsonString(event) + jsonExtra + "}");
    } else {
      char head[64];
      std::snprintf(head, sizeof head, "%9.3f s  ", m.t);
      print.line(head + m.sensor + "  " + display(id) + "  " + event +
                 textExtra);
    }
  }

  void handle(Message& m) {
    switch (m.kind) {
      case Message::SensorEvent:
        onSensor(m);
        break;
      case Message::FingerEvent:
        logEvent(m, eventName(m.code), "", "");
        break;
      case Message::Image:
        onImageMessage(m);
        break;
      case Message::ImageDropped:
        logEvent(m, "image", ",\"dropped\":" + jsonString(m.text),
                 " dropped: " + m.text);
        print.error(m.sensor + ": image dropped: " + m.text + " (" +
                    std::to_string(m.width) + "x" + std::to_string(m.height) +
                    ")");
        failed = true;
        break;
      case Message::Saved:
        tally[m.sensor].saved += 1;
        break;
      case Message::SaveFailed:
        tally[m.sensor].failed += 1;
        print.error(m.text);
        failed = true;
        break;
      case Message::PageFailed:
        if (!pageFailed) print.error(m.text);
        pageFailed = true;
        failed = true;
        break;
      case Message::Signal:
        if (reason == EndReason::None) {
          reason = EndReason::Signal;
          signalNumber = m.code;
        }
        break;
    }
  }

  void onSensor(const Message& m) {
    if (m.code == EVENT_SENSOR_PLUGGED) {
      lastPlug = Clock::now();
      Listed& sensor = listed[m.sensor];
      sensor = Listed{};
      sensor.scannerId = m.scannerId;
      if (!tally.count(m.sensor)) order.push_back(m.sensor);
      tally[m.sensor].scannerId = m.scannerId;
      if (opt.list) return;  // listed at the end, not logged
      logEvent(m, "plugged", "", "");
      if (plugin && selected(m.sensor) && !reached(m.sensor)) {
        start(m.sensor, sensor);
      }
      updateStatus();
    } else if (m.code == EVENT_SENSOR_UNPLUGGED) {
      if (!opt.list) logEvent(m, "unplugged", "", "");
      listed.erase(m.sensor);  // the plug-in has stopped its capture
      updateStatus();
      checkCount();
    } else if (!opt.list) {
      logEvent(m, eventName(m.code), "", "");
    }
  }

  void onImageMessage(Message& m) {
    Tally& t = tally[m.sensor];
    if (reached(m.sensor)) return;  // came in while its capture was stopping
    const std::string stem = safeFileStem(m.sensor);
    const int number = ++numbers[stem];
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%04d.png", number);
    const std::string fileName = stem + suffix;
    const std::string path = opt.out + "/" + fileName;
    std::string dpi = std::to_string(m.xDpi);
    if (m.yDpi != m.xDpi) dpi += "x" + std::to_string(m.yDpi);
    logEvent(m, "image",
             ",\"width\":" + std::to_string(m.width) +
                 ",\"height\":" + std::to_string(m.height) +
                 ",\"xdpi\":" + std::to_string(m.xDpi) + ",\"ydpi\":" +
                 std::to_string(m.yDpi) + ",\"file\":" + jsonString(path),
             " " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                 ", " + dpi + " dpi -> " + path);
    ImageJob job;
    job.entry.fileName = fileName;
    job.entry.sensor = m.sensor;
    job.entry.scannerId = idOf(m.sensor);
    job.entry.seconds = m.t;
    job.entry.width = m.width;
    job.entry.height = m.height;
    job.entry.xDpi = m.xDpi;
    job.entry.yDpi = m.yDpi;
    job.pixels = std::move(m.pixels);
    writer->push(std::move(job));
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

  bool reached(const std::string& name) const {
    if (opt.count <= 0) return false;
    auto t = tally.find(name);
    return t != tally.end() && t->second.accepted >= opt.count;
  }

  void start(const std::string& name, Listed& sensor) {
    const int32_t rc =
        plugin->startCapture(name.c_str(), onFingerEvent, onImage, 0);
    if (rc == 0) {
      sensor.capturing = true;
    } else if (rc == ERR_UNKNOWN_SENSOR) {
      // Unplugged since its plug event; its unplug event follows.
    } else {
      sensor.gaveUp = true;
      print.error("startCapture(" + name + ") failed: " + describeResult(rc));
      failed = true;
      checkCount();
    }
  }

  void stop(const std::string& name, Listed& sensor) {
    if (!plugin) return;
    sensor.capturing = false;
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
  void checkCount() {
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

  void updateStatus() {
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

  int finishList() {
    if (listed.empty()) {
      print.error("no scanner was found");
      return kExitFailed;
    }
    for (const std::string& name : order) {
      auto it = listed.find(name);
      if (it == listed.end()) continue;
      if (print.jsonMode()) {
        print.line("{\"event\":\"sensor\",\"sensor\":" + jsonString(name) +
                   ",\"scannerId\":" + jsonString(it->second.scannerId) + "}");
      } else {
        print.line(name + "  " + display(it->second.scannerId));
      }
    }
    return failed ? kExitFailed : 0;
  }

  const Options& opt;
  KvCaptureBase* plugin;  // null once stopAll ran
  ImageWriter* writer;
  Printer& print;
  std::set<std::string> named;
  std::map<std::string, Listed> listed;  // sensors listed now
  std::map<std::string, Tally> tally;    // every sensor seen in this run
  std::vector<std::string> order;        // sensor names, first seen first
  std::map<std::string, int> numbers;    // last file number per file stem
  Clock::time_point lastPlug;
  EndReason reason = EndReason::None;
  int signalNumber = 0;
  bool failed = false;
  bool pageFailed = false;
};

// Parses the command line. Returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& opt) {
  CLI::App app{
      "Captures fingerprints through the scanner plug-in: logs every event, "
      "saves each image as a PNG and writes an index.html beside them.",
      "kvcapture"};
  app.add_option("--plugin", opt.plugin,
                 "The plug-in library to load (default: the "
                 "libKvCaptureSuprema.so built or installed with this tool)");
  app.add_option("--sensor", opt.sensors,
                 "Capture only on this sensor (e.g. Supr01A2B3); repeatable")
      ->allow_extra_args(false);
  auto* count =
      app.add_option("--count", opt.count, "Stop after N images per sensor")
          ->check(CLI::Range(1, 1000000));
  auto* seconds =
      app.add_option("--seconds", opt.seconds, "Stop after S seconds")
          ->check(CLI::Range(0.001, 1e7));
  app.add_option("--out", opt.out, "Folder for the images and index.html")
      ->capture_default_str();
  app.add_flag("--json", opt.json, "Print JSON lines instead of text");
  app.add_flag("--list", opt.list,
               "Print each sensor with its scanner ID and exit")
      ->excludes(count)
      ->excludes(seconds);
  auto* simulate =
      app.add_option("--simulate", opt.scenario,
                     "Use the bundled scanner simulator instead of the "
                     "scanner SDK on the library path, running SCENARIO (a "
                     "file, or the name of a bundled one; default: demo)")
          ->expected(0, 1)
          ->type_name("[SCENARIO]");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kvcapture: %s\n\n%s", e.what(), app.help().c_str());
    return kExitUsage;
  }
  opt.simulate = simulate->count() > 0;
  if (opt.out.empty()) {
    std::fprintf(stderr, "kvcapture: --out needs a folder name\n");
    return kExitUsage;
  }
  return -1;
}

// Creates the folder (and its parents) and proves it writable by writing
// the empty index page into it.
bool prepareOutput(const std::string& dir, std::string& error) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == ".") continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot create output folder " + partial + ": " +
              std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "output folder " + dir + " is not a folder";
    return false;
  }
  std::string why;
  if (!writeIndexPage(dir, {}, why)) {
    error = "cannot write to output folder " + dir + ": " + why;
    return false;
  }
  return true;
}

// Points the plug-in at the simulator: the scenario through UFSIM_SCENARIO,
// and the simulator loaded globally under its SONAME, so the plug-in's own
// load of "UFScannerC.dll" finds this one. Before any thread starts.
bool prepareSimulator(const Options& opt, const ToolPaths& paths,
                      std::string& error) {
  // No name: the bundled demo. A name: that file, else a bundled one.
  std::string scenario =
      opt.scenario.empty() ? paths.scenarios + "/demo" : opt.scenario;
  if (!fileExists(scenario) && scenario.find('/') == std::string::npos &&
      fileExists(paths.scenarios + "/" + scenario)) {
    scenario = paths.scenarios + "/" + scenario;
  }
  const std::string full = realPath(scenario);
  if (full.empty()) {
    error = "scenario " + scenario + " not found (bundled scenarios are in " +
            paths.scenarios + ")";
    return false;
  }
  ::setenv("UFSIM_SCENARIO", full.c_str(), 1);
  if (!::dlopen(paths.simulator.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* why = ::dlerror();
    error = "cannot load the simulator " + paths.simulator + ": " +
            (why ? why : "unknown error");
    return false;
  }
  return true;
}

// What to tell a person when initialize fails.
std::string explainInitialize(int32_t rc, bool simulate) {
  std::string text = "initialize failed: " + describeResult(rc);
  if (rc == ERR_LIBRARY_LOAD && !simulate) {
    void* probe = ::dlopen("UFScannerC.dll", RTLD_LAZY | RTLD_LOCAL);
    const char* why = probe ? nullptr : ::dlerror();
    if (probe) ::dlclose(probe);
    text +=
        ".\n  The scanner SDK library UFScannerC.dll was not found on the "
        "library path (LD_LIBRARY_PATH, ldconfig) or did not load";
    if (why) text += std::string(":\n  ") + why;
    text +=
        ".\n  Install the scanner SDK, or run with --simulate to use the "
        "bundled simulator.";
  } else if (rc == ERR_START_FAILED) {
    text += simulate ? ".\n  The simulator's UFS_Init failed; a malformed "
                       "scenario is reported above."
                     : ".\n  UFS_Init failed: check that the scanner SDK is "
                       "installed completely and the scanners are "
                       "accessible (USB permissions).";
  }
  return text;
}

// The signal thread: sigwait on the blocked set. Ended by quitSignals.
std::atomic<bool> g_signalsQuit{false};

void signalLoop(sigset_t set) {
  int seen = 0;
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (g_signalsQuit.load()) return;
    if (++seen == 1) {
      Message m;
      m.kind = Message::Signal;
      m.code = sig;
      postFromCallback(std::move(m));
    } else {
      static const char text[] = "kvcapture: second signal, exiting now\n";
      ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      (void)ignored;
      ::_exit(128 + sig);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  Options opt;
  const int parsed = parseOptions(argc, argv, opt);
  if (parsed >= 0) return parsed;

  // Blocked here, before any thread exists, so every thread (the plug-in's
  // too) inherits the mask and only the signal thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const bool tty = !opt.json && ::isatty(STDOUT_FILENO);
  Printer print(opt.json, tty);
  const ToolPaths paths = defaultToolPaths();
  if (opt.plugin.empty()) opt.plugin = paths.plugin;

  std::string error;
  if (!opt.list && !prepareOutput(opt.out, error)) {
    print.error(error);
    return kExitFailed;
  }
  if (opt.simulate && !prepareSimulator(opt, paths, error)) {
    print.error(error);
    return kExitFailed;
  }

  void* library = ::dlopen(opt.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    print.error("cannot load the plug-in " + opt.plugin + ": " +
                (why ? why : "unknown error") +
                "\n  (build the KvCaptureSuprema target, or name the "
                "library with --plugin PATH)");
    return kExitFailed;
  }
  using GetVesksEx = KvCaptureBase** (*)(int32_t, int32_t);
  auto getVesksEx =
      reinterpret_cast<GetVesksEx>(::dlsym(library, "getVesksEx"));
  if (!getVesksEx) {
    print.error(opt.plugin +
                " is not a capture plug-in: it exports no "
                "getVesksEx");
    ::dlclose(library);
    return kExitFailed;
  }
  KvCaptureBase** list = getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND);
  KvCaptureBase* plugin = list ? list[0] : nullptr;
  if (!plugin) {
    print.error("the plug-in " + opt.plugin +
                " returned an empty list: it refused this host's handshake");
    ::dlclose(library);
    return kExitFailed;
  }

  std::thread signals;
  try {
    signals = std::thread(signalLoop, stopSignals);
  } catch (const std::system_error&) {
    print.error("cannot start the signal thread");
    delete plugin;
    ::dlclose(library);
    return kExitFailed;
  }
  auto quitSignals = [&] {
    g_signalsQuit.store(true);
    ::pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  };

  ImageWriter writer(
      opt.out, [](const ImageJob* job, ImageWriter::Outcome outcome,
                  const std::string& why) {
        Message m;
        m.kind = outcome == ImageWriter::Outcome::Saved ? Message::Saved
                 : outcome == ImageWriter::Outcome::ImageFailed
                     ? Message::SaveFailed
                     : Message::PageFailed;
        if (job) m.sensor = job->entry.sensor;
        m.text = why;
        postFromCallback(std::move(m));
      });
  if (!opt.list && !writer.start()) {
    print.error("cannot start the writer thread");
    quitSignals();
    delete plugin;
    ::dlclose(library);
    return kExitFailed;
  }

  if (!print.jsonMode() && !opt.list) {
    print.line(std::string("kvcapture: plug-in ") + plugin->getName() +
               " from " + opt.plugin +
               (opt.simulate ? ", simulator scenario " +
                                   std::string(::getenv("UFSIM_SCENARIO"))
                             : std::string(", scanner SDK from the library "
                                           "path")) +
               "; saving to " + opt.out + "/");
  }

  g_plugin.store(plugin);
  const int32_t rc = plugin->initialize(onSensorEvent);
  if (rc != 0) {
    print.error(explainInitialize(rc, opt.simulate));
    g_plugin.store(nullptr);
    delete plugin;
    ::dlclose(library);
    writer.finish();
    quitSignals();
    return kExitFailed;
  }

  Controller controller(opt, plugin, &writer, print);
  controller.run(Clock::now());

  // Shutdown, in this order: captures, finalize, the object, the writer.
  controller.stopAll();
  const int32_t finalized = plugin->finalize();
  if (finalized != 0) {
    print.error("finalize failed: " + describeResult(finalized));
    controller.fail();
  }
  delete plugin;
  g_plugin.store(nullptr);
  controller.drain();
  writer.finish();
  controller.drain();
  quitSignals();
  const int status = controller.finish(secondsSinceStart());
  ::dlclose(library);
  return status;
}
