// SPDX-License-Identifier: Apache-2.0
// Run: setup, the controller, shutdown.
#include "tools/Run.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "plugin/KvCaptureBase.h"
#include "tools/Callbacks.h"
#include "tools/Controller.h"
#include "tools/ImageWriter.h"
#include "tools/Output.h"
#include "tools/ResultText.h"
#include "tools/System.h"
#include "tools/ToolPaths.h"

namespace {

// Creates the folder and its missing parents, each readable by its owner
// only (the images are biometric data; a folder that exists is left as it
// is), then locks it against a second run and removes what a killed run
// left under temporary names.
bool prepareOutput(const std::string& dir, FolderLock& lock,
                   std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path partial;
  for (const fs::path& part : fs::path(dir)) {
    partial /= part;
    if (fs::exists(partial, ec)) continue;
    std::string why;
    if (!makeFolder(partial.string(), why)) {
      error = "cannot create output folder " + partial.string() + ": " + why;
      return false;
    }
  }
  if (!fs::is_directory(dir, ec)) {
    error = "output folder " + dir + " is not a folder";
    return false;
  }
  if (!lock.take(dir, error)) return false;
  // ".NAME.XXXXXX" for an image or the page: see PrivateFile.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') {
      continue;
    }
    const std::string inner = name.substr(1, name.size() - 8);
    const bool ours =
        inner == "index.html" ||
        (inner.size() > 4 && inner.compare(inner.size() - 4, 4, ".png") == 0);
    if (ours && entry.is_regular_file(ec)) fs::remove(entry.path(), ec);
  }
  return true;
}

// Points the plug-in at the simulator: the scenario through UFSIM_SCENARIO,
// and the simulator loaded globally under its SONAME, so the plug-in's own
// load of "UFScannerC.dll" finds this one. Before any thread starts.
bool prepareSimulator(const Options& opt, const ToolPaths& paths,
                      std::string& scenarioPath, std::string& error) {
  // No name: the bundled demo. A name: that file, else a bundled one.
  std::string scenario =
      opt.scenario.empty() ? paths.scenarios + "/demo" : opt.scenario;
  if (!fileExists(scenario) && scenario.find('/') == std::string::npos &&
      fileExists(paths.scenarios + "/" + scenario)) {
    scenario = paths.scenarios + "/" + scenario;
  }
  const std::string full = realPath(scenario);
  if (full.empty()) {
    error = "scenario " + scenario + " not found (bundled scenarios are in " +
            paths.scenarios + ")";
    return false;
  }
  std::error_code ec;
  // A folder with a record is a recording to replay: the simulator checks it.
  const bool recording =
      std::filesystem::is_regular_file(full + "/record.jsonl", ec);
  if (!recording && !std::filesystem::is_regular_file(full, ec)) {
    error = "scenario " + scenario +
            " is not a file (nor a recording's folder with a record.jsonl)";
    return false;
  }
  if (!recording && std::filesystem::file_size(full, ec) == 0 && !ec) {
    error = "scenario " + scenario + " is empty";
    return false;
  }
  setEnvironment("UFSIM_SCENARIO", full);
  scenarioPath = full;
  std::string why;
  // Recording: the recording SDK loads the simulator itself.
  if (!opt.record.empty()) return true;
  if (!openLibrary(paths.simulator, true, why)) {
    error = "cannot load the simulator " + paths.simulator + ": " + why;
    return false;
  }
  return true;
}

// Puts the recording SDK in front of the SDK this run uses (the simulator, or
// the one on the library path): it is loaded by path under the SDK's SONAME,
// so the plug-in's load of "UFScannerC.dll" finds it, and it loads the real
// one from UFSREC_SDK. Before any thread starts.
bool prepareRecording(const Options& opt, const ToolPaths& paths,
                      std::string& error) {
  std::string sdk = paths.simulator;
  std::string why;
  if (!opt.simulate) {
    void* probe = openLibrary("UFScannerC.dll", false, why);
    if (!probe) {
      error =
          "no scanner SDK UFScannerC.dll on the library path to record: " + why;
      return false;
    }
    sdk = libraryFile(probe, "UFS_Init");
    closeLibrary(probe);
    if (sdk.empty()) {
      error =
          "cannot tell where the scanner SDK UFScannerC.dll was loaded from";
      return false;
    }
  }
  if (paths.recorder.empty()) {
    error = "this build has no recording SDK (it is built on Linux only)";
    return false;
  }
  if (!makeFolder(opt.record, why)) {  // the user's alone
    error = "cannot create the recording folder " + opt.record + ": " + why;
    return false;
  }
  const std::string dir = realPath(opt.record);
  if (dir.empty() || fileExists(dir + "/record.jsonl")) {
    error = dir.empty() ? "recording folder " + opt.record + " not found"
                        : dir + " holds a recording already";
    return false;
  }
  setEnvironment("UFSREC_SDK", sdk);
  setEnvironment("UFSREC_DIR", dir);
  if (!openLibrary(paths.recorder, false, why)) {
    error = "cannot load the recording SDK " + paths.recorder + ": " + why;
    return false;
  }
  return true;
}

