// SPDX-License-Identifier: Apache-2.0
// ufsrec-scenario: writes the timeline that the simulator infers from a
// recording as an ordinary scenario file with its image files, so that a
// recording can be trimmed and edited by hand.
//   ufsrec-scenario <recording folder> <output folder>
// The output folder (created 0700) receives `scenario` and images/*.png
// (0600): the recorded fingerprints, copied byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simulator/Replay.h"
#include "simulator/Scenario.h"

namespace {

bool fail(const std::string& why) {
  std::fprintf(stderr, "ufsrec-scenario: %s\n", why.c_str());
  return false;
}

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(path + ": " + std::strerror(errno));
  return true;
}

// Writes `bytes` to a new file of mode 0600.
bool writePrivate(const std::string& path, const std::string& bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": cannot read");
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Scenario words are split at blanks and '#' starts a comment.
std::string word(std::string s) {
  for (char& c : s)
    if (c <= ' ' || c == '#' || c > '~') c = '_';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: ufsrec-scenario <recording folder> <output folder>\n");
    return 2;
  }
  std::vector<ScenarioEvent> events;
  std::string error;
  if (!parseReplay(argv[1], events, error)) return fail(error), 1;
  const std::string out = argv[2];
  if (!makeFolder(out) || !makeFolder(out + "/images")) return 1;

  std::string text =
      "# Replayed from the recording " + std::string(argv[1]) +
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
              argv[1]);
  return 0;
}
