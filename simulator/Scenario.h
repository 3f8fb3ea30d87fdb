// SPDX-License-Identifier: Apache-2.0
// Scenario: reads a timeline of scanner actions from a text file (format in
// simulator/README.md) or a recording's folder. The whole file is read and
// checked first (image files included), so a malformed scenario fails before
// anything happens. Pure parsing; any thread.
#pragma once

#include <string>
#include <vector>

#include "simulator/ScenarioEvent.h"

// Reads `path`: a scenario file, or a recording's folder (replayed). On failure
// returns false with "path:line: message" in error.
bool parseScenario(const std::string& path, std::vector<ScenarioEvent>& events,
                   std::string& error);
