// SPDX-License-Identifier: Apache-2.0
// Run: one run of kvcapture from parsed options to its exit status: prepares
// the output folder and the simulator, loads the plug-in, initializes it,
// runs the controller, and shuts down in order (captures, finalize, the
// plug-in object, the writer, the summary).
//
// Threads:
//   main      runs this and the controller: it alone calls the plug-in
//             (start, stop, finalize), prints, and owns the per-sensor state.
//   plug-in   the monitor and capture threads run Callbacks.h's functions;
//             they only copy what they were given into the inbox.
//   writer    ImageWriter: PNG files and index.html.
//   signals   StopSignals: the first Ctrl-C or SIGTERM posts a stop message,
//             a second one exits at once.
#pragma once

#include "tools/Options.h"

int runCapture(Options& opt);
