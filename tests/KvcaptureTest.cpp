// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the kvcapture host tool: each runs the built program on
// the simulator with a scenario written here, from images written here, and
// checks what it printed, what it saved and how it exited. The program runs
// as a child process with a deadline; a child still running at the deadline
// is killed and the test fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvcapture/KvCaptureVersion.h"
#include "tests/Emulator.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the sanitizer builds are slow; a passing run takes a few seconds.
constexpr auto kRunDeadline = std::chrono::seconds(40);

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal if killed by one
  bool timedOut = false;
  std::string out;
  std::string err;
};

// What the test does to a run while it goes on.
struct RunControl {
  // Polled on the output so far; once true, the signals are sent, one for
  // each poll after that.
  std::function<bool(const ToolRun&)> signalWhen;
  std::vector<int> signals = {SIGINT};
  // Least time between two signals: one sent while the last is still pending
  // merges with it.
  std::chrono::milliseconds signalGap{0};
  // Polled likewise; once true, the test closes its end of standard output.
  std::function<bool(const ToolRun&)> closeOutWhen;
  bool onTerminal = false;  // standard output is a pseudo-terminal
  // Standard error goes where standard output goes, as with 2>&1: `out`
  // holds both in the order written.
  bool oneStream = false;
  // Called just after the program started, with its process id.
  std::function<void(pid_t)> started;
};

// Runs kvcapture with args. env: extra or replaced variables ("NAME=value";
// "NAME=" with nothing after it removes NAME).
ToolRun runTool(const std::vector<std::string>& args,
                const std::vector<std::string>& env = {},
                const RunControl& control = {}) {
  const bool onTerminal = control.onTerminal;
  ToolRun run;
  std::vector<std::string> argStore = {KVCAPTURE_PROGRAM};
  argStore.insert(argStore.end(), args.begin(), args.end());
  runThroughEmulator(argStore);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    const size_t eq = s.find('=');
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const std::string& s : env) {
    const size_t eq = s.find('=');
    if (eq + 1 == s.size()) {
      vars.erase(s.substr(0, eq));
    } else {
      vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  std::vector<std::string> envStore;
  for (auto& [k, v] : vars) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (onTerminal) {
    // The child opens the terminal's other side as its standard output; the
    // test reads the master side in place of the pipe.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      return run;
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, ptsname(master),
                                     O_RDWR | O_NOCTTY, 0);
    close(outPipe[0]);
    close(outPipe[1]);
    outPipe[0] = master;
    outPipe[1] = -1;
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  }
  if (control.oneStream) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outPipe[1] >= 0) close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }

  if (control.started) control.started(pid);
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  bool signalling = false;
  size_t sent = 0;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  std::chrono::steady_clock::time_point lastSignal{};
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (control.signalWhen && !signalling) signalling = control.signalWhen(run);
    if (signalling && sent < control.signals.size() &&
        std::chrono::steady_clock::now() - lastSignal >= control.signalGap) {
      kill(pid, control.signals[sent++]);
      lastSignal = std::chrono::steady_clock::now();
    }
    if (control.closeOutWhen && fds[0].fd >= 0 && control.closeOutWhen(run)) {
      close(fds[0].fd);
      fds[0].fd = -1;
      --open;
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  EXPECT_FALSE(run.timedOut) << "kvcapture did not end; output:\n"
                             << run.out << run.err;
  return run;
}

struct Grey {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// A pattern that differs per scanner and impression, so a swapped or
// shifted image shows.
Grey pattern(int width, int height, int seed) {
  Grey g{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      g.pixels.push_back(static_cast<unsigned char>(
          (x * 7 + y * 13 + seed * 37 + x * y) & 0xFF));
    }
  }
  return g;
}

// Pixels with no pattern for the encoder to find: the slowest to compress.
Grey noise(int width, int height, uint32_t seed) {
  Grey g{width, height, {}};
  g.pixels.resize(static_cast<size_t>(width) * height);
  uint32_t x = seed * 2654435761u + 1;
  for (unsigned char& p : g.pixels) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<unsigned char>(x >> 24);
  }
  return g;
}

void writePgm(const std::string& path, const Grey& g) {
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << g.width << " " << g.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(g.pixels.data()),
          static_cast<std::streamsize>(g.pixels.size()));
  ASSERT_TRUE(f.good()) << path;
}

struct Png {
  bool ok = false;
  int bitDepth = 0;
  int colorType = -1;
  bool hasPhys = false;
  png_uint_32 xPpm = 0, yPpm = 0;
  int unit = -1;
  Grey image;
};

Png readPng(const std::string& path) {
  Png p;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // The header and pHYs through the classic API, the pixels through the
  // simplified one.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return p;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  p.bitDepth = png_get_bit_depth(png, info);
  p.colorType = png_get_color_type(png, info);
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
    p.hasPhys = true;
    p.xPpm = x;
    p.yPpm = y;
    p.unit = unit;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);

  if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
  img.format = PNG_FORMAT_GRAY;
  p.image.width = static_cast<int>(img.width);
  p.image.height = static_cast<int>(img.height);
  p.image.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.image.pixels.data(), 0,
                             nullptr)) {
    return p;
  }
  p.ok = true;
  return p;
}

// The folder of a file path.
std::string dirOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

std::vector<std::string> pngFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::string listing;
  // Sorted, so numbering order is file order.
  for (int n = 1; n < 1000; ++n) {
    bool any = false;
    for (const char* stem : {"Supr0000AA", "Supr0000BB"}) {
      char name[64];
      std::snprintf(name, sizeof name, "%s-%04d.png", stem, n);
      struct stat st;
      if (stat((dir + "/" + name).c_str(), &st) == 0) {
        files.push_back(name);
        any = true;
      }
    }
    if (!any) break;
  }
  return files;
}

// The permission bits of a file or folder.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "2026-12-23", local time.
std::string today() {
  const std::time_t now = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&now));
  return buf;
}

