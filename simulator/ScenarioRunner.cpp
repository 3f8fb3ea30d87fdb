// SPDX-License-Identifier: Apache-2.0
// ScenarioRunner: plays a parsed timeline on the scanner bank.
#include "simulator/ScenarioRunner.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "simulator/ImageFile.h"

ScenarioRunner::ScenarioRunner(ScannerBank& s, std::vector<ScenarioEvent> e,
                               std::string name, bool absoluteTimeline)
    : sim(s),
      events(std::move(e)),
      source(std::move(name)),
      absolute(absoluteTimeline) {
  plan();
}

ScenarioRunner::~ScenarioRunner() { stop(); }

namespace {

// How often a held event looks whether the placement before it was captured.
constexpr auto kHoldPoll = std::chrono::milliseconds(2);
// An event played later than this after its time moves the next one on; less
// is the thread's own wake-up, and the next event keeps its time.
constexpr auto kLateSlack = std::chrono::milliseconds(5);
// A replayed image read this much after its time is reported.
constexpr double kReportLateS = 0.1;

}  // namespace

void ScenarioRunner::plan() {
  // What each name's scanner will be when its events play: the same walk as
  // play() below, so the impression numbers are those the timeline shows.
  struct Scanner {
    bool attached = false;
    std::string id;
    int width = 0, height = 0, dpi = 0;
    std::map<Finger, int> impressions;
  };
  std::map<std::string, Scanner> scanners;
  std::set<Finger> seen;
  jobOf.assign(events.size(), -1);
  for (size_t k = 0; k < events.size(); ++k) {
    const ScenarioEvent& e = events[k];
    tracks[e.name].events.push_back(k);
    Scanner& s = scanners[e.name];
    switch (e.kind) {
      case ScenarioEvent::ATTACH:
        s = Scanner{};
        s.attached = true;
        s.id = e.id;
        s.width = e.width ? e.width : UFSIM_DEFAULT_WIDTH;
        s.height = e.width ? e.height : UFSIM_DEFAULT_HEIGHT;
        s.dpi = e.dpi ? e.dpi : UFSIM_DEFAULT_DPI;
        break;
      case ScenarioEvent::DETACH:
        s.attached = false;
        break;
      case ScenarioEvent::PLACE_FINGER:
      case ScenarioEvent::PLACE_SEED: {
        if (!s.attached) break;  // skipped when played
        RenderPool::Job job;
        job.finger.seed = e.kind == ScenarioEvent::PLACE_SEED
                              ? e.seed
                              : fingerSeedFor(s.id.c_str(), e.finger);
        job.finger.fingerClass = e.fingerClass;
        job.finger.hard = e.hard;
        job.impression = s.impressions[job.finger]++;
        job.width = s.width;
        job.height = s.height;
        job.dpi = s.dpi;
        job.due = e.at;
        job.newFinger = seen.insert(job.finger).second;
        jobOf[k] = long(jobs.size());
        jobs.push_back(job);
        break;
      }
      case ScenarioEvent::PLACE_IMAGE:
      case ScenarioEvent::LIFT:
      case ScenarioEvent::FAIL:
        break;
    }
  }
}

ScenarioRunner::Clock::time_point ScenarioRunner::timeOf(double at) const {
  return t0 + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(at));
}

ScenarioRunner::Clock::time_point ScenarioRunner::followingAt(
    const Track& track) const {
  if (track.next + 1 >= track.events.size()) return Clock::time_point::max();
  return timeOf(events[track.events[track.next + 1]].at);
}

bool ScenarioRunner::start() {
  t0 = Clock::now();
  try {
    pool.reset(new RenderPool(jobs, t0, [this] {
      {
        std::lock_guard<std::mutex> g(stopLock);
        ++rendered;
      }
      stopChanged.notify_all();
    }));
  } catch (...) {
    return false;
  }
  if (!pool->start()) return false;
  advance(true);
  try {
    thread = std::thread([this] { advance(false); });
    return true;
  } catch (...) {
    return false;
  }
}

void ScenarioRunner::stop() {
  {
    std::lock_guard<std::mutex> g(stopLock);
    stopRequested = true;
  }
  stopChanged.notify_all();
  if (thread.joinable()) thread.join();
  if (pool) pool->stop();
  for (auto& [name, handle] : handles) sim.detach(handle);
  handles.clear();
}

