// SPDX-License-Identifier: Apache-2.0
// LiveView: what the live page shows, kept apart from the capture and the
// saving: one tile per sensor (its scanner ID, state, counts, whether its
// capture runs, and its latest image as a PNG with a few figures) and the
// last lines of the event log.
//
// The controller feeds it from the main thread; it only copies what it is
// given under a short lock and never waits for a page. The newest image of a
// sensor replaces one not yet encoded (the live view skips frames, the saved
// files do not), and one encoder thread turns it into a PNG and its figures,
// at most five a second per sensor.
// The web server's threads read it: each page's stream keeps a cursor, and
// gets the tiles changed since and the log lines it has not seen (a page
// that falls too far behind is told how many lines it missed).
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measures/ImageFigures.h"
#include "tools/Output.h"

// One image as the page fetches it.
struct LiveImage {
  uint64_t number = 0;  // the sensor's frame number, from 1
  std::string png;
  measures::ImageFigures figures;
};

class LiveView {
 public:
  static constexpr size_t kLogLines = 500;  // log lines kept for new pages
  // A tile shows at most five images a second: the newest, at most this long
  // after the last. Enough to watch a finger; the saved files have them all.
  static constexpr std::chrono::milliseconds kFrameInterval{200};

  LiveView() = default;
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Starts the encoder thread; false if it cannot be made.
  bool start();
  // Ends every stream's wait and joins the encoder. Idempotent.
  void stop();

  // Main thread. A line of the event log; its plug, unplug, finger and image
  // lines move the sensor's tile too.
  void event(const EventLine& e);
  // Main thread. The sensor's newest image (width x height bytes), copied.
  void frame(const std::string& sensor, int32_t width, int32_t height,
             int32_t xDpi, int32_t yDpi, const unsigned char* pixels);
  // Main thread. Whether the sensor's capture runs now (the page's button).
  // A sensor told of here is one the run captures from: its buttons work.
  void capturing(const std::string& sensor, bool on);
  // Main thread. The run is over: every stream sends this summary ("end")
  // and then ends; a page opened later gets it too.
  void end(const RunSummary& summary);
  // Whether the run captures from this sensor (its buttons mean something).
  bool controls(const std::string& sensor) const;

  // A stream's place: what it has been sent.
  struct Cursor {
    uint64_t seen = 0;   // the view's version; 0: nothing yet
    uint64_t line = 0;   // the last log line sent
    bool ended = false;  // the summary has been sent
  };
  // Waits up to `wait` for anything newer than the cursor, or for stop().
  // Fills `out` with Server-Sent Events ("tile", "log", "missed") for what
  // changed and moves the cursor; false once stopped, or once the summary
  // has been sent. `out` stays empty when the wait ran out with nothing new.
  bool nextUpdate(Cursor& cursor, std::chrono::milliseconds wait,
                  std::string& out);

  // The sensor's latest encoded image, or null.
  std::shared_ptr<const LiveImage> image(const std::string& sensor) const;

  // Frames replaced before the encoder reached them, and frames encoded.
  uint64_t skippedFrames() const;
  uint64_t encodedFrames() const;

 private:
  struct Pending {
    uint64_t number = 0;
    int32_t width = 0, height = 0, xDpi = 0, yDpi = 0;
    std::vector<unsigned char> pixels;
  };
  struct Tile {
    std::string scannerId;
    std::string state = "plugged";  // plugged, waiting, placed, removed,
                                    // stopped, unplugged
    bool capturing = false;
    bool controlled = false;  // the run captures from it
    int images = 0;
    int drops = 0;
    uint64_t frames = 0;  // frames given to the view
    int32_t width = 0, height = 0, xDpi = 0, yDpi = 0;
    std::shared_ptr<const LiveImage> image;
    std::chrono::steady_clock::time_point due{};  // may be encoded again
    uint64_t changed = 0;                         // version of its last change
  };
  struct LogLine {
    uint64_t number;
    std::string json;
  };

  Tile& tile(const std::string& sensor);  // with lock held
  void touch(Tile& t);                    // with lock held
  std::string tileJson(const std::string& sensor, const Tile& t) const;
  void encodeLoop();

  mutable std::mutex lock;
  std::condition_variable changedCv;  // streams wait on it
  std::condition_variable workCv;     // the encoder waits on it
  uint64_t version = 0;
  std::map<std::string, Tile> tiles;
  std::deque<LogLine> log;
  std::map<std::string, Pending> pending;  // frames not encoded yet
  std::deque<std::string> waiting;         // their sensors, oldest first
  uint64_t lines = 0;                      // log lines so far
  std::string summary;                     // the end's JSON; empty: running
  uint64_t skipped = 0;
  uint64_t encoded = 0;
  bool stopping = false;
  std::thread encoder;
};