int countMatches(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

// Scanner A: 48x40 at 500 dpi; B: 33x27 (an odd width) at 1000 dpi. Each is
// fed kPlacements distinct images, a finger every 0.2 s.
constexpr int kPlacements = 3;
// The scanners are attached at 0, which the simulator plays inside UFS_Init:
// the plug-in's first monitor pass lists them at once.
constexpr double kStart = 0.3;
// A scanner pulled at time t is seen gone by the pass after it.
constexpr double kMonitorPeriod = 5.0;

std::string secondsAfterStart(double s) { return std::to_string(kStart + s); }

std::string secondsToSeeUnplug(double detachAt) {
  return std::to_string(
      (std::floor(detachAt / kMonitorPeriod) + 1) * kMonitorPeriod + 1.0);
}

class KvcaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvcapture-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    out = dir + "/captures";
    for (int k = 1; k <= kPlacements; ++k) {
      served["Supr0000AA"].push_back(pattern(48, 40, k));
      served["Supr0000BB"].push_back(pattern(33, 27, 100 + k));
      writePgm(dir + "/a" + std::to_string(k) + ".pgm",
               served["Supr0000AA"].back());
      writePgm(dir + "/b" + std::to_string(k) + ".pgm",
               served["Supr0000BB"].back());
    }
  }

  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

  // Two scanners, kPlacements fingers on each; A is unplugged at the end
  // when unplugA. With `forever`, placements go on without end instead.
  // attachAt: when both scanners are attached.
  std::string scenario(bool unplugA, bool forever = false,
                       const std::string& attachAt = "0") {
    std::string s =
        "at " + attachAt +
        " attach A SIM-TEST-0000AA size 48x40 dpi 500 capture 5 fingeron 1\n"
        "at " +
        attachAt +
        " attach B SIM-TEST-0000BB size 33x27 dpi 1000 capture 5 fingeron 1\n";
    if (forever) {
      s += "wait " + std::to_string(kStart) + "\n";
      s += "repeat 100000 every 0.1\n"
           "  at 0.05 place A file a1.pgm\n  at 0.08 lift A\n"
           "  at 0.06 place B file b1.pgm\n  at 0.09 lift B\nend\n";
    } else {
      for (int k = 1; k <= kPlacements; ++k) {
        const double t = kStart + 0.2 * k;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "at %.2f place A file a%d.pgm\nat %.2f lift A\n"
                      "at %.2f place B file b%d.pgm\nat %.2f lift B\n",
                      t, k, t + 0.08, t + 0.03, k, t + 0.11);
        s += buf;
      }
      if (unplugA) s += "at " + secondsAfterStart(0.9) + " detach A\n";
    }
    const std::string path = dir + (forever ? "/forever" : "/two");
    std::ofstream(path) << s;
    return path;
  }

  // Two scanners with 4000x4000 images, a finger on each every 0.1 s for
  // ever: far more than a writer can compress.
  std::string bigScenario() {
    const int side = 4000;
    writePgm(dir + "/big1.pgm", noise(side, side, 1));
    writePgm(dir + "/big2.pgm", noise(side, side, 2));
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    std::string s = "at 0 attach A SIM-TEST-0000AA size " + size +
                    " dpi 500 capture 5 fingeron 1\n"
                    "at 0 attach B SIM-TEST-0000BB size " +
                    size +
                    " dpi 500 capture 5 fingeron 1\n"
                    "wait " +
                    std::to_string(kStart) +
                    "\n"
                    "repeat 100000 every 0.1\n"
                    "  at 0.01 place A file big1.pgm\n  at 0.05 lift A\n"
                    "  at 0.02 place B file big2.pgm\n  at 0.06 lift B\nend\n";
    const std::string path = dir + "/big";
    std::ofstream(path) << s;
    return path;
  }

  // A scenario of the test's own, in the test's folder (image files by the
  // names SetUp gave them: a1.pgm for A's 48x40, b1.pgm for B's 33x27).
  std::string writeScenario(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Every PNG decodes to the image served for its number, with pHYs.
  void expectSavedAsServed(int perSensor) {
    for (const auto& [sensor, images] : served) {
      const int dpi = sensor == "Supr0000AA" ? 500 : 1000;
      for (int k = 1; k <= kPlacements; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%04d.png", sensor.c_str(), k);
        const std::string path = out + "/" + name;
        struct stat st;
        if (k > perSensor) {
          EXPECT_NE(stat(path.c_str(), &st), 0) << "unexpected " << path;
          continue;
        }
        const Png png = readPng(path);
        ASSERT_TRUE(png.ok) << path;
        EXPECT_EQ(png.bitDepth, 8) << path;
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY) << path;
        EXPECT_EQ(png.image.width, images[k - 1].width) << path;
        EXPECT_EQ(png.image.height, images[k - 1].height) << path;
        EXPECT_TRUE(png.image.pixels == images[k - 1].pixels)
            << path << " does not hold the served pixels";
        ASSERT_TRUE(png.hasPhys) << path;
        EXPECT_EQ(png.unit, PNG_RESOLUTION_METER);
        const auto ppm = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
        EXPECT_EQ(png.xPpm, ppm) << path;
        EXPECT_EQ(png.yPpm, ppm) << path;
      }
    }
  }

  std::string dir;
  std::string out;
  std::map<std::string, std::vector<Grey>> served;
};

// The text log of one sensor, as its event words in order. A log line is
// "<seconds> s  <sensor>  <scanner ID>  <event> ...".
std::vector<std::string> eventsOf(const std::string& log,
                                  const std::string& sensor) {
  std::vector<std::string> events;
  for (const std::string& l : lines(log)) {
    std::istringstream in(l);
    std::string t, unit, name, id, event;
    if (!(in >> t >> unit >> name >> id >> event)) continue;
    if (unit != "s" || t.find_first_not_of("0123456789.") != std::string::npos)
      continue;
    if (name == sensor) events.push_back(event);
  }
  return events;
}

// Every line of --json output, parsed; a line that is not one JSON object
// fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> v;
  for (const std::string& l : lines(out)) {
    nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << l;
    if (j.is_object()) v.push_back(std::move(j));
  }
  return v;
}

// The JSON lines of one event kind ("image", "summary", ...).
std::vector<nlohmann::json> jsonEvents(const std::vector<nlohmann::json>& all,
                                       const std::string& event) {
  std::vector<nlohmann::json> v;
  for (const auto& j : all) {
    if (j.value("event", "") == event) v.push_back(j);
  }
  return v;
}

std::vector<std::string> fingerCycles(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    v.insert(v.end(), {"placed", "image", "removed"});
  }
  return v;
}