bool ScenarioRunner::hold(int on) {
  bool stopped;
  {
    std::lock_guard<std::mutex> g(stopLock);
    if (on >= 0) holdOn = on == 1;
    stopped = holding;
  }
  stopChanged.notify_all();
  return stopped;
}

void ScenarioRunner::holdBefore(size_t k) {
  const ScenarioEvent& e = events[k];
  if ((e.kind != ScenarioEvent::PLACE_FINGER &&
       e.kind != ScenarioEvent::PLACE_SEED) ||
      jobOf[k] < 0 || !handles.count(e.name))
    return;
  std::unique_lock<std::mutex> g(stopLock);
  holding = true;
  stopChanged.wait(g, [&] { return stopRequested || !holdOn; });
  holding = false;
}

void ScenarioRunner::advance(bool initial) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(stopLock);
      if (stopRequested) return;
      seen = rendered;
    }
    // The next event of each name, at its time or later: after the image it
    // places is made and, when the event before it was late, as far after
    // that one as planned (see Track). Ties go in file order.
    const auto now = Clock::now();
    Track* best = nullptr;
    size_t bestEvent = 0;
    auto bestAt = Clock::time_point::max();
    auto wake = Clock::time_point::max();
    bool pending = false;
    bool dropped = false;  // a placement: look at the tracks again
    for (auto& [name, t] : tracks) {
      if (t.next == t.events.size()) continue;
      const size_t k = t.events[t.next];
      const ScenarioEvent& e = events[k];
      if (initial && e.at > 0) continue;
      pending = true;
      auto at = timeOf(e.at);
      if (t.late && !absolute) {
        const auto kept =
            t.lastActual + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(
                                   std::max(0.0, e.at - t.lastPlanned)));
        if (kept > at &&
            !(t.placed && sim.placementTaken(t.placedHandle, t.placement))) {
          at = kept;
          if (t.placed) wake = std::min(wake, now + kHoldPoll);
        }
      }
      if (jobOf[k] >= 0 && handles.count(e.name) &&
          pool->state(size_t(jobOf[k])) == RenderPool::State::Pending) {
        if (absolute) {
          // Not made by the time the scanner's next event is due: the
          // placement is dropped, and the timeline goes on as planned.
          const auto following = followingAt(t);
          if (following <= now) {
            pool->drop(size_t(jobOf[k]));
            std::fprintf(stderr,
                         "ufsim: %s:%d: image for scanner '%s' not made "
                         "before its next event was due; placement dropped "
                         "(absolute timeline)\n",
                         source.c_str(), e.line, e.name.c_str());
            ++t.next;
            t.placed = false;
            dropped = true;
            break;
          }
          wake = std::min(wake, following);
        }
        continue;  // its image is not made yet: a worker wakes us
      }
      if (!best || at < bestAt || (at == bestAt && k < bestEvent)) {
        best = &t;
        bestEvent = k;
        bestAt = at;
      }
    }
    if (dropped) continue;
    if (!pending) return;
    if (best && bestAt <= now) {
      if (!initial) holdBefore(bestEvent);
      play(*best, bestEvent);
      continue;
    }
    if (best) wake = std::min(wake, bestAt);
    std::unique_lock<std::mutex> g(stopLock);
    auto woken = [&] { return stopRequested || rendered != seen; };
    if (wake == Clock::time_point::max())
      stopChanged.wait(g, woken);
    else
      stopChanged.wait_until(g, wake, woken);
  }
}

