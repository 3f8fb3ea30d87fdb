// SPDX-License-Identifier: Apache-2.0
// HostPlugin: the plug-in's shared object and its handshake.
#include "tools/HostPlugin.h"

#include "tools/ResultText.h"
#include "tools/System.h"

// The library handle goes into out only once each check has passed; a failure after the library
// opened closes it again before returning. Since out is reset first without unloading, it must not
// still hold a loaded plug-in.
PluginLoad loadPlugin(const std::string& path, LoadedPlugin& out,
                      std::string& error) {
  out = LoadedPlugin{};
  std::string why;
  void* library = openLibrary(path, false, why);
  if (!library) {
    error = "cannot load the plug-in " + path + ": " + why;
    return PluginLoad::NotLoaded;
  }
  using GetVesksEx = KvCaptureBase** (*)(int32_t, int32_t);
  auto getVesksEx =
      reinterpret_cast<GetVesksEx>(librarySymbol(library, "getVesksEx"));
  if (!getVesksEx) {
    error = path + " is not a capture plug-in: it exports no getVesksEx";
    closeLibrary(library);
    return PluginLoad::NotAPlugin;
  }
  // Only the first entry of the returned list is used. A null list and a null first entry both
  // count as a refusal.
  KvCaptureBase** list = getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND);
  KvCaptureBase* plugin = list ? list[0] : nullptr;
  if (!plugin) {
    error = "the plug-in " + path +
            " returned an empty list: it refused this host's handshake";
    closeLibrary(library);
    return PluginLoad::Refused;
  }
  out.library = library;
  out.plugin = plugin;
  return PluginLoad::Ok;
}

void unloadPlugin(LoadedPlugin& loaded) {
  // The object goes before the library, because the code its destructor runs lives there. Deleting
  // null does nothing, and both pointers end up null, so a second call has no effect.
  delete loaded.plugin;
  loaded.plugin = nullptr;
  if (loaded.library) closeLibrary(loaded.library);
  loaded.library = nullptr;
}

std::string explainInitialize(int32_t rc, bool simulate, bool recording,
                              const std::string& simulateHint,
                              const std::string& pluginSaid) {
  std::string text = "initialize failed: " + describeResult(rc);
  // The plug-in's own account wins over the probe below. With the simulator and no such account, a
  // load failure gets just the opening line.
  if (rc == ERR_LIBRARY_LOAD && !pluginSaid.empty()) {
    // The plug-in's own account (Windows): the file it found and what it
    // lacks.
    text += ".\n  " + pluginSaid;
    if (!simulate)
      text +=
          ".\n  Install the scanner SDK completely, or " + simulateHint + ".";
  } else if (rc == ERR_LIBRARY_LOAD && !simulate) {
    // The result code carries no loader message, so the SDK library is opened once more just to
    // fill why. If it opens this time, no reason is appended.
    std::string why;
    void* probe = openLibrary("UFScannerC.dll", false, why);
    closeLibrary(probe);
    text +=
        ".\n  The scanner SDK library UFScannerC.dll was not found on the "
        "library path (LD_LIBRARY_PATH, ldconfig) or did not load";
    if (!probe) text += ":\n  " + why;
    text += ".\n  Install the scanner SDK, or " + simulateHint + ".";
  } else if (rc == ERR_START_FAILED && recording) {
    // Tested before the plain ERR_START_FAILED case, which would otherwise catch recording runs
    // too.
    text +=
        ".\n  UFS_Init of the recording SDK failed; its reason (ufsrec: ...) "
        "or the recorded SDK's is reported above.";
  } else if (rc == ERR_START_FAILED) {
    text += simulate ? ".\n  The simulator's UFS_Init failed; a malformed "
                       "scenario is reported above."
                     : ".\n  UFS_Init failed: check that the scanner SDK is "
                       "installed completely and the scanners are "
                       "accessible (USB permissions).";
  }
  return text;
}