TEST_F(KvcaptureTest, SavesEveryFingerOfTwoScannersAsServed) {
  const ToolRun run = runTool({"--simulate", scenario(true), "--seconds",
                               secondsToSeeUnplug(kStart + 0.9), "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  expectSavedAsServed(kPlacements);

  // Per sensor: plugged, then one placed-image-removed per finger; A's
  // scanner is pulled at the end.
  std::vector<std::string> a = {"plugged"};
  for (const std::string& e : fingerCycles(kPlacements)) a.push_back(e);
  a.push_back("unplugged");
  EXPECT_EQ(eventsOf(run.out, "Supr0000AA"), a) << run.out;
  std::vector<std::string> b = {"plugged"};
  for (const std::string& e : fingerCycles(kPlacements)) b.push_back(e);
  EXPECT_EQ(eventsOf(run.out, "Supr0000BB"), b) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA  SIM-TEST-0000AA  image 48x40, "
                                 "500 dpi -> " +
                                 out + "/Supr0000AA-0001.png"));
  EXPECT_THAT(run.out, HasSubstr("Supr0000BB  SIM-TEST-0000BB  image 33x27, "
                                 "1000 dpi"));

  // The page names every image with its sensor and date, in capture order
  // in the file (its style shows them newest first).
  const std::string page = readFile(out + "/index.html");
  size_t last = 0;
  for (int k = 1; k <= kPlacements; ++k) {
    for (const char* sensor : {"Supr0000AA", "Supr0000BB"}) {
      char name[64];
      std::snprintf(name, sizeof name, "src=\"%s-%04d.png\"", sensor, k);
      EXPECT_THAT(page, HasSubstr(name));
    }
    char name[64];
    std::snprintf(name, sizeof name, "src=\"Supr0000AA-%04d.png\"", k);
    const size_t at = page.find(name);
    EXPECT_GT(at, last) << "images are added in capture order";
    last = at;
  }
  EXPECT_THAT(page, HasSubstr("flex-direction: column-reverse"));
  EXPECT_THAT(page, HasSubstr("SIM-TEST-0000BB"));
  EXPECT_EQ(countMatches(page, "<img "), 2 * kPlacements);
  EXPECT_EQ(countMatches(page, "data-sensor=\"Supr0000AA\""), kPlacements);
  EXPECT_THAT(page, HasSubstr("<time datetime=\"" + today()));

  // Fingerprints are biometric data: the folder and every file in it are
  // its owner's alone.
  EXPECT_EQ(modeOf(out), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    EXPECT_EQ(modeOf(entry.path().string()), 0600u) << entry.path();
  }

  // Summary; and no status line when stdout is not a terminal.
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA  SIM-TEST-0000AA  3 images"));
  EXPECT_THAT(run.out, HasSubstr("Supr0000BB  SIM-TEST-0000BB  3 images"));
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
}

