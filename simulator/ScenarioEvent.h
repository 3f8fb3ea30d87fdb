// SPDX-License-Identifier: Apache-2.0
// ScenarioEvent: one timed action of a scanner timeline, as the scenario
// parser and the replay of a recording make them and the scenario runner
// plays them; and the scenario names of the calls a timeline can make fail.
// Plain data; any thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "simulator/ImageFile.h"
#include "simulator/ImageSource.h"
#include "simulator/ufsim.h"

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
  bool hard = false;                 // PLACE_FINGER, PLACE_SEED: careless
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
