// SPDX-License-Identifier: Apache-2.0
// ToolPaths: where kvcapture finds the plug-in, the simulator and the
// simulator's scenarios by default: the build tree when the program runs from
// where it was built, otherwise the install tree beside the program.
// Pure path logic plus file tests; any thread.
#pragma once

#include <string>

struct ToolPaths {
  std::string plugin;     // libKvCaptureSuprema.so
  std::string simulator;  // the simulator's UFScannerC.dll
  std::string scenarios;  // folder of scenario files
  std::string recorder;   // the recording SDK's UFScannerC.dll
};

// The defaults for this run of the program.
ToolPaths defaultToolPaths();

// Absolute, symlinks resolved; empty when the file does not exist.
std::string realPath(const std::string& path);
bool fileExists(const std::string& path);