// Without --seconds the run can only end by reaching the count.
TEST_F(KvcaptureTest, CountStopsEachSensorAfterThatManyImages) {
  const ToolRun run =
      runTool({"--simulate", scenario(false), "--count", "2", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  expectSavedAsServed(2);
  EXPECT_EQ(countMatches(run.out, " image "), 4) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Stopped (2 images per sensor)"));
}

TEST_F(KvcaptureTest, SensorOptionCapturesOnlyTheNamedSensor) {
  const ToolRun run = runTool({"--simulate", scenario(false), "--sensor",
                               "Supr0000BB", "--count", "3", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(pngFiles(out), (std::vector<std::string>{"Supr0000BB-0001.png",
                                                     "Supr0000BB-0002.png",
                                                     "Supr0000BB-0003.png"}));
  EXPECT_EQ(eventsOf(run.out, "Supr0000AA"),
            std::vector<std::string>{"plugged"});
}

// --seconds ends the run on time; with --count not reached by then it is a
// failure, since the run did not do what was asked.
TEST_F(KvcaptureTest, SecondsEndsTheRunAndFailsAnUnreachedCount) {
  const ToolRun timed = runTool({"--simulate", scenario(false), "--seconds",
                                 secondsAfterStart(1.2), "--out", out});
  EXPECT_EQ(timed.status, 0) << timed.out << timed.err;
  EXPECT_THAT(timed.out, HasSubstr("Stopped (after "));
  EXPECT_EQ(pngFiles(out).size(), 2u * kPlacements);

  const ToolRun shortOfCount =
      runTool({"--simulate", scenario(false), "--seconds",
               secondsAfterStart(1.2), "--count", "5", "--out", out + "2"});
  EXPECT_EQ(shortOfCount.status, 1) << shortOfCount.out << shortOfCount.err;
  EXPECT_THAT(shortOfCount.err, HasSubstr("time is up before every sensor "
                                          "had 5 images"));
}

// The scanners are attached 1 s in, after the first monitor pass: --list
// waits for a further pass when the first one found nothing.
TEST_F(KvcaptureTest, ListPrintsEachSensorWithItsIdAndExits) {
  const std::string late = scenario(false, false, "1");
  const ToolRun text = runTool({"--simulate", late, "--list", "--out", out});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  auto l = lines(text.out);
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (std::vector<std::string>{"Supr0000AA  SIM-TEST-0000AA",
                                         "Supr0000BB  SIM-TEST-0000BB"}));

  const ToolRun json =
      runTool({"--simulate", late, "--list", "--json", "--out", out});
  ASSERT_EQ(json.status, 0) << json.err;
  std::map<std::string, std::string> ids;
  for (const auto& j : jsonLines(json.out)) {
    EXPECT_EQ(j["event"], "sensor") << j;
    ids[j.value("sensor", "")] = j.value("scannerId", "");
  }
  EXPECT_EQ(ids, (std::map<std::string, std::string>{
                     {"Supr0000AA", "SIM-TEST-0000AA"},
                     {"Supr0000BB", "SIM-TEST-0000BB"}}));
  struct stat st;
  EXPECT_NE(stat(out.c_str(), &st), 0) << "--list saves nothing";
}

TEST_F(KvcaptureTest, JsonPrintsOneObjectPerEventAndASummary) {
  const ToolRun run = runTool(
      {"--simulate", scenario(false), "--count", "1", "--json", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto all = jsonLines(run.out);
  std::map<std::string, std::vector<std::string>> events;
  for (const auto& j : all) {
    if (j["event"] == "summary") continue;
    events[j.value("sensor", "")].push_back(j.value("event", ""));
    EXPECT_TRUE(j["t"].is_number()) << j;
    EXPECT_EQ(j["scannerId"], "SIM-TEST-" + j.value("sensor", "????").substr(4))
        << j;
  }
  for (const char* sensor : {"Supr0000AA", "Supr0000BB"}) {
    EXPECT_EQ(events[sensor][0], "plugged") << sensor;
    EXPECT_EQ(std::count(events[sensor].begin(), events[sensor].end(), "image"),
              1)
        << sensor << "\n"
        << run.out;
  }
  const auto images = jsonEvents(all, "image");
  ASSERT_EQ(images.size(), 2u) << run.out;
  for (const auto& image : images) {
    if (image["sensor"] != "Supr0000BB") continue;
    EXPECT_EQ(image["width"], 33);
    EXPECT_EQ(image["height"], 27);
    EXPECT_EQ(image["xdpi"], 1000);
    EXPECT_EQ(image["ydpi"], 1000);
    EXPECT_EQ(image["file"], out + "/Supr0000BB-0001.png");
  }
  // Each image named in an "image" line is reported "saved" once written.
  std::vector<std::string> named, saved;
  for (const auto& image : images) named.push_back(image["file"]);
  for (const auto& s : jsonEvents(all, "saved")) saved.push_back(s["file"]);
  std::sort(named.begin(), named.end());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, named);
  const auto summary = jsonEvents(all, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["ok"], true);
  EXPECT_EQ(summary[0]["images"], 2);
  EXPECT_EQ(summary[0]["reason"], "1 image per sensor");
  EXPECT_EQ(summary[0]["index"], out + "/index.html");
  ASSERT_EQ(summary[0]["sensors"].size(), 2u);
  EXPECT_EQ(summary[0]["sensors"][0]["images"], 1);
}

// Ctrl-C: captures stop, every image logged so far is saved and on the page.
// Without --count or --seconds that is how a run is meant to end (0); with
// a count not yet reached the run was cut short (128 + SIGINT).
TEST_F(KvcaptureTest, InterruptStopsCleanlyAndSavesWhatWasLogged) {
  struct Case {
    int signal;
    std::vector<std::string> extra;
    int status;
  };
  // SIGHUP (a closed terminal) ends a run as Ctrl-C does.
  for (const Case& c :
       {Case{SIGINT, {}, 0}, Case{SIGINT, {"--count", "100000"}, 128 + SIGINT},
        Case{SIGHUP, {"--count", "100000"}, 128 + SIGHUP}}) {
    const std::string folder = out + std::to_string(c.status);
    std::vector<std::string> args = {"--simulate", scenario(false, true),
                                     "--out", folder};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunControl control;
    control.signals = {c.signal};
    control.signalWhen = [](const ToolRun& r) {
      return countMatches(r.out, " image ") >= 4;
    };
    const ToolRun run = runTool(args, {}, control);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(std::string("Stopped (interrupted by ") +
                                   strsignal(c.signal)));
    const int logged = countMatches(run.out, " image ");
    EXPECT_GE(logged, 4);
    const std::string page = readFile(folder + "/index.html");
    EXPECT_EQ(countMatches(page, "<img "), logged) << page;
    int saved = 0;
    for (const std::string& l : lines(run.out)) {
      const size_t arrow = l.find(" -> ");
      if (arrow == std::string::npos) continue;
      ++saved;
      EXPECT_TRUE(readPng(l.substr(arrow + 4)).ok) << l;
    }
    EXPECT_EQ(saved, logged);
  }
}

// Connections to the live page that never send a whole request (twenty of
// them, a byte every 300 ms) hold no run up: the run's end, Ctrl-C, a
// second Ctrl-C and SIGTERM end it with the status and the words of the
// same run without --serve.
TEST_F(KvcaptureTest, LivePageClientsHoldNoRunUp) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::vector<std::string> extra;
    bool big;  // large images and one encoder: a backlog to drain
  };
  // The second Ctrl-C comes while the writer drains its backlog, with
  // --serve or without (as in ASecondSignalLeavesNoPartialFile).
  const Case cases[] = {
      // Ended by its count, not a time: under a sanitizer on a busy
      // machine two seconds could pass before the first scanner is listed.
      {"its end", {}, {"--count", "1"}, false},
      {"Ctrl-C", {SIGINT}, {}, false},
      {"Ctrl-C twice", {SIGINT, SIGINT}, {"--encoders", "1"}, true},
      {"SIGTERM", {SIGTERM}, {}, false},
  };
  // The drippers, started once the run prints the page's address.
  struct Drippers {
    std::mutex lock;
    std::vector<int> fds;
    bool done = false;
    std::thread thread;
    void start(int port) {
      thread = std::thread([this, port] {
        for (int i = 0; i < 20; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::lock_guard<std::mutex> hold(lock);
            fds.push_back(fd);
          } else {
            ::close(fd);
          }
        }
        for (size_t k = 0;; ++k) {
          {
            std::lock_guard<std::mutex> hold(lock);
            if (done) break;
            for (int fd : fds) {
              (void)::send(fd, &"GET / HTTP/1.1\r\n"[k % 16], 1, MSG_NOSIGNAL);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      });
    }
    size_t connected() {
      std::lock_guard<std::mutex> hold(lock);
      return fds.size();
    }
    ~Drippers() {
      {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
      }
      if (thread.joinable()) thread.join();
      for (int fd : fds) ::close(fd);
    }
  };
  for (const Case& c : cases) {
    ToolRun runs[2];
    for (int serve = 0; serve < 2; ++serve) {
      const std::string folder = out + std::to_string(serve);
      std::vector<std::string> args = {
          "--simulate", c.big ? bigScenario() : scenario(false, true), "--out",
          folder};
      if (serve) args.insert(args.end(), {"--serve", "0"});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      Drippers drippers;
      RunControl control;
      control.signals = c.signals;
      control.signalGap = std::chrono::milliseconds(200);
      control.signalWhen = [&, serve](const ToolRun& r) {
        if (serve && !drippers.thread.joinable()) {
          const size_t at = r.out.find("live page at http://127.0.0.1:");
          if (at == std::string::npos) return false;
          drippers.start(std::atoi(r.out.c_str() + at + 30));
        }
        return (!serve || drippers.connected() == 20) &&
               countMatches(r.out, " image ") >= (c.big ? 12 : 4);
      };
      runs[serve] = runTool(args, {}, control);
      if (serve) {
        EXPECT_EQ(drippers.connected(), 20u) << c.name;
      }
    }
    EXPECT_FALSE(runs[1].timedOut) << c.name;
    EXPECT_EQ(runs[1].status, runs[0].status) << c.name << runs[1].err;
    // Why it stopped; the time and the counts differ from run to run.
    const auto stopped = [](const ToolRun& r) {
      const size_t at = r.out.find("Stopped");
      if (at == std::string::npos) return std::string();
      return r.out.substr(at, r.out.find(" after ", at) - at);
    };
    EXPECT_EQ(stopped(runs[1]), stopped(runs[0])) << c.name;
    EXPECT_EQ(runs[1].err.find("second signal") == std::string::npos,
              runs[0].err.find("second signal") == std::string::npos)
        << c.name;
  }
}

// Large images placed faster than one encoder thread saves them: the images
// waiting for the writer are bounded, the ones that did not fit are counted
// as dropped and the run fails; every image is either saved or dropped.
TEST_F(KvcaptureTest, AWriterThatFallsBehindDropsAndCountsImages) {
#if defined(__SANITIZE_THREAD__)
  // The instrumented simulator serves these images slower than the writer
  // (whose compression is not instrumented) saves them: nothing to drop.
  GTEST_SKIP() << "images cannot outrun the writer under ThreadSanitizer";
#endif
  // Until the first drop (a slow build takes longer to get there), or long
  // after one should have come.
  RunControl control;
  control.signalWhen = [](const ToolRun& r) {
    return r.out.find("\"dropped\"") != std::string::npos ||
           countMatches(r.out, "\"image\"") >= 200;
  };
  const ToolRun run = runTool(
      {"--simulate", bigScenario(), "--json", "--out", out, "--encoders", "1"},
      {}, control);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("could not be kept"));
  const auto all = jsonLines(run.out);
  int kept = 0, dropped = 0;
  for (const auto& image : jsonEvents(all, "image")) {
    (image.contains("dropped") ? dropped : kept) += 1;
  }
  EXPECT_GT(dropped, 0) << run.err;
  const auto summary = jsonEvents(all, "summary");
  ASSERT_EQ(summary.size(), 1u);
  int saved = 0, counted = 0;
  for (const auto& sensor : summary[0]["sensors"]) {
    saved += sensor.value("images", 0);
    counted += sensor.value("dropped", 0);
  }
  EXPECT_EQ(saved, kept);
  EXPECT_EQ(counted, dropped);
}

// A second Ctrl-C exits at once, with the writer in the middle of a large
// image: a file is whole under its name or not there.
TEST_F(KvcaptureTest, ASecondSignalLeavesNoPartialFile) {
  RunControl control;
  control.signals = {SIGINT, SIGINT};
  control.signalGap = std::chrono::milliseconds(200);
  // By then the writer has a backlog of large images (twenty are captured a
  // second), so the second signal comes while it drains.
  control.signalWhen = [](const ToolRun& r) {
    return countMatches(r.out, " image ") >= 12;
  };
  const ToolRun run =
      runTool({"--simulate", bigScenario(), "--out", out, "--encoders", "1"},
              {}, control);
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_THAT(run.err, HasSubstr("second signal"));
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.' || name == "index.html") continue;
    EXPECT_TRUE(readPng(entry.path().string()).ok) << name << " is cut short";
  }
}

// A second run into a folder in use is refused at once, and the first run's
// files stay whole.
TEST_F(KvcaptureTest, ASecondRunIntoAFolderInUseIsRefused) {
  ToolRun second;
  RunControl control;
  control.signalWhen = [&](const ToolRun& first) {
    if (countMatches(first.out, " image ") < 2) return false;
    second =
        runTool({"--simulate", scenario(false), "--count", "1", "--out", out});
    return true;
  };
  const ToolRun first =
      runTool({"--simulate", scenario(false, true), "--out", out}, {}, control);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.err,
              HasSubstr("output folder " + out +
                        " is in use by another kvcapture run (process "));
  EXPECT_EQ(eventsOf(second.out, "Supr0000AA"), std::vector<std::string>{});

  ASSERT_EQ(first.status, 0) << first.err;
  const int logged = countMatches(first.out, " image ");
  EXPECT_EQ(countMatches(readFile(out + "/index.html"), "<img "), logged);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name == "index.html" || name == ".kvcapture.lock") continue;
    EXPECT_TRUE(readPng(entry.path().string()).ok) << name;
    ++files;
  }
  EXPECT_EQ(files, logged);
}

