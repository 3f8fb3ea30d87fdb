// SPDX-License-Identifier: Apache-2.0
// Options: kvcapture's command line and its exit statuses. Every option is
// declared in parseOptions (Options.cpp) and lands in a field of Options; the
// rest of the tool reads only that struct. Main thread only.
#pragma once

#include <string>
#include <vector>

// Exit statuses besides 0 and 128 + signal number.
constexpr int kExitFailed = 1;  // the run did not do what was asked
constexpr int kExitUsage = 2;   // bad options

struct Options {
  std::string plugin;
  std::vector<std::string> sensors;
  int count = 0;       // 0: no limit
  double seconds = 0;  // 0: no limit
  std::string out = "captures";
  unsigned encoders = 0;  // 0: one per usable core
  bool json = false;
  bool list = false;
  bool simulate = false;
  std::string scenario;
  std::string record;   // folder for a recording of the SDK's calls
  std::string replay;   // a recording's folder, replayed on the simulator
  std::string serve;    // --serve [ADDRESS:]PORT; empty: no live page
  bool noSave = false;  // --no-save: show on the live page only
};

// Parses the command line into opt. Returns -1 to go on, or the exit status
// once it has printed what was asked (--help) or what was wrong.
int parseOptions(int argc, char** argv, Options& opt);
