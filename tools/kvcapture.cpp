// SPDX-License-Identifier: Apache-2.0
// kvcapture: the host tool. Loads the capture plug-in the way a
// fingerprint-recognition library does, starts capture on every sensor that
// is plugged in, logs each event and saves each image as a PNG with an
// index.html beside them.
//
// Where things are: Options (the command line), Run (setup, shutdown and the
// threads of a run), Controller (the event loop), Callbacks (what the
// plug-in's threads run), Output (text, JSON and the status line),
// ImageWriter, PngFile and IndexPage (the files), System (the OS calls).
#include <string>
#include <vector>

#include "tools/Callbacks.h"
#include "tools/Options.h"
#include "tools/Run.h"
#include "tools/System.h"

int main(int argc, char** argv) {
  g_start = Clock::now();
  // UTF-8 on every system (on Windows the narrow argv would not be).
  std::vector<std::string> arguments = programArguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  Options opt;
  const int parsed =
      parseOptions(static_cast<int>(arguments.size()), pointers.data(), opt);
  if (parsed >= 0) return parsed;
  StopSignals::block();
  return runCapture(opt);
}