// The page is written once capture has begun: a run that fails before
// leaves an earlier run's page as it was. What a killed run left under
// temporary names is cleared; nothing else is touched.
TEST_F(KvcaptureTest, ARunThatCapturesNothingLeavesTheEarlierPage) {
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  std::ofstream(out + "/index.html") << "earlier run";
  for (const char* name : {".Supr0000AA-0001.png.a1B2c3", ".index.html.x9Y8z7",
                           ".notes.txt.a1B2c3", "keep.png"}) {
    std::ofstream(out + "/" + name) << "x";
  }
  const ToolRun noSdk =
      runTool({"--out", out, "--seconds", "1"}, {"LD_LIBRARY_PATH="});
  EXPECT_EQ(noSdk.status, 1);
  EXPECT_EQ(readFile(out + "/index.html"), "earlier run");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".kvcapture.lock", ".notes.txt.a1B2c3",
                                      "index.html", "keep.png"}));
}

// The names kvcapture makes up in its folder take nothing but a regular
// file: a FIFO as the page and a link as an image are refused, named, and
// left as they were; the file the link leads to is not touched.
TEST_F(KvcaptureTest, AFifoOrALinkInTheOutputFolderIsNeverWrittenOver) {
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  const std::string page = out + "/index.html";
  const std::string image = out + "/Supr0000AA-0001.png";
  const std::string victim = out + "-victim";
  ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
  std::ofstream(victim) << "not yours";
  ASSERT_EQ(::symlink(victim.c_str(), image.c_str()), 0);
  const ToolRun run =
      runTool({"--simulate", scenario(false), "--count", "1", "--out", out});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write " + page +
                                 ": a FIFO stands there: refused"));
  EXPECT_THAT(run.err, HasSubstr("cannot write " + image +
                                 ": a link stands there: refused"));
  struct stat st;
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(image.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(victim), "not yours");
  std::filesystem::remove(victim);
}

// A reader that closes the output (kvcapture --json | head -1) ends the
// run; it does not go on capturing for nobody.
TEST_F(KvcaptureTest, AClosedOutputEndsTheRun) {
  RunControl control;
  control.closeOutWhen = [](const ToolRun& r) {
    return r.out.find('\n') != std::string::npos;
  };
  const ToolRun run =
      runTool({"--simulate", scenario(false, true), "--json", "--out", out}, {},
              control);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("cannot write")));
}