void ScenarioRunner::play(Track& track, size_t k) {
  const ScenarioEvent& e = events[k];
  ++track.next;
  track.lastPlanned = e.at;
  track.lastActual = Clock::now();
  track.late = track.lastActual - timeOf(e.at) > kLateSlack;
  track.placed = false;
  if (e.kind == ScenarioEvent::ATTACH) {
    auto old = handles.find(e.name);
    if (old != handles.end()) sim.detach(old->second);  // attach again: replug
    uint32_t h = 0;
    if (sim.attach(e.id.c_str(), &h) != UFSIM_OK) {
      handles.erase(e.name);
      return;
    }
    handles[e.name] = h;
    if (e.width) sim.setImageSize(h, e.width, e.height);
    if (e.dpi) sim.setResolution(h, e.dpi);
    if (e.captureMs >= 0 || e.fingerOnMs >= 0) {
      sim.setTiming(
          h, e.captureMs >= 0 ? e.captureMs : UFSIM_DEFAULT_CAPTURE_MS,
          e.fingerOnMs >= 0 ? e.fingerOnMs : UFSIM_DEFAULT_FINGER_ON_MS);
    }
    return;
  }
  if (e.kind == ScenarioEvent::FAIL && e.name.empty()) {
    sim.fail(e.entry, e.code, 1);
    return;
  }
  auto it = handles.find(e.name);
  if (it == handles.end()) {  // detached before: nothing to act on
    if (jobOf[k] >= 0) pool->drop(size_t(jobOf[k]));
    return;
  }
  const uint32_t h = it->second;
  switch (e.kind) {
    case ScenarioEvent::PLACE_FINGER:
    case ScenarioEvent::PLACE_SEED: {
      if (jobOf[k] < 0) break;
      const RenderPool::Job& job = jobs[size_t(jobOf[k])];
      PlacedImage image;
      Clock::time_point readyAt;
      if (pool->take(size_t(jobOf[k]), image, readyAt) !=
          RenderPool::State::Ready)
        break;  // the generator refused it
      const double late =
          std::chrono::duration<double>(readyAt - timeOf(e.at)).count();
      if (absolute) {
        // track.next is the event after this one now.
        const auto lifted = track.next < track.events.size()
                                ? timeOf(events[track.events[track.next]].at)
                                : Clock::time_point::max();
        const auto now = Clock::now();
        if (lifted <= now) {
          std::fprintf(
              stderr,
              "ufsim: %s:%d: placement on scanner '%s' %.3f s late, "
              "past its scanner's next event; dropped (absolute "
              "timeline)\n",
              source.c_str(), e.line, e.name.c_str(),
              std::chrono::duration<double>(now - timeOf(e.at)).count());
          break;
        }
        const double lateNow =
            std::chrono::duration<double>(now - timeOf(e.at)).count();
        if (lateNow > std::chrono::duration<double>(kLateSlack).count()) {
          std::fprintf(stderr,
                       "ufsim: %s:%d: placement on scanner '%s' %.3f s late; "
                       "placed now, shortened: the next event keeps its time "
                       "(absolute timeline)\n",
                       source.c_str(), e.line, e.name.c_str(), lateNow);
        }
      } else if (late >= 0.001) {
        std::fprintf(stderr,
                     "ufsim: %s:%d: image for scanner '%s' made %.3f s after "
                     "its time; placed now, for as long as planned\n",
                     source.c_str(), e.line, e.name.c_str(), late);
      }
      uint64_t placement = 0;
      if (sim.placePrepared(h, std::move(image), job.finger, job.impression,
                            &placement) == UFSIM_OK) {
        track.lastActual = Clock::now();
        track.late = track.lastActual - timeOf(e.at) > kLateSlack;
        track.placed = true;
        track.placedHandle = h;
        track.placement = placement;
      }
      break;
    }
    case ScenarioEvent::PLACE_IMAGE: {
      if (e.image) {
        sim.placeImage(h, e.image->width, e.image->height,
                       e.image->pixels.data());
        break;
      }
      // A replayed image, decoded now: one at a time, whatever the
      // recording's length. Its header was checked when it was parsed.
      GreyImage image;
      std::string why;
      if (!loadGreyImage(e.imageFile, image, why)) {
        std::fprintf(stderr, "ufsim: %s:%d: %s; the finger is not placed\n",
                     source.c_str(), e.line, why.c_str());
        break;
      }
      sim.placeImage(h, image.width, image.height, image.pixels.data());
      // A large image (or one read after another scanner's) can be placed
      // well after its time: said so, and the scanner's next event keeps its
      // planned distance, so the finger still stays on as long as planned.
      track.lastActual = Clock::now();
      track.late = track.lastActual - timeOf(e.at) > kLateSlack;
      const double late =
          std::chrono::duration<double>(track.lastActual - timeOf(e.at))
              .count();
      if (late >= kReportLateS) {
        std::fprintf(stderr,
                     "ufsim: %s:%d: image for scanner '%s' read %.3f s after "
                     "its time; placed now, for as long as planned\n",
                     source.c_str(), e.line, e.name.c_str(), late);
      }
      break;
    }
    case ScenarioEvent::LIFT:
      sim.liftFinger(h);
      break;
    case ScenarioEvent::DETACH:
      sim.detach(h);
      handles.erase(it);
      break;
    case ScenarioEvent::FAIL:
      sim.failScanner(h, e.entry, e.code);
      break;
    case ScenarioEvent::ATTACH:
      break;
  }
}
