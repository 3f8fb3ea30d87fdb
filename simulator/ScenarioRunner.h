// SPDX-License-Identifier: Apache-2.0
// ScenarioRunner: plays a parsed timeline (ScenarioEvent) on a thread of its
// own, through the scanner bank's control calls (ScannerBank) and never
// UFS_Init/UFS_Uninit; the render pool's threads call only the image
// generator. start() and stop() are called under the simulator's initLock.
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

#include "simulator/RenderPool.h"
#include "simulator/ScannerBank.h"
#include "simulator/ScenarioEvent.h"

// Plays a parsed timeline. Every synthetic image it places is rendered ahead
// of its time by a RenderPool started with the timeline. A placement whose
// image is still not made at its time waits for it, and is reported on
// standard error; each scanner's events keep their order, and the event
// after a placement waits until that placement is captured or has lasted as
// long as planned, so a late image shifts what follows on its scanner and is
// never lost. Other scanners keep their own times.
// On the absolute timeline (UFSIM_TIMELINE=absolute) every event keeps its
// planned time instead, for runs that must end when planned: nothing waits
// for a capture, a placement whose image is made late goes on when made and
// is shortened (its lift keeps its time), and one whose image is not made
// before the scanner's next event is due is dropped. Each is reported on
// standard error.
class ScenarioRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // `source` names the scenario in messages (its file). absolute: the
  // absolute timeline.
  ScenarioRunner(ScannerBank& sim, std::vector<ScenarioEvent> events,
                 std::string source, bool absolute = false);
  ~ScenarioRunner();  // stop()s
  // Plays the events due at time 0 at once, on the calling thread, so that
  // UFS_Init returns with the scanners they attach already listed, as a real
  // SDK lists the scanners plugged in when it starts; the rest of the
  // timeline plays on the scenario's thread.
  bool start();
  // Ends the timeline, joins the thread and detaches the scanners it attached.
  void stop();
  // A seam for tests (ufsim_hold_scenario): on 1, the scenario's thread
  // from now on stops before each synthetic placement whose image is made
  // (never among start()'s initial events, played under the simulator's
  // initLock), until hold(0) or stop(); on -1 changes nothing. Returns
  // whether the thread is stopped there now.
  bool hold(int on);

 private:
  // One scanner name's events, played in their order. After an event played
  // late, the next keeps its planned distance from it, except that the event
  // after a finger placement comes at its own time once that placement has
  // been captured.
  struct Track {
    std::vector<size_t> events;  // indexes into `events`
    size_t next = 0;
    // The event played last: its time in the timeline, when it played.
    bool late = false;
    double lastPlanned = 0;
    Clock::time_point lastActual;
    // When that event put a finger on: the scanner and the placement.
    bool placed = false;
    uint32_t placedHandle = 0;
    uint64_t placement = 0;
  };

  // Lists each placement's image, with the impression number it will show,
  // for the render pool; and each name's events.
  void plan();
  // Plays events as they come due until the timeline ends or stop();
  // `initial`: only those at time 0, then returns.
  void advance(bool initial);
  void play(Track& track, size_t k);
  // Waits while hold() asks, when event k is a placement with its image.
  void holdBefore(size_t k);
  Clock::time_point timeOf(double at) const;
  // Absolute timeline: the time the event after track's next one is due
  // (max when there is none).
  Clock::time_point followingAt(const Track& track) const;

  ScannerBank& sim;
  const std::vector<ScenarioEvent> events;  // sorted by time
  const std::string source;
  const bool absolute;
  std::vector<RenderPool::Job> jobs;        // one per synthetic placement
  std::vector<long> jobOf;                  // per event: its job, or -1
  std::map<std::string, Track> tracks;      // scenario thread only, after start
  std::map<std::string, uint32_t> handles;  // the same, then stop()
  std::unique_ptr<RenderPool> pool;
  Clock::time_point t0;

  std::mutex stopLock;
  std::condition_variable stopChanged;  // stop, or an image made
  bool stopRequested = false;           // guarded by stopLock
  uint64_t rendered = 0;                // images made; guarded by stopLock
  bool holdOn = false;                  // hold(); guarded by stopLock
  bool holding = false;                 // stopped in holdBefore; the same
  std::thread thread;
};