// A --sensor name that is not among the sensors of the first pass is
// named at once, instead of a silent wait.
TEST_F(KvcaptureTest, ASensorNameThatIsNotListedIsWarnedAbout) {
  RunControl control;
  control.signalWhen = [](const ToolRun& r) {
    return r.err.find("is not listed") != std::string::npos;
  };
  const ToolRun run = runTool({"--simulate", scenario(false, true), "--sensor",
                               "Supr0000CC", "--out", out},
                              {}, control);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("sensor Supr0000CC is not listed (listed: "
                                 "Supr0000AA, Supr0000BB); waiting for it"));
  EXPECT_THAT(run.err, HasSubstr("sensor Supr0000CC never appeared"));
}

// Many images over one run, together far more than the memory set aside
// for copies (256 MiB), are all kept: the budget counts the copies alive,
// not all there ever were. 70 placements of a 2048x2048 image (4 MiB, all
// white: quick to save) make 280 MiB.
TEST_F(KvcaptureTest, MoreImagesOverARunThanTheCopyBudgetAreAllKept) {
#if defined(__SANITIZE_THREAD__)
  // The instrumented copies and PNG writes move about 7 MiB a second: 280 MiB
  // outlast the run's deadline. The budget's count is no matter of threads;
  // the other builds check it.
  GTEST_SKIP() << "280 MiB of images take too long under ThreadSanitizer";
#endif
  const int side = 2048, placements = 70;
  writePgm(
      dir + "/white.pgm",
      Grey{side, side, std::vector<unsigned char>(size_t(side) * side, 255)});
  const std::string script =
      writeScenario("many",
                    "at 0 attach A SIM-TEST-0000AA size 2048x2048 capture 5 "
                    "fingeron 1\nwait 0.3\nrepeat " +
                        std::to_string(placements) +
                        " every 0.12\n  at 0 place A file white.pgm\n"
                        "  at 0.05 lift A\nend\n");
  const ToolRun run = runTool({"--json", "--simulate", script, "--count",
                               std::to_string(placements), "--out", out});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto all = jsonLines(run.out);
  EXPECT_EQ(jsonEvents(all, "image").size(), size_t(placements)) << run.err;
  EXPECT_EQ(run.err.find("not kept"), std::string::npos) << run.err;
  EXPECT_EQ(pngFiles(out).size(), size_t(placements));
}

// With standard output and standard error in one pipe (2>&1 into a file or
// a pager), the lines come in the order they were written: the log is not
// held back behind the messages.
TEST_F(KvcaptureTest, OneStreamForOutputAndErrorsKeepsTheOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string seconds = secondsAfterStart(0.9);
  std::vector<std::string> args = {
      KVCAPTURE_PROGRAM, "--simulate", scenario(false),
      "--sensor",        "Supr0000AA", "--sensor",
      "Supr0000CC",      "--seconds",  seconds,
      "--out",           out};
  runThroughEmulator(args);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Bounded: a run that does not end is killed.
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  std::string both;
  pollfd p = {fds[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    both.append(buf, size_t(n));
  }
  close(fds[0]);
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // plugged (output) < not listed (error, after the first pass) < never
  // appeared (error, at the end) < the summary (output).
  const size_t plugged = both.find("Supr0000AA  SIM-TEST-0000AA  plugged");
  const size_t unlisted = both.find("sensor Supr0000CC is not listed");
  const size_t never = both.find("sensor Supr0000CC never appeared");
  const size_t summary = both.find("Stopped (after ");
  ASSERT_NE(plugged, std::string::npos) << both;
  ASSERT_NE(unlisted, std::string::npos) << both;
  ASSERT_NE(never, std::string::npos) << both;
  ASSERT_NE(summary, std::string::npos) << both;
  EXPECT_LT(plugged, unlisted) << both;
  EXPECT_LT(unlisted, never) << both;
  EXPECT_LT(never, summary) << both;
}

// index.html lists each saved image while the run goes on, not only at its
// end: a browser open on it follows the run.
TEST_F(KvcaptureTest, TheIndexPageListsImagesWhileTheRunGoesOn) {
  bool listedLive = false;
  RunControl control;
  control.signalWhen = [&](const ToolRun&) {
    listedLive = readFile(out + "/index.html").find("Supr0000AA-0001.png") !=
                 std::string::npos;
    return listedLive;
  };
  const ToolRun run = runTool(
      {"--simulate", scenario(false, true), "--seconds", "30", "--out", out},
      {}, control);
  EXPECT_TRUE(listedLive) << "index.html listed no image before the end";
  EXPECT_THAT(run.out + run.err, HasSubstr("interrupted by"));
}

// Scanner IDs come from the SDK: escape sequences in them are shown on the
// terminal, not obeyed, and reach --json intact.
TEST_F(KvcaptureTest, EscapeSequencesInScannerIdsAreShownNotObeyed) {
  const std::string id = "SIM-\x1b]0;t\x07\xc2\x9b\x1b[2J";
  const std::string path = writeScenario(
      "escapes", "at 0 attach A " + id + " size 48x40 dpi 500\n" + "at " +
                     secondsAfterStart(0.2) + " place A file a1.pgm\n");
  const ToolRun text =
      runTool({"--simulate", path, "--count", "1", "--out", out});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"}) {
    EXPECT_EQ(text.out.find(raw), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find(raw), std::string::npos) << text.err;
  }
  EXPECT_THAT(text.out, HasSubstr("SIM-\\x1b]0;t\\x07\\xc2\\x9b\\x1b[2J"));

  const ToolRun json = runTool(
      {"--simulate", path, "--count", "1", "--json", "--out", out + "2"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  const auto plugged = jsonEvents(jsonLines(json.out), "plugged");
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0]["scannerId"], id);
}

