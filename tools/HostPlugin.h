// SPDX-License-Identifier: Apache-2.0
// HostPlugin: what every host of this project (kvcapture, the Python module)
// does to reach the capture plug-in: load the shared object, look up
// getVesksEx, make the handshake, and, when initialize fails, tell a person
// why. Any thread; the caller keeps calls on one LoadedPlugin apart.
#pragma once

#include <stdint.h>

#include <string>

#include "plugin/KvCaptureBase.h"

struct LoadedPlugin {
  void* library = nullptr;          // the plug-in's shared object
  KvCaptureBase* plugin = nullptr;  // the host's object, from getVesksEx
};

enum class PluginLoad { Ok, NotLoaded, NotAPlugin, Refused };

// Loads the plug-in from path and takes its object. On failure holds
// nothing and sets error: "cannot load the plug-in PATH: why", "PATH is not
// a capture plug-in: it exports no getVesksEx", or "the plug-in PATH
// returned an empty list: it refused this host's handshake".
PluginLoad loadPlugin(const std::string& path, LoadedPlugin& out,
                      std::string& error);
// Destroys the object (which finalizes it if still initialized) and unloads
// the library. Never on a plug-in thread. Nothing to do when empty.
void unloadPlugin(LoadedPlugin& loaded);

// What to tell a person when initialize fails: the code, its meaning and,
// for ERR_LIBRARY_LOAD without the simulator, where the SDK was looked for
// and simulateHint ("run with --simulate to use the bundled simulator").
// pluginSaid: what the plug-in itself reported while it loaded the SDK
// (Windows: the file it found and the dependency it lacks), or "".
std::string explainInitialize(int32_t rc, bool simulate, bool recording,
                              const std::string& simulateHint,
                              const std::string& pluginSaid = "");