// What to tell a person when initialize fails.
std::string explainInitialize(int32_t rc, bool simulate) {
  std::string text = "initialize failed: " + describeResult(rc);
  if (rc == ERR_LIBRARY_LOAD && !simulate) {
    std::string why;
    void* probe = openLibrary("UFScannerC.dll", false, why);
    closeLibrary(probe);
    text +=
        ".\n  The scanner SDK library UFScannerC.dll was not found on the "
        "library path (LD_LIBRARY_PATH, ldconfig) or did not load";
    if (!probe) text += ":\n  " + why;
    text +=
        ".\n  Install the scanner SDK, or run with --simulate to use the "
        "bundled simulator.";
  } else if (rc == ERR_START_FAILED) {
    text += simulate ? ".\n  The simulator's UFS_Init failed; a malformed "
                       "scenario is reported above."
                     : ".\n  UFS_Init failed: check that the scanner SDK is "
                       "installed completely and the scanners are "
                       "accessible (USB permissions).";
  }
  return text;
}

}  // namespace

int runCapture(Options& opt) {
  Printer print(opt.json, !opt.json && stdoutIsTerminal());
  const ToolPaths paths = defaultToolPaths();
  if (opt.plugin.empty()) opt.plugin = paths.plugin;

  std::string error;
  std::string scenario;
  FolderLock lock;
  if (!opt.list && !prepareOutput(opt.out, lock, error)) {
    print.error(error);
    return kExitFailed;
  }
  if (opt.simulate && !prepareSimulator(opt, paths, scenario, error)) {
    print.error(error);
    return kExitFailed;
  }
  if (!opt.record.empty() && !prepareRecording(opt, paths, error)) {
    print.error(error);
    return kExitFailed;
  }

  void* library = openLibrary(opt.plugin, false, error);
  if (!library) {
    print.error("cannot load the plug-in " + opt.plugin + ": " + error +
                "\n  (build the KvCaptureSuprema target, or name the "
                "library with --plugin PATH)");
    return kExitFailed;
  }
  using GetVesksEx = KvCaptureBase** (*)(int32_t, int32_t);
  auto getVesksEx =
      reinterpret_cast<GetVesksEx>(librarySymbol(library, "getVesksEx"));
  if (!getVesksEx) {
    print.error(opt.plugin +
                " is not a capture plug-in: it exports no "
                "getVesksEx");
    closeLibrary(library);
    return kExitFailed;
  }
  KvCaptureBase** list = getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND);
  KvCaptureBase* plugin = list ? list[0] : nullptr;
  if (!plugin) {
    print.error("the plug-in " + opt.plugin +
                " returned an empty list: it refused this host's handshake");
    closeLibrary(library);
    return kExitFailed;
  }

  StopSignals signals;
  if (!signals.start([](int sig) {
        Message m;
        m.kind = Message::Signal;
        m.code = sig;
        postFromCallback(std::move(m));
      })) {
    print.error("cannot start the signal thread");
    delete plugin;
    closeLibrary(library);
    return kExitFailed;
  }

  ImageWriter writer(
      opt.out, std::chrono::system_clock::now(),
      [dir = opt.out](const ImageJob* job, ImageWriter::Outcome outcome,
                      const std::string& why) {
        Message m;
        m.kind = outcome == ImageWriter::Outcome::Saved ? Message::Saved
                 : outcome == ImageWriter::Outcome::ImageFailed
                     ? Message::SaveFailed
                     : Message::PageFailed;
        m.t = secondsSinceStart();
        if (job) {
          m.sensor = job->entry.sensor;
          m.file = dir + "/" + job->entry.fileName;
        }
        m.text = why;
        postFromCallback(std::move(m));
      },
      opt.encoders);
  if (!opt.list && !writer.start()) {
    print.error("cannot start the writer thread");
    signals.stop();
    delete plugin;
    closeLibrary(library);
    return kExitFailed;
  }

  if (!print.jsonMode() && !opt.list) {
    print.line(std::string("kvcapture: plug-in ") + plugin->getName() +
               " from " + opt.plugin +
               (opt.simulate ? ", simulator scenario " + scenario
                             : std::string(", scanner SDK from the library "
                                           "path")) +
               "; saving to " + opt.out + "/");
  }
  if (!opt.record.empty()) {
    // On standard error in JSON mode, which keeps standard output to events.
    const std::string where = "recording every SDK call in " +
                              std::string(std::getenv("UFSREC_DIR")) +
                              "/ (fingerprint images: biometric data, "
                              "private to you)";
    if (print.jsonMode()) {
      print.error(where);
    } else {
      print.line("kvcapture: " + where);
    }
  }

  g_plugin.store(plugin);
  const int32_t rc = plugin->initialize(onSensorEvent);
  if (rc != 0) {
    print.error(explainInitialize(rc, opt.simulate));
    g_plugin.store(nullptr);
    delete plugin;
    closeLibrary(library);
    writer.finish();
    signals.stop();
    return kExitFailed;
  }

  Controller controller(opt, plugin, &writer, print, g_inbox);
  controller.run(Clock::now());

  // Shutdown, in this order: captures, finalize, the object, the writer.
  controller.stopAll();
  const int32_t finalized = plugin->finalize();
  if (finalized != 0) {
    print.error("finalize failed: " + describeResult(finalized));
    controller.fail();
  }
  delete plugin;
  g_plugin.store(nullptr);
  controller.drain();
  writer.finish([&print](size_t left) {
    print.error("saving: " + images(static_cast<int>(left)) + " left");
  });
  controller.drain();
  signals.stop();
  const int status = controller.finish(secondsSinceStart());
  closeLibrary(library);
  return status;
}
