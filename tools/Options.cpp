// SPDX-License-Identifier: Apache-2.0
// Options: the command line, parsed with CLI11.
#include "tools/Options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "kvcapture/KvCaptureVersion.h"
#include "tools/serve/Serve.h"

// Turns the command line into a filled Options struct, or into an exit status when there is
// nothing to run. Options are first bound to fields of opt, which CLI11 writes during app.parse,
// while validators and the excludes and needs links turn bad values and combinations into parse
// errors. The steps after the parse settle what those bindings do not: whether --simulate was
// given, --replay as a form of --simulate, and an empty --out.
int parseOptions(int argc, char** argv, Options& opt) {
  CLI::App app{
      "Captures fingerprints through the scanner plug-in: logs every event, "
      "saves each image as a PNG and writes an index.html beside them.",
      "kvcapture"};
  // Options are "--name" on every system: on Windows CLI11 would also take
  // "/name", and then a path such as /data/scans could not be a value.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version",
                       std::string("kvcapture ") + KV_CAPTURE_VERSION_STRING,
                       "Print the version and exit");
  app.footer(
      "Exit status: 0 when the run did what was asked and every image was "
      "saved; 1 when it failed (the reason is on standard error); 2 for a "
      "bad option; 128 + the signal number when a signal cut short a run "
      "with --count or --seconds.\n\n"
      "The images are fingerprints, biometric data: the output folder is "
      "created readable by its owner only (0700) and every file in it 0600. "
      "The live page of --serve listens on 127.0.0.1 unless given another "
      "address, and answers only requests that carry the run's random key, "
      "printed in its address.");
  app.add_option("--plugin", opt.plugin,
                 "The plug-in library to load (default: the "
                 "libKvCaptureSuprema.so built or installed with this tool)");
  // A vector option would otherwise take several values in a row. With this off each --sensor
  // takes one, and in "--sensor A B" the B is refused as an unexpected argument.
  app.add_option("--sensor", opt.sensors,
                 "Capture only on this sensor (e.g. Supr01A2B3); repeatable")
      ->allow_extra_args(false);
  // The range starts at 1, so a 0 left in opt.count means the option was not given: no limit.
  auto* count =
      app.add_option("--count", opt.count, "Stop after N images per sensor")
          ->check(CLI::Range(1, 1000000));
  auto* seconds =
      app.add_option("--seconds", opt.seconds, "Stop after S seconds")
          ->check(CLI::Range(0.001, 1e7))
          ->check(CLI::Validator(
              [](std::string& text) {
                // Range lets "nan" through: every comparison with it fails.
                return std::isnan(std::strtod(text.c_str(), nullptr))
                           ? std::string("not a number")
                           : std::string();
              },
              "", "finite"));
  // The help text takes its default from opt.out at this call, so the field must still hold
  // "captures" here.
  app.add_option("--out", opt.out, "Folder for the images and index.html")
      ->capture_default_str();
  app.add_option("--encoders", opt.encoders,
                 "Threads that encode the PNG files side by side (default: "
                 "one per core this process may use)")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  app.add_flag("--json", opt.json, "Print JSON lines instead of text");
  app.add_flag("--list", opt.list,
               "Print each sensor with its scanner ID and exit")
      ->excludes(count)
      ->excludes(seconds);
  // The value may be left out, so an empty opt.scenario does not tell whether --simulate was
  // given; its count, read after the parse, does.
  auto* simulate =
      app.add_option("--simulate", opt.scenario,
                     "Use the bundled scanner simulator instead of the "
                     "scanner SDK on the library path, running SCENARIO (a "
                     "file, or the name of a bundled one; default: demo)")
          ->expected(0, 1)
          ->type_name("[SCENARIO]");
  app.add_option("--record", opt.record,
                 "Record every SDK call and image in DIR (the recording SDK "
                 "in front of the SDK this run uses); DIR holds fingerprints, "
                 "biometric data, and is made private to you")
      ->type_name("DIR");
  app.add_option("--replay", opt.replay,
                 "Replay the recording in DIR on the simulator (a shortcut "
                 "for --simulate DIR)")
      ->type_name("DIR")
      ->excludes(simulate);
  auto* serve =
      app.add_option("--serve", opt.serve,
                     "Show every sensor's images live in the browser: serve "
                     "a page on PORT of 127.0.0.1, or of ADDRESS when given "
                     "(0: any free port); the address to open, with its "
                     "key, is printed at the start")
          ->type_name("[ADDRESS:]PORT")
          ->check(CLI::Validator(
              [](std::string& text) {
                // The parsed address only decides whether the text is accepted; opt.serve keeps
                // the string, and startLive in tools/Run.cpp parses it again.
                ServeAddress where;
                std::string error;
                if (parseServeAddress(text, where, error)) return std::string();
                return error.substr(error.find(": ") + 2);  // no "--serve X: "
              },
              "", "address"));
  app.add_flag("--no-save", opt.noSave,
               "With --serve: only show the images, save nothing")
      ->needs(serve);
  // The help and version exceptions derive from CLI::ParseError, so they must be caught before it;
  // otherwise --help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kvcapture: %s\n\n%s", e.what(), app.help().c_str());
    return kExitUsage;
  }
  opt.simulate = simulate->count() > 0;
  // "--replay scans/a" ends as simulate = true and scenario = "scans/a", so the simulator setup
  // needs no case of its own for it. The excludes link above keeps this from overwriting a
  // scenario given with --simulate.
  if (!opt.replay.empty()) {
    opt.simulate = true;
    opt.scenario = opt.replay;
  }
  if (opt.out.empty()) {
    std::fprintf(stderr, "kvcapture: --out needs a folder name\n");
    return kExitUsage;
  }
  return -1;
}