// IDs from the SDK and file names from the command line may hold quotes,
// backslashes, controls, non-ASCII letters and bytes that are not UTF-8:
// every --json line still parses, is plain ASCII (nothing a terminal could
// obey), and gives the text back, with U+FFFD for each byte that is not UTF-8.
TEST_F(KvcaptureTest, JsonLinesCarryHostileIdsAndFileNames) {
  const std::string id = "SIM-\"q\\b\x7f\xc3\xa9\xff{}";
  const std::string idRead = "SIM-\"q\\b\x7f\xc3\xa9\xef\xbf\xbd{}";
  const std::string path = writeScenario(
      "hostile", "at 0 attach A " + id + " size 48x40 dpi 500\n" + "at " +
                     secondsAfterStart(0.2) + " place A file a1.pgm\n");
  const std::string folder = dir + "/out \"q\" \\ \x7f \xc3\xa9";
  const ToolRun run =
      runTool({"--simulate", path, "--count", "1", "--json", "--out", folder});
  ASSERT_EQ(run.status, 0) << run.err;
  for (unsigned char c : run.out) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << run.out;
  }
  const auto all = jsonLines(run.out);
  const auto plugged = jsonEvents(all, "plugged");
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0]["scannerId"], idRead);
  const auto images = jsonEvents(all, "image");
  ASSERT_EQ(images.size(), 1u);
  const std::string file = images[0]["file"];
  EXPECT_EQ(file.rfind(folder + "/", 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  const auto summary = jsonEvents(all, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["out"], folder);
  EXPECT_EQ(summary[0]["sensors"][0]["scannerId"], idRead);
}

// The count is reached while the finger is still on: its capture is
// stopped, and the log says so instead of "removed".
TEST_F(KvcaptureTest, ACountReachedWithTheFingerOnSaysCaptureStopped) {
  const std::string path =
      writeScenario("held",
                    "at 0 attach A SIM-TEST-0000AA size 48x40 dpi 500\n"
                    "at " +
                        secondsAfterStart(0.2) +
                        " place A file a1.pgm\n"
                        "at 30 lift A\n");
  const ToolRun run =
      runTool({"--simulate", path, "--count", "1", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(eventsOf(run.out, "Supr0000AA"),
            (std::vector<std::string>{"plugged", "placed", "image", "stopped"}))
      << run.out;
}

// Two scanners whose IDs end alike share a name, and the plug-in reaches
// only the newest: the tool says that, and captures from that one. Which of
// them the tool's first start reaches is a race: the plug-in's pass reports
// the first scanner before it lists the second, and a tool quick to start
// a capture there gets the older one, which then goes on capturing too (its
// finger would give a second image). So a finger goes on the newer scanner
// alone, and the run ends on its image (--count), not after a time.
TEST_F(KvcaptureTest, TwoScannersSharingANameAreReportedAsSuch) {
  const std::string path =
      writeScenario("shared",
                    "at 0 attach A SIM-ONE-0000AA size 48x40 dpi 500\n"
                    "at 0 attach B SIM-TWO-0000AA size 48x40 dpi 500\n"
                    "at " +
                        secondsAfterStart(0.2) + " place B file a2.pgm\n");
  const ToolRun run =
      runTool({"--simulate", path, "--count", "1", "--out", out});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("scanners SIM-ONE-0000AA and SIM-TWO-0000AA "
                                 "share the sensor name Supr0000AA"));
  EXPECT_THAT(run.err, Not(HasSubstr("startCapture")));
  EXPECT_THAT(run.out, HasSubstr("Stopped (1 image per sensor)"));
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA  SIM-TWO-0000AA  1 image"));
}

// Standard output and error on one terminal (2>&1): an error line is not
// written into the status line. The status is erased before the error and
// drawn again after it; an erase still held in standard output's buffer
// while the error goes out would land after it, and the error would follow
// the status text on its line. The name clash is reported at the second
// scanner's plug event, with the first one's status shown.
TEST_F(KvcaptureTest, AnErrorLineIsNotWrittenIntoTheStatusLine) {
  const std::string path =
      writeScenario("shared-terminal",
                    "at 0 attach A SIM-ONE-0000AA size 48x40 dpi 500\n"
                    "at 0 attach B SIM-TWO-0000AA size 48x40 dpi 500\n"
                    "at " +
                        secondsAfterStart(0.2) + " place B file a2.pgm\n");
  RunControl control;
  control.onTerminal = true;
  control.oneStream = true;
  const ToolRun run =
      runTool({"--simulate", path, "--count", "1", "--out", out}, {}, control);
  EXPECT_EQ(run.status, 0) << run.out;
  const size_t clash = run.out.find("kvcapture: scanners SIM-ONE-0000AA");
  ASSERT_NE(clash, std::string::npos) << run.out;
  const std::string before = run.out.substr(0, clash);
  const bool lineStart = !before.empty() && before.back() == '\n';
  const bool erased =
      before.size() >= 3 && before.compare(before.size() - 3, 3, "\033[K") == 0;
  EXPECT_TRUE(lineStart || erased)
      << "the error follows: ..."
      << before.substr(before.size() > 60 ? before.size() - 60 : 0);
}

// --count ends the run once every listed sensor has its images, also when
// one of them is unplugged before it got any.
TEST_F(KvcaptureTest, CountEndsTheRunWhenASensorLeavesWithoutItsImages) {
  std::string s =
      "at 0 attach A SIM-TEST-0000AA size 48x40 dpi 500\n"
      "at 0 attach B SIM-TEST-0000BB size 33x27 dpi 1000\n"
      "at " +
      secondsAfterStart(0.1) + " detach A\n";
  for (int k = 1; k <= 2; ++k) {
    s += "at " + secondsAfterStart(0.2 * k) + " place B file b" +
         std::to_string(k) + ".pgm\nat " + secondsAfterStart(0.2 * k + 0.1) +
         " lift B\n";
  }
  const ToolRun run = runTool(
      {"--simulate", writeScenario("leaves", s), "--count", "2", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Stopped (2 images per sensor)"));
  EXPECT_EQ(eventsOf(run.out, "Supr0000AA"),
            (std::vector<std::string>{"plugged", "unplugged"}));
  EXPECT_THAT(run.out, HasSubstr("Supr0000BB  SIM-TEST-0000BB  2 images"));
}

// A large image is still being written when the plug-in is finalized: the
// summary counts it once the writer is done.
TEST_F(KvcaptureTest, TheSummaryCountsImagesSavedAfterFinalize) {
  const int side = 4000;
  writePgm(dir + "/large.pgm", pattern(side, side, 7));
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  const std::string path =
      writeScenario("large", "at 0 attach A SIM-TEST-0000AA size " + size +
                                 " dpi 500\n" + "at " + secondsAfterStart(0.2) +
                                 " place A file large.pgm\n");
  const ToolRun run =
      runTool({"--simulate", path, "--count", "1", "--out", out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(": 1 image in " + out));
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA  SIM-TEST-0000AA  1 image\n"));
  EXPECT_TRUE(readPng(out + "/Supr0000AA-0001.png").ok);
}

// On a terminal a status line counts the images per sensor, redrawn in
// place; the test above shows that a pipe gets none.
TEST_F(KvcaptureTest, TerminalShowsALiveStatusLine) {
  RunControl control;
  control.onTerminal = true;
  const ToolRun run =
      runTool({"--simulate", scenario(false), "--count", "2", "--out", out}, {},
              control);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("\r\033[K"));
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA 1/2   Supr0000BB"));
  EXPECT_THAT(run.out, HasSubstr("Supr0000AA 2/2   Supr0000BB 2/2"));
  EXPECT_THAT(run.out, HasSubstr("Stopped (2 images per sensor)"));
}

// Each failure names what failed and exits nonzero.
TEST_F(KvcaptureTest, FailuresExplainThemselves) {
  std::ofstream(dir + "/file") << "not a folder";
  std::ofstream(dir + "/bad") << "at 0 attach A SIM-1\nat 0.1 jump A\n";
  std::ofstream(dir + "/empty") << "";
  std::ofstream(dir + "/nobody") << "wait 0.5\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> doesNotSay = {};
  };
  const std::vector<Case> cases = {
      {{"--plugin", dir + "/libMissing.so", "--simulate", scenario(false)},
       {},
       1,
       {"cannot load the plug-in " + dir + "/libMissing.so",
        "cannot open shared object file"}},
      {{"--plugin", KVCAPTURE_SIMULATOR, "--simulate", scenario(false)},
       {},
       1,
       {"is not a capture plug-in: it exports no getVesksEx"}},
      {{"--simulate", scenario(false), "--out", dir + "/file/sub"},
       {},
       1,
       {"cannot create output folder " + dir + "/file/sub"}},
      {{"--simulate", scenario(false), "--out", dir + "/file"},
       {},
       1,
       {"output folder " + dir + "/file is not a folder"}},
      {{"--out", out, "--seconds", "1"},
       {"LD_LIBRARY_PATH="},
       1,
       {"ERR_LIBRARY_LOAD (-1): the scanner SDK library did not load",
        "UFScannerC.dll was not found", "--simulate"}},
      {{"--simulate", dir + "/bad", "--out", out},
       {},
       1,
       {dir + "/bad:2", "ERR_START_FAILED (-8)"}},
      {{"--simulate", dir + "/none", "--out", out},
       {},
       1,
       {"scenario " + dir + "/none not found"}},
      {{"--simulate", dir, "--out", out},
       {},
       1,
       {"scenario " + dir + " is not a file"}},
      {{"--simulate", dir + "/empty", "--out", out},
       {},
       1,
       {"scenario " + dir + "/empty is empty"}},
      // Run with --simulate, it says what the scenario did, not to use it.
      {{"--simulate", dir + "/nobody", "--out", out, "--seconds", "0.5"},
       {},
       1,
       {"no scanner was found: the scenario attached none"},
       {"--simulate"}},
      {{"--simulate", dir + "/nobody", "--list"},
       {},
       1,
       {"no scanner was found: the scenario attached none"},
       {"--simulate"}},
      // An SDK that lists no scanner (the simulator without a scenario, on
      // the library path as a vendor's SDK would be): the listing says what
      // to check, the same for a scanner the user may not open.
      {{"--list"},
       {"LD_LIBRARY_PATH=" + dirOf(KVCAPTURE_SIMULATOR), "UFSIM_SCENARIO="},
       1,
       {"no scanner was found; check that it is plugged in"}},
      {{"--bogus"}, {}, 2, {"--bogus", "Usage:"}},
      {{"--count", "0"}, {}, 2, {"--count", "Usage:"}},
      {{"--seconds", "nan"}, {}, 2, {"--seconds: not a number", "Usage:"}},
      {{"--list", "--count", "2"}, {}, 2, {"excludes"}},
      {{"--serve", "80x"}, {}, 2, {"--serve", "[ADDRESS:]PORT", "Usage:"}},
      {{"--serve", "host:"}, {}, 2, {"--serve", "Usage:"}},
      {{"--no-save", "--simulate"}, {}, 2, {"--no-save requires --serve"}},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTool(c.args, c.env);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
    for (const std::string& s : c.says) {
      EXPECT_THAT(run.err, HasSubstr(s)) << shown;
    }
    for (const std::string& s : c.doesNotSay) {
      EXPECT_THAT(run.err, Not(HasSubstr(s))) << shown;
    }
  }
}

// --serve: the URL with its key on standard output (standard error with
// --json), a warning for an address other than this machine's, and a port in
// use refused before anything is written.
TEST_F(KvcaptureTest, ServePrintsItsAddressAndRefusesABusyPort) {
  const std::string s = scenario(false);
  const ToolRun text =
      runTool({"--simulate", s, "--out", out, "--serve", "0", "--count", "1"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out,
              ::testing::ContainsRegex("live page at http://127\\.0\\.0\\.1:"
                                       "[1-9][0-9]*/\\?token=[0-9a-f]{64}"));
  EXPECT_THAT(text.err, Not(HasSubstr("unencrypted")));

  const ToolRun json = runTool({"--simulate", s, "--serve", "0.0.0.0:0",
                                "--no-save", "--json", "--count", "1"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.err, HasSubstr("live page at http://0.0.0.0:"));
  EXPECT_THAT(json.err, HasSubstr("unencrypted"));
  EXPECT_THAT(json.out, Not(HasSubstr("token=")));
  EXPECT_THAT(json.out, HasSubstr("\"images\":0"));    // nothing saved
  EXPECT_THAT(json.out, HasSubstr("\"captured\":1"));  // but captured

  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string fresh = dir + "/not-made";
  const ToolRun refused = runTool(
      {"--simulate", s, "--out", fresh, "--serve", port, "--count", "1"});
  ::close(busy);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("127.0.0.1:" + port));
  EXPECT_THAT(refused.err, HasSubstr("in use"));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// --version and --help are what the manual page is made from.
TEST(KvcaptureOptionsTest, VersionAndHelpDescribeTheTool) {
  const ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("kvcapture ") + KV_CAPTURE_VERSION_STRING + "\n");
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--plugin", "--sensor", "--count", "--seconds", "--out", "--json",
        "--list", "--simulate", "--version", "Exit status", "0700"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
}

}  // namespace
