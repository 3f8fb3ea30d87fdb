// SPDX-License-Identifier: Apache-2.0
// Replay: turns a recording (a folder written by the recording SDK, format in
// recorder/README.md) into a scanner timeline for the scenario player.
// Not a call-by-call replay, since a host's threads never time their calls the
// same way twice, but the devices the record saw:
// - a scanner is attached a little before the first listing pass that shows
//   it, and detached a little before the first complete pass that no longer
//   does (at the first of the failing calls that led up to it, when the
//   scanner was pulled during a call);
// - a finger is placed with the fetched image when a capture succeeded, and
//   lifted when finger-on first answered 0 after it;
// - capture, image info, fetch, ID, finger-on and count failures come back at
//   their times with their codes (captures ended by an abort are the host's
//   doing and are left out).
// Pure parsing; any thread.
#pragma once

#include <string>
#include <vector>

#include "simulator/ScenarioEvent.h"

// True when `path` is a folder holding a record.
bool isRecording(const std::string& path);

// Reads the recording in `folder` into events sorted by time, scanners
// labelled "r1", "r2", ... in the order they appear. Its images are checked
// (inside images/, no links, the recorded size) but not decoded: their
// placements carry the file, read when played. On failure returns false with
// "<file>:<line>: <what>" in error. A record cut short is read up to the cut,
// and one marked incomplete in full, as is one whose end line's call count
// disagrees with the calls its lines stand for; `warning` (if given) then
// says so, naming the file and the line, else it is cleared.
bool parseReplay(const std::string& folder, std::vector<ScenarioEvent>& events,
                 std::string& error, std::string* warning = nullptr);
