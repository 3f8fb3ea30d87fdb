// SPDX-License-Identifier: Apache-2.0
// Scenario: a timeline of scanner actions read from a text file (format in
// simulator/README.md) and played on a thread of its own.
// parse() reads and checks the whole file first (image files included), so a
// malformed scenario fails before anything happens. start() and stop() are
// called under the simulator's initLock; the thread calls only the control
// API of the simulator, never UFS_Init/UFS_Uninit.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/ImageFile.h"
#include "simulator/ImageSource.h"
#include "simulator/Simulator.h"

struct ScenarioEvent {
  enum Kind {
    ATTACH,
    PLACE_FINGER,
    PLACE_SEED,
    PLACE_IMAGE,
    LIFT,
    DETACH,
    FAIL  // the next call of `entry` answers `code`; no name: any scanner
  };
  double at = 0;  // seconds after start
  int line = 0;
  Kind kind = LIFT;
  std::string name;  // the scenario's label of the scanner
  // ATTACH
  std::string id;
  int width = 0, height = 0, dpi = 0;   // 0: default
  int captureMs = -1, fingerOnMs = -1;  // -1: default
  // PLACE_*
  int finger = 0;
  uint64_t seed = 0;
  int fingerClass = kClassFromSeed;  // PLACE_FINGER, PLACE_SEED (ImageSource.h)
  std::shared_ptr<const GreyImage> image;
  std::string imageFile;  // PLACE_IMAGE: the file it was read from
  // FAIL
  ufsim_entry entry = UFSIM_CAPTURE_SINGLE_IMAGE;
  int code = 0;
};

// The calls a scenario can make fail, by their scenario names ("capture",
// "info", "fetch", "id", "fingeron", "count"); false for another name.
bool scenarioCallEntry(const std::string& name, ufsim_entry& entry);
const char* scenarioCallName(ufsim_entry entry);

// Reads `path`: a scenario file, or a recording's folder (replayed). On failure
// returns false with "path:line: message" in error.
bool parseScenario(const std::string& path, std::vector<ScenarioEvent>& events,
                   std::string& error);

class ScenarioRunner {
 public:
  ScenarioRunner(Simulator& sim, std::vector<ScenarioEvent> events);
  ~ScenarioRunner();  // stop()s
  // Plays the events due at time 0 at once, on the calling thread, so that
  // UFS_Init returns with the scanners they attach already listed, as a real
  // SDK lists the scanners plugged in when it starts; the rest of the
  // timeline plays on the scenario's thread.
  bool start();
  // Ends the timeline, joins the thread and detaches the scanners it attached.
  void stop();

 private:
  void run(size_t next, std::chrono::steady_clock::time_point t0);
  void play(const ScenarioEvent& e);
  // Renders the image of a finger placement before its time.
  void prepare(const ScenarioEvent& e);
  // The finger a PLACE_FINGER or PLACE_SEED event puts on scanner `handle`.
  Finger fingerOf(const ScenarioEvent& e, uint32_t handle);

  Simulator& sim;
  std::vector<ScenarioEvent> events;        // sorted by time
  std::map<std::string, uint32_t> handles;  // scenario thread only, then stop()
  // The next event's image, made while waiting for it (scenario thread only).
  const ScenarioEvent* prepared = nullptr;
  uint32_t preparedHandle = 0;
  Simulator::Image preparedImage;
  std::mutex stopLock;
  std::condition_variable stopChanged;
  bool stopRequested = false;  // guarded by stopLock
  std::thread thread;
};
