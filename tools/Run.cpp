// SPDX-License-Identifier: Apache-2.0
// Run: setup, the controller, shutdown.
#include "tools/Run.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "files/FilePath.h"
#include "plugin/KvCaptureBase.h"
#include "record/RecordFormat.h"
#include "scanner/UFScannerApi.h"
#include "tools/Callbacks.h"
#include "tools/Controller.h"
#include "tools/HostPlugin.h"
#include "tools/ImageWriter.h"
#include "tools/Output.h"
#include "tools/ResultText.h"
#include "tools/System.h"
#include "tools/ToolPaths.h"
#include "tools/serve/LiveView.h"
#include "tools/serve/Serve.h"

namespace {

constexpr const char* kSimulateHint =
    "run with --simulate to use the bundled simulator";

// Creates the folder and its missing parents, each readable by its owner
// only (the images are biometric data; a folder that exists is left as it
// is), then locks it against a second run and removes what a killed run
// left under temporary names.
bool prepareOutput(const std::string& dir, FolderLock& lock,
                   std::string& error) {
  // The path's parts split as text (UTF-8 on every system); the folders
  // themselves are made and read through System.
  std::filesystem::path partial;
  for (const std::filesystem::path& part : std::filesystem::u8path(dir)) {
    partial /= part;
    const std::string folder = partial.u8string();
    if (pathKind(folder) != PathKind::missing) continue;
    std::string why;
    if (!makeFolder(folder, why)) {
      error = "cannot create output folder " + folder + ": " + why;
      return false;
    }
  }
  if (pathKind(dir) != PathKind::folder) {
    error = "output folder " + dir + " is not a folder";
    return false;
  }
  if (!lock.take(dir, error)) return false;
  // ".NAME.XXXXXX" for an image or the page: see PrivateFile.
  for (const std::string& name : folderEntries(dir)) {
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') {
      continue;
    }
    const std::string inner = name.substr(1, name.size() - 8);
    const bool ours =
        inner == "index.html" ||
        (inner.size() > 4 && inner.compare(inner.size() - 4, 4, ".png") == 0);
    const std::string path = dir + "/" + name;
    if (ours && pathKind(path) == PathKind::file) removeFile(path);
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
  if (!fileExists(scenario) &&
      scenario.find_first_of(kPathSeparators) == std::string::npos &&
      fileExists(paths.scenarios + "/" + scenario)) {
    scenario = paths.scenarios + "/" + scenario;
  }
  const std::string full = realPath(scenario);
  if (full.empty()) {
    error = "scenario " + scenario + " not found (bundled scenarios are in " +
            paths.scenarios + ")";
    return false;
  }
  // A folder with a record is a recording to replay: the simulator checks it.
  const bool recording = pathKind(full + "/record.jsonl") == PathKind::file;
  if (!recording && pathKind(full) != PathKind::file) {
    error = "scenario " + scenario +
            " is not a file (nor a recording's folder with a record.jsonl)";
    return false;
  }
  if (!recording && fileSize(full) == 0) {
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
    // Any entry point tells the file: an SDK may lack UFS_Init.
    bool any = false;
    for (const char* name : kUfsEntryNames) {
      if (!librarySymbol(probe, name)) continue;
      any = true;
      sdk = libraryFile(probe, name);
      if (!sdk.empty()) break;
    }
    closeLibrary(probe);
    if (!any) {
      error =
          "the UFScannerC.dll on the library path exports none of the scanner "
          "SDK's entry points: it is not a scanner SDK to record";
      return false;
    }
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
  if (canonicalPath(sdk) == canonicalPath(paths.recorder)) {
    error =
        "the UFScannerC.dll first on the library path is the recording "
        "SDK itself (" +
        sdk +
        "): put the scanner SDK's folder before it, or leave the "
        "recording SDK's folder off the library path";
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

// Why the recording in `dir` is incomplete, or "" when it is whole: its end
// line is there and has no mark of calls missing, and no write error cut it.
std::string recordingIncomplete(const std::string& dir) {
  std::error_code ec;
  const std::string cut = dir + "/" + kRecordCutMarker;
  if (std::filesystem::exists(std::filesystem::symlink_status(cut, ec))) {
    std::string why;
    std::getline(std::ifstream(fileSystemPath(cut)), why);
    return why.empty() ? "a write error cut it short" : why;
  }
  std::ifstream in(fileSystemPath(dir + "/" + kRecordFile), std::ios::binary);
  if (!in) return "it has no record";
  // The end line is the last, and short.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
  if (tail.empty() || tail.back() != '\n') return "it is cut short";
  tail.pop_back();
  const std::string last = tail.substr(tail.rfind('\n') + 1);
  if (last.rfind("{\"end\":true", 0) != 0) return "it has no end line";
  const std::string mark = std::string("\"") + kEndIncomplete + "\":\"";
  const size_t at = last.find(mark);
  if (at == std::string::npos) return "";
  const size_t start = at + mark.size();
  return last.substr(start, last.find('"', start) - start);
}

// --serve: the live page's state and its server. The view stops first, which
// ends the streams the server's threads wait in.
struct Live {
  LiveView view;
  std::unique_ptr<LiveServer> server;
  ~Live() {
    view.stop();
    if (server) server->stop();
  }
};

// Binds the live page's port and starts serving; before the plug-in loads,
// so a busy port is refused before anything else happens. The page's
// buttons post to the inbox: the main thread stops and starts captures.
bool startLive(const Options& opt, Printer& print, Live& live,
               std::string& error) {
  ServeAddress where;
  if (!parseServeAddress(opt.serve, where, error)) return false;
  const std::string token = makeToken();
  if (token.empty()) {
    error = "cannot make the live page's key: no system random source";
    return false;
  }
  if (!live.view.start()) {
    error = "cannot start the live page's image thread";
    return false;
  }
  live.server = std::make_unique<LiveServer>(
      live.view, token, [](const std::string& sensor, bool start) {
        Message m;
        m.kind = Message::Control;
        m.t = secondsSinceStart();
        m.sensor = sensor;
        m.code = start ? 1 : 0;
        postFromCallback(std::move(m));
      });
  if (!live.server->start(where, error)) return false;
  // On standard error in JSON mode, which keeps standard output to events.
  const std::string text =
      "live page at " + live.server->url() +
      "\n  (open it in a browser; the address holds the page's key: "
      "fingerprint images are biometric data, keep it to yourself)";
  if (print.jsonMode()) {
    print.error(text);
  } else {
    print.line("kvcapture: " + text);
  }
  if (!where.loopback) {
    print.error("warning: the live page listens on " + where.host +
                ", not on this machine alone: its fingerprint images travel "
                "unencrypted (plain HTTP) to whoever has the address");
  }
  print.watch([&live](const EventLine& e) { live.view.event(e); });
  print.watchSummary([&live](const RunSummary& s) { live.view.end(s); });
  return true;
}

}  // namespace

int runCapture(Options& opt) {
  Printer print(opt.json, !opt.json && stdoutIsTerminal());
  const ToolPaths paths = defaultToolPaths();
  if (opt.plugin.empty()) opt.plugin = paths.plugin;

  std::string error;
  std::string scenario;
  // The port first: one in use is refused before anything is written.
  Live live;
  if (!opt.serve.empty() && !opt.list && !startLive(opt, print, live, error)) {
    print.error(error);
    return kExitFailed;
  }
  FolderLock lock;
  if (!opt.list && !opt.noSave && !prepareOutput(opt.out, lock, error)) {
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

  LoadedPlugin loaded;
  const PluginLoad load = loadPlugin(opt.plugin, loaded, error);
  if (load != PluginLoad::Ok) {
    if (load == PluginLoad::NotLoaded) {
      error +=
          "\n  (build the KvCaptureSuprema target, or name the library with "
          "--plugin PATH)";
    }
    print.error(error);
    return kExitFailed;
  }
  void* library = loaded.library;
  KvCaptureBase* plugin = loaded.plugin;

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
  if (!opt.list && !opt.noSave && !writer.start()) {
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
               (opt.noSave ? std::string("; saving nothing (--no-save)")
                           : "; saving to " + opt.out + "/"));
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
  int32_t rc = 0;
  const std::string pluginSaid =
      pluginLoadMessages([&] { rc = plugin->initialize(onSensorEvent); });
  if (rc != 0) {
    print.error(explainInitialize(rc, opt.simulate, !opt.record.empty(),
                                  kSimulateHint, pluginSaid));
    g_plugin.store(nullptr);
    delete plugin;
    closeLibrary(library);
    writer.finish();
    signals.stop();
    return kExitFailed;
  }

  Controller controller(opt, plugin, &writer, print, g_inbox);
  if (live.server) controller.setLiveView(&live.view);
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
  int status = controller.finish(secondsSinceStart());
  // The open pages get the summary before the server stops; one that does
  // not take it holds the end up this long at most.
  if (live.server) live.server->finishStreams(std::chrono::seconds(1));
  if (!opt.record.empty()) {
    // The recorder has written its end line at the last UFS_Uninit.
    const std::string dir = std::getenv("UFSREC_DIR");
    const std::string why = recordingIncomplete(dir);
    if (!why.empty()) {
      print.error("the recording in " + dir + " is incomplete: " + why);
      if (status == 0) status = kExitFailed;
    }
  }
  closeLibrary(library);
  return status;
}
