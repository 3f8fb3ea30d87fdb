// SPDX-License-Identifier: Apache-2.0
// ufsrec-scenario: writes the timeline that the simulator infers from a
// recording as an ordinary scenario file with its image files, so that a
// recording can be trimmed and edited by hand.
//   ufsrec-scenario <recording folder> <output folder>
// The output folder (created 0700) receives `scenario` and images/*.png
// (0600): the recorded fingerprints, copied byte for byte. Links are never
// followed: not the recording's (the replay refuses them), nor inside the
// output folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvcapture/KvCaptureVersion.h"
#include "simulator/Replay.h"
#include "simulator/Scenario.h"

namespace {

bool fail(const std::string& why) {
  std::fprintf(stderr, "ufsrec-scenario: %s\n", why.c_str());
  return false;
}

constexpr int kExitUsage = 2;

// Creates `path` 0700, or takes the folder there if it is one and no link.
bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(path + ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(path + ": a link or not a folder: refused");
  return true;
}

// Writes `bytes` to a new file of mode 0600, never through a link.
bool writePrivate(const std::string& path, const std::string& bytes) {
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(path + ": " + std::strerror(errno));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return fail(path + ": " + std::strerror(errno));
  return true;
}

// Reads a recorded image, never through a link.
bool readAll(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

// Scenario words are split at blanks and '#' starts a comment.
std::string word(std::string s) {
  for (char& c : s)
    if (c <= ' ' || c == '#' || c > '~') c = '_';
  return s;
}

// A path in a comment: a line break or other control character in it would
// end the comment and start a scenario line of its own.
std::string commentText(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  return s;
}

bool printableAscii(const std::string& s) {
  for (char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

std::string hex(const std::string& s) {
  std::string out;
  char two[3];
  for (unsigned char c : s) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, std::string& from, std::string& to) {
  CLI::App app{
      "Writes the scanner timeline of a recording (kvcapture --record, or the "
      "recording SDK) as a scenario file for the simulator, with the images "
      "it uses, so that it can be trimmed and edited by hand.",
      "ufsrec-scenario"};
  app.set_version_flag(
      "--version", std::string("ufsrec-scenario ") + KV_CAPTURE_VERSION_STRING,
      "Print the version and exit");
  app.add_option("recording", from, "The recording's folder")
      ->required()
      ->type_name("DIR");
  app.add_option("output", to,
                 "Folder for `scenario` and images/ (created, mode 0700)")
      ->required()
      ->type_name("DIR");
  app.footer(
      "Play the result with kvcapture --simulate OUTPUT/scenario. Exit "
      "status: 0 on success, 1 when the recording cannot be read or the "
      "output not written (the reason is on standard error), 2 for a bad "
      "option.\n\nA recording holds fingerprint images, biometric data: the "
      "output is private to you (folders 0700, files 0600).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr,
                 "ufsrec-scenario: %s\nRun with --help for the options.\n",
                 e.what());
    return kExitUsage;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string from, out;
  if (const int status = parseOptions(argc, argv, from, out); status >= 0)
    return status;
  std::vector<ScenarioEvent> events;
  std::string error, warning;
  if (!parseReplay(from, events, error, &warning)) return fail(error), 1;
  if (!warning.empty())
    std::fprintf(stderr, "ufsrec-scenario: %s\n", warning.c_str());
  if (!makeFolder(out) || !makeFolder(out + "/images")) return 1;

  std::string text =
      "# Replayed from the recording " + commentText(from) +
      ". It holds fingerprint images:\n# biometric data, keep it private.\n";
  std::map<std::string, std::string> copied;  // recorded file -> our name
  int blanks = 0;
  char at[32];
  for (const ScenarioEvent& e : events) {
    std::snprintf(at, sizeof at, "at %.6f ", e.at);
    std::string line = at;
    switch (e.kind) {
      case ScenarioEvent::ATTACH:
        line += "attach " + e.name + " " + word(e.id);
        // The ID as recorded, when the word had to change it.
        if (word(e.id) != e.id && printableAscii(e.id))
          line += " idhex " + hex(e.id);
        if (e.dpi) line += " dpi " + std::to_string(e.dpi);
        line += " capture " + std::to_string(e.captureMs);
        if (e.fingerOnMs >= 0)
          line += " fingeron " + std::to_string(e.fingerOnMs);
        break;
      case ScenarioEvent::PLACE_IMAGE: {
        std::string& name = copied[e.imageFile];
        if (name.empty()) {
          std::string bytes;
          if (!e.imageFile.empty()) {
            name = "images/" + e.imageFile.substr(e.imageFile.rfind('/') + 1);
            if (!readAll(e.imageFile, bytes)) return 1;
          } else {
            // A capture whose fetch failed: a 1x1 white PGM stands in.
            name = "images/blank-" + std::to_string(++blanks) + ".pgm";
            bytes = std::string("P5\n1 1\n255\n") + char(255);
          }
          if (!writePrivate(out + "/" + name, bytes)) return 1;
        }
        line += "place " + e.name + " file " + name;
        break;
      }
      case ScenarioEvent::LIFT:
        line += "lift " + e.name;
        break;
      case ScenarioEvent::DETACH:
        line += "detach " + e.name;
        break;
      case ScenarioEvent::FAIL:
        line += "fail " + (e.name.empty() ? "" : e.name + " ") +
                scenarioCallName(e.entry) + " " + std::to_string(e.code);
        break;
      default:
        continue;
    }
    text += line + "   # record line " + std::to_string(e.line) + "\n";
  }
  if (!writePrivate(out + "/scenario", text)) return 1;
  std::printf("%s/scenario: %zu events from %s\n", out.c_str(), events.size(),
              from.c_str());
  return 0;
}
