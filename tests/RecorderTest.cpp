// SPDX-License-Identifier: Apache-2.0
// The recording SDK: loaded in this process in front of the simulator, it
// forwards calls unchanged and records them; through kvcapture, a recorded
// run replays with the same sensors, events, pixels and failures.
#include <dlfcn.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "record/RecordFormat.h"
#include "recorder/RecordWriter.h"
#include "scanner/UFScannerApi.h"
#include "simulator/ufsim.h"
#include "tests/Emulator.h"

namespace {

using json = nlohmann::json;

std::vector<std::string> tempDirs;

std::string makeTempDir() {
  char tmpl[] = "/tmp/kv-record-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  if (dir) tempDirs.push_back(dir);
  return dir ? dir : "";
}

struct TempDirs : ::testing::Test {
  void TearDown() override {
    for (const std::string& d : tempDirs) std::filesystem::remove_all(d);
    tempDirs.clear();
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> readLines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

std::vector<unsigned char> pngPixels(const std::string& path, int& w, int& h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> px;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return px;
  img.format = PNG_FORMAT_GRAY;
  px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
  w = int(img.width);
  h = int(img.height);
  return px;
}

// ---- the recorder in this process -----------------------------------------

// The recorder's entry points and the simulator's control API, by dlsym.
struct Libraries {
  void* rec = nullptr;
  void* sim = nullptr;
  UFS_InitFn init;
  UFS_UninitFn uninit;
  UFS_GetScannerNumberFn number;
  UFS_GetScannerHandleFn handle;
  UFS_GetScannerIDFn id;
  UFS_CaptureSingleImageFn capture;
  UFS_GetCaptureImageBufferInfoFn info;
  UFS_GetCaptureImageBufferFn buffer;
  UFS_IsFingerOnFn fingerOn;
  UFS_ClearCaptureImageBufferFn clear;
  UFS_GetScannerIDFn simId;
  decltype(&ufsim_reset) reset;
  decltype(&ufsim_attach) attach;
  decltype(&ufsim_set_timing) timing;
  decltype(&ufsim_place_image) place;
  decltype(&ufsim_fail) fail;
  decltype(&ufsim_detach) detach;

  template <class Fn>
  static void get(void* lib, const char* name, Fn& fn) {
    void* p = ::dlsym(lib, name);
    ASSERT_NE(p, nullptr) << name;
    std::memcpy(&fn, &p, sizeof fn);
  }
  void open() {
    sim = ::dlopen(KV_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sim, nullptr) << ::dlerror();
    rec = ::dlopen(KV_REC_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(rec, nullptr) << ::dlerror();
    ASSERT_NE(rec, sim);
    get(rec, "UFS_Init", init);
    get(rec, "UFS_Uninit", uninit);
    get(rec, "UFS_GetScannerNumber", number);
    get(rec, "UFS_GetScannerHandle", handle);
    get(rec, "UFS_GetScannerID", id);
    get(rec, "UFS_CaptureSingleImage", capture);
    get(rec, "UFS_GetCaptureImageBufferInfo", info);
    get(rec, "UFS_GetCaptureImageBuffer", buffer);
    get(rec, "UFS_IsFingerOn", fingerOn);
    get(rec, "UFS_ClearCaptureImageBuffer", clear);
    get(sim, "UFS_GetScannerID", simId);
    get(sim, "ufsim_reset", reset);
    get(sim, "ufsim_attach", attach);
    get(sim, "ufsim_set_timing", timing);
    get(sim, "ufsim_place_image", place);
    get(sim, "ufsim_fail", fail);
    get(sim, "ufsim_detach", detach);
  }
};

class Recorder : public TempDirs {
 protected:
  void SetUp() override {
    lib.open();
    lib.reset();
  }
  void TearDown() override {
    unsetenv("UFSREC_SDK");
    unsetenv("UFSREC_DIR");
    TempDirs::TearDown();
  }
  Libraries lib;
};

TEST(RecorderExports, ExactlyTheTwelveEntryPoints) {
  FILE* p = ::popen("nm -D --defined-only " KV_REC_PATH, "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    if (in >> address >> type >> name) names.push_back(name);
  }
  ASSERT_EQ(::pclose(p), 0);
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"UFS_AbortCapturing",
                                             "UFS_CaptureSingleImage",
                                             "UFS_ClearCaptureImageBuffer",
                                             "UFS_GetCaptureImageBuffer",
                                             "UFS_GetCaptureImageBufferInfo",
                                             "UFS_GetScannerHandle",
                                             "UFS_GetScannerID",
                                             "UFS_GetScannerNumber",
                                             "UFS_Init",
                                             "UFS_IsFingerOn",
                                             "UFS_SetParameter",
                                             "UFS_Uninit"};
  EXPECT_EQ(names, expected);
}

TEST_F(Recorder, InitFailsClearlyWhenTheSdkPathIsWrongOrItself) {
  const struct {
    const char* sdk;  // nullptr: unset
    const char* message;
  } cases[] = {
      {nullptr, "UFSREC_SDK is not set"},
      {"", "UFSREC_SDK is not set"},
      {"/nonexistent/UFScannerC.dll", "cannot load UFSREC_SDK=/nonexistent"},
      {KV_REC_PATH, "is the recording SDK itself"},
  };
  setenv("UFSREC_DIR", makeTempDir().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdk ? c.sdk : "(unset)");
    if (c.sdk) {
      setenv("UFSREC_SDK", c.sdk, 1);
    } else {
      unsetenv("UFSREC_SDK");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lib.init(), -201);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ufsrec: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    int count = -1;
    EXPECT_EQ(lib.number(&count), -201);
  }
}

TEST_F(Recorder, ForwardsCallsUnchangedAndRecordsThemPrivately) {
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  uint32_t h = 0;
  ASSERT_EQ(lib.attach("SIM-00012345", &h), UFSIM_OK);
  lib.timing(h, 0, 0);
  std::vector<unsigned char> pixels(40 * 30);
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = (k * 7) & 0xff;
  ASSERT_EQ(lib.place(h, 40, 30, pixels.data()), UFSIM_OK);

  ASSERT_EQ(lib.init(), UFSIM_OK);
  int count = 0;
  uint32_t listed = 0;
  EXPECT_EQ(lib.number(&count), UFSIM_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(lib.handle(0, &listed), UFSIM_OK);
  EXPECT_EQ(listed, h);
  char viaRec[40], direct[40];
  std::memset(viaRec, 0x5a, sizeof viaRec);
  std::memset(direct, 0x5a, sizeof direct);
  EXPECT_EQ(lib.id(h, viaRec), UFSIM_OK);
  EXPECT_EQ(lib.simId(h, direct), UFSIM_OK);
  EXPECT_EQ(std::memcmp(viaRec, direct, 40), 0);
  EXPECT_EQ(lib.capture(h), UFSIM_OK);
  int w = 0, hh = 0, dpi = 0;
  EXPECT_EQ(lib.info(h, &w, &hh, &dpi), UFSIM_OK);
  std::vector<unsigned char> got(size_t(w) * size_t(hh));
  EXPECT_EQ(lib.buffer(h, got.data()), UFSIM_OK);
  EXPECT_EQ(got, pixels);
  int on = 1;
  EXPECT_EQ(lib.fingerOn(h, &on), UFSIM_OK);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(lib.clear(h), UFSIM_OK);
  lib.fail(UFSIM_GET_SCANNER_ID, UFSIM_ERR_FILE, 1);
  EXPECT_EQ(lib.id(h, viaRec), UFSIM_ERR_FILE);  // failures pass through too
  EXPECT_EQ(lib.uninit(), UFSIM_OK);             // ends the recording

  // Private: the folder, the image folder and every file.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/images"), 0700u);
  EXPECT_EQ(modeOf(dir + "/record.jsonl"), 0600u);
  for (const auto& f : std::filesystem::directory_iterator(dir + "/images"))
    EXPECT_EQ(modeOf(f.path()), 0600u) << f.path();

  const std::vector<json> lines = readLines(dir + "/record.jsonl");
  ASSERT_EQ(lines.size(), 13u);  // the header, 11 calls, the end
  EXPECT_EQ(lines[0], json::parse(R"({"format":"ufsrec","version":1})"));
  const char* entries[] = {"UFS_Init",
                           "UFS_GetScannerNumber",
                           "UFS_GetScannerHandle",
                           "UFS_GetScannerID",
                           "UFS_CaptureSingleImage",
                           "UFS_GetCaptureImageBufferInfo",
                           "UFS_GetCaptureImageBuffer",
                           "UFS_IsFingerOn",
                           "UFS_ClearCaptureImageBuffer",
                           "UFS_GetScannerID",
                           "UFS_Uninit"};
  int64_t last = -1;
  for (size_t k = 0; k < 11; ++k) {
    const json& l = lines[k + 1];
    EXPECT_EQ(l["entry"], entries[k]);
    EXPECT_EQ(l["thread"], 1);
    EXPECT_GE(l["t"].get<int64_t>(), last);
    last = l["t"].get<int64_t>();
    if (k >= 3 && k <= 9) {
      EXPECT_EQ(l["handle"], h);
    }
  }
  EXPECT_EQ(lines[2]["count"], 1);
  EXPECT_EQ(lines[3]["listed"], h);
  EXPECT_EQ(lines[4]["id"], "SIM-00012345");
  EXPECT_EQ(lines[6]["width"], 40);
  EXPECT_EQ(lines[6]["height"], 30);
  EXPECT_EQ(lines[6]["dpi"], 500);
  EXPECT_EQ(lines[8]["finger_in"], 1);
  EXPECT_EQ(lines[8]["finger"], 1);
  EXPECT_EQ(lines[10]["result"], UFSIM_ERR_FILE);
  EXPECT_EQ(lines[12]["end"], true);
  EXPECT_EQ(lines[12]["calls"], 11);
  // The fetched image, pixel for pixel.
  int pw = 0, ph = 0;
  EXPECT_EQ(pngPixels(dir + "/" + lines[7]["image"].get<std::string>(), pw, ph),
            pixels);
  EXPECT_EQ(pw, 40);
  EXPECT_EQ(ph, 30);
}

TEST_F(Recorder, UnwritableFolderEndsTheRecordingNotTheCalls) {
  const std::string file = makeTempDir() + "/plain-file";
  std::ofstream(file) << "x";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", (file + "/rec").c_str(), 1);
  ASSERT_EQ(lib.attach("SIM-1", nullptr), UFSIM_OK);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(lib.init(), UFSIM_OK);
  int count = 0;
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(lib.number(&count), UFSIM_OK);
    ASSERT_EQ(count, 1);
  }
  EXPECT_EQ(lib.uninit(), UFSIM_OK);  // joins the writer: its message is out
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ufsrec: cannot create the recording folder " + file),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("recording ended"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(file + "/rec"));
}

// One encoder thread behind a burst of large images: whenever the record is
// read while the recording goes on (the writer flushes it after 100 ms idle),
// every image it names is already whole on disk, as after a kill there.
TEST_F(Recorder, TheRecordNeverNamesAnImageNotYetWritten) {
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  setenv("UFSREC_ENCODERS", "1", 1);
  uint32_t h = 0;
  ASSERT_EQ(lib.attach("SIM-1", &h), UFSIM_OK);
  lib.timing(h, 0, 0);
  // Noise, the slowest to encode: 12 of these take the encoder well past
  // the writer's idle flush.
  std::vector<unsigned char> pixels(1500 * 1500);
  uint32_t x = 777;
  for (auto& p : pixels) p = (x = x * 1103515245u + 12345u) >> 24;
  ASSERT_EQ(lib.init(), UFSIM_OK);
  unsetenv("UFSREC_ENCODERS");
  int named = 0;
  for (int burst = 0; burst < 4; ++burst) {
    for (int k = 0; k < 12; ++k) {
      ASSERT_EQ(lib.place(h, 1500, 1500, pixels.data()), UFSIM_OK);
      ASSERT_EQ(lib.capture(h), UFSIM_OK);
      int w = 0, hh = 0, dpi = 0;
      ASSERT_EQ(lib.info(h, &w, &hh, &dpi), UFSIM_OK);
      std::vector<unsigned char> got(size_t(w) * size_t(hh));
      ASSERT_EQ(lib.buffer(h, got.data()), UFSIM_OK);
      ASSERT_EQ(lib.clear(h), UFSIM_OK);
    }
    // Idle: the writer flushes what it may while the encoder works on.
    for (int look = 0; look < 6; ++look) {
      ::usleep(60 * 1000);
      std::istringstream in(readFile(dir + "/record.jsonl"));
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("image")) continue;
        ++named;
        const std::string image = dir + "/" + j["image"].get<std::string>();
        ASSERT_TRUE(std::filesystem::exists(image))
            << "burst " << burst << ": the record names " << image
            << " before it is written";
      }
    }
  }
  EXPECT_EQ(lib.uninit(), UFSIM_OK);
  EXPECT_GT(named, 0) << "the record was never flushed while recording";
  const std::vector<json> lines = readLines(dir + "/record.jsonl");
  int images = 0;
  for (const json& j : lines) images += j.contains("image") ? 1 : 0;
  EXPECT_EQ(images, 48);
}

TEST_F(Recorder, FullDiskEndsTheRecordingNotTheCalls) {
  // A file size limit stands in for the full disk: writes past 16 KiB fail.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16 * 1024;
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  uint32_t h = 0;
  ASSERT_EQ(lib.attach("SIM-1", &h), UFSIM_OK);
  lib.timing(h, 0, 0);
  // Noise compresses badly: each image is a PNG of about 40 KiB.
  std::vector<unsigned char> pixels(200 * 200);
  uint32_t x = 12345;
  for (auto& p : pixels) p = (x = x * 1103515245u + 12345u) >> 24;

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(lib.init(), UFSIM_OK);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(lib.place(h, 200, 200, pixels.data()), UFSIM_OK);
    ASSERT_EQ(lib.capture(h), UFSIM_OK);
    int w = 0, hh = 0, dpi = 0;
    ASSERT_EQ(lib.info(h, &w, &hh, &dpi), UFSIM_OK);
    std::vector<unsigned char> got(size_t(w) * size_t(hh));
    ASSERT_EQ(lib.buffer(h, got.data()), UFSIM_OK);
    EXPECT_EQ(got, pixels);
    ASSERT_EQ(lib.clear(h), UFSIM_OK);
  }
  EXPECT_EQ(lib.uninit(), UFSIM_OK);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(err.find("ufsrec: cannot write " + dir + "/images/"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("recording ended (the capture goes on)"),
            std::string::npos)
      << err;
  // Cut where the error struck, and marked so beside the record.
  EXPECT_NE(readFile(dir + "/record.cut").find("images/"), std::string::npos);
  EXPECT_EQ(modeOf(dir + "/record.cut"), 0600u);
  EXPECT_EQ(readFile(dir + "/record.jsonl").find("\"end\""), std::string::npos);
}

// Output and status of a program run with extra environment (NAME=value
// strings) and arguments, standard error merged into the output. A run that
// hangs is stopped after 60 s, and killed 60 s later.
struct Ran {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
};
Ran runProgram(const std::vector<std::string>& env,
               const std::vector<std::string>& args, int termAfterMs = -1) {
  // The sanitizers' options as the test has them, the exit leak check on.
  std::vector<std::string> all = {"/usr/bin/env"};
  all.insert(all.end(), env.begin(), env.end());
  // A SIGTERM the test sends goes through `timeout` to the program, and
  // arms the kill after: long enough for a sanitized run to stop. With
  // --foreground it goes to the program alone, once: without it `timeout`
  // also signals its process group, and the program sees a second signal.
  all.insert(all.end(), {"timeout", "--foreground", "-k", "60", "60"});
  const size_t program = all.size();
  all.insert(all.end(), args.begin(), args.end());
  runThroughEmulator(all, program);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  Ran ran;
  if (::pipe(fds) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return ran;
  }
  std::thread terminator;
  // The delay counts from the program's first output, which comes once its
  // signal handling is set up: on a busy machine a signal sent earlier would
  // end it before it could say anything.
  std::atomic<bool> spoke{false};
  if (termAfterMs >= 0) {
    // `timeout` passes SIGTERM on to the program.
    terminator = std::thread([pid, termAfterMs, &spoke] {
      for (int waited = 0; !spoke.load() && waited < 60000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(termAfterMs));
      ::kill(pid, SIGTERM);
    });
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    ran.out.append(buf, size_t(n));
    spoke.store(true);
  }
  spoke.store(true);
  ::close(fds[0]);
  // Joined before the wait, so a late signal reaches the unreaped child at
  // worst, never a process that took its number.
  if (terminator.joinable()) terminator.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

const json& lastLine(const std::vector<json>& lines) {
  static const json none;
  return lines.empty() ? none : lines.back();
}

TEST_F(Recorder, ExitWithoutUninitWhileThreadsCallInMarksTheEndLine) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = makeTempDir() + "/rec";
    const Ran ran = runProgram({"UFSREC_SDK=" KV_SIM_PATH, "UFSREC_DIR=" + dir},
                               {KV_EXIT_HOST, KV_REC_PATH, KV_SIM_PATH});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.find("ERROR"), std::string::npos) << ran.out;
    const std::vector<json> lines = readLines(dir + "/record.jsonl");
    ASSERT_GT(lines.size(), 2u);
    const json& end = lastLine(lines);
    EXPECT_EQ(end.value("end", false), true) << end;
    EXPECT_EQ(end.value(kEndIncomplete, ""), kIncompleteExit) << end;
  }
}

// Two UFS_Init and one UFS_Uninit keep recording; identical calls in a row
// are one line whose repeats `seq` and the end line count; a call that differs
// only in its result is a line of its own; written calls reach the disk
// within a second while calls go on; and a finished record is never
// overwritten.
TEST_F(Recorder, CountsMergesFlushesAndKeepsWhatItRecorded) {
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  ASSERT_EQ(lib.attach("SIM-1", nullptr), UFSIM_OK);
  ASSERT_EQ(lib.init(), UFSIM_OK);
  ASSERT_EQ(lib.init(), UFSIM_OK);
  int count = 0;
  for (int k = 0; k < 50; ++k) ASSERT_EQ(lib.number(&count), UFSIM_OK);
  lib.fail(UFSIM_GET_SCANNER_NUMBER, UFSIM_ERR_FILE, 1);
  EXPECT_EQ(lib.number(&count), UFSIM_ERR_FILE);
  EXPECT_EQ(lib.number(&count), UFSIM_OK);
  EXPECT_EQ(lib.uninit(), UFSIM_OK);  // one of two: still recording

  // Calls without a pause: the record shows them within 1.5 s (three times
  // the longest a written line stays buffered).
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    int n = 0;
    while (!stop) lib.number(&n);
  });
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - start <
                      std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = readFile(dir + "/record.jsonl").find("\"thread\":2") !=
           std::string::npos;
  }
  stop = true;
  caller.join();
  EXPECT_TRUE(seen) << "the record stayed in memory for 1.5 s";
  EXPECT_EQ(lib.uninit(), UFSIM_OK);

  const std::vector<json> lines = readLines(dir + "/record.jsonl");
  ASSERT_GE(lines.size(), 8u);
  uint64_t seq = 0;
  std::vector<std::pair<std::string, int>> calls;  // entry, result
  for (size_t k = 1; k + 1 < lines.size(); ++k) {
    const json& l = lines[k];
    EXPECT_EQ(l["seq"], seq) << l;
    seq += 1 + l.value("repeat", 0);
    if (l["thread"] == 1) calls.emplace_back(l["entry"], l["result"]);
    if (l["thread"] == 1 && l["entry"] == "UFS_GetScannerNumber" &&
        l["result"] == 0 && calls.size() == 2) {
      EXPECT_EQ(l.value("repeat", 0), 49) << l;
    }
  }
  EXPECT_EQ(lastLine(lines)["calls"], seq);
  EXPECT_FALSE(lastLine(lines).contains(kEndIncomplete));
  EXPECT_EQ(lines[1].value("repeat", 0), 1);  // both UFS_Init calls
  const std::vector<std::pair<std::string, int>> expected = {
      {"UFS_Init", 0},
      {"UFS_GetScannerNumber", 0},
      {"UFS_GetScannerNumber", UFSIM_ERR_FILE},
      {"UFS_GetScannerNumber", 0},
      {"UFS_Uninit", 0},
      {"UFS_Uninit", 0}};
  EXPECT_EQ(calls, expected);

  // A second recording into the same folder leaves the first as it was.
  const std::string before = readFile(dir + "/record.jsonl");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(lib.init(), UFSIM_OK);
  EXPECT_EQ(lib.number(&count), UFSIM_OK);
  EXPECT_EQ(lib.uninit(), UFSIM_OK);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds a recording already"), std::string::npos) << err;
  EXPECT_EQ(readFile(dir + "/record.jsonl"), before);
}

// --- when the record reaches the disk ---

// A call followed by a pause reaches the disk during the pause: the writer
// lets the held-back line out while idle (after about 100 ms), well within
// three times the longest a line stays buffered.
TEST_F(Recorder, ACallBeforeAPauseReachesTheDiskDuringThePause) {
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  ASSERT_EQ(lib.init(), UFSIM_OK);
  int count = 0;
  ASSERT_EQ(lib.number(&count), UFSIM_OK);
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - start <
                      std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = readFile(dir + "/record.jsonl").find("UFS_GetScannerNumber") !=
           std::string::npos;
  }
  EXPECT_TRUE(seen) << "the call waited for the next one to be written";
  EXPECT_EQ(lib.uninit(), UFSIM_OK);
}

// Identical calls without a pause for 1.5 s are folded into a few lines,
// one per flush (every 500 ms), not one line per call once the first flush
// is due; the lines' repeats add up to every call made.
TEST_F(Recorder, ARunOfRepeatsIsWrittenInAFewPieces) {
  const std::string dir = makeTempDir() + "/rec";
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  setenv("UFSREC_DIR", dir.c_str(), 1);
  ASSERT_EQ(lib.init(), UFSIM_OK);
  int count = 0;
  int64_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start <
         std::chrono::milliseconds(1500)) {
    ASSERT_EQ(lib.number(&count), UFSIM_OK);
    ++calls;
    // A little room between calls, so the writer keeps up with each one.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(lib.uninit(), UFSIM_OK);
  int pieces = 0;
  int64_t recorded = 0;
  for (const json& l : readLines(dir + "/record.jsonl")) {
    if (l.value("entry", "") != "UFS_GetScannerNumber") continue;
    ++pieces;
    recorded += 1 + l.value("repeat", int64_t(0));
  }
  EXPECT_EQ(recorded, calls);
  EXPECT_GE(pieces, 1);
  // About 4 at one flush every 500 ms; 3x that is the bound, where a flush
  // after every batch gives hundreds.
  EXPECT_LE(pieces, 12) << "of " << calls << " calls";
}

// A link inside the folder is never followed (the fingerprints would go
// where it points), and a folder others may write to is refused; one others
// may only read is used, with a warning.
TEST_F(Recorder, LinksInsideTheFolderAndOpenFoldersAreRefused) {
  struct Case {
    const char* what;
    bool imagesLink;
    unsigned mode;
    const char* message;
    bool records;
  };
  const Case cases[] = {
      {"images is a link", true, 0700,
       "images is a link or not a folder: refused", false},
      {"writable by others", false, 0777,
       "may be written by others (mode 0777)", false},
      {"writable by its group", false, 0770,
       "may be written by others (mode 0770)", false},
      {"readable by others", false, 0755, "warning: ", true},
  };
  setenv("UFSREC_SDK", KV_SIM_PATH, 1);
  uint32_t h = 0;
  ASSERT_EQ(lib.attach("SIM-1", &h), UFSIM_OK);
  lib.timing(h, 0, 0);
  const std::vector<unsigned char> pixels(16 * 16, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeTempDir() + "/rec";
    const std::string elsewhere = makeTempDir();
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.imagesLink) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/images").c_str()), 0);
    }
    setenv("UFSREC_DIR", dir.c_str(), 1);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(lib.init(), UFSIM_OK);
    ASSERT_EQ(lib.place(h, 16, 16, pixels.data()), UFSIM_OK);
    ASSERT_EQ(lib.capture(h), UFSIM_OK);
    int w = 0, hh = 0, dpi = 0;
    ASSERT_EQ(lib.info(h, &w, &hh, &dpi), UFSIM_OK);
    std::vector<unsigned char> got(size_t(w) * size_t(hh));
    ASSERT_EQ(lib.buffer(h, got.data()), UFSIM_OK);  // calls go on
    EXPECT_EQ(got, pixels);
    lib.clear(h);
    EXPECT_EQ(lib.uninit(), UFSIM_OK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::filesystem::exists(dir + "/record.jsonl"), c.records);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

// A writer that cannot keep up gives up; its end line says calls are
// missing. Bounds of one record and no wait make it give up at once.
TEST_F(TempDirs, AWriterThatGivesUpSaysSoInItsEndLine) {
  const std::string dir = makeTempDir() + "/rec";
  RecordWriter writer(RecordWriter::Limits{1, 1 << 20, 0});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(writer.open(dir));
  for (int k = 0; k < 100000 && writer.recording(); ++k) {
    CallRecord r;
    r.entry = kUfsGetScannerNumber;
    r.thread = 1;
    r.a = k;  // no two alike: nothing merges
    r.has = kHasA;
    r.t = writer.microsNow();
    writer.push(std::move(r));
  }
  EXPECT_FALSE(writer.recording());
  writer.close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("does not keep up"), std::string::npos) << err;
  const json end = lastLine(readLines(dir + "/record.jsonl"));
  EXPECT_EQ(end.value("end", false), true) << end;
  EXPECT_EQ(end.value(kEndIncomplete, ""), kIncompleteGaveUp) << end;
}

// ---- through kvcapture -----------------------------------------------------

struct Event {
  double t;
  std::string event;
  std::string file;
};
struct CaptureRun {
  int status = -1;
  std::map<std::string, std::string> ids;  // sensor -> scanner ID
  std::map<std::string, std::vector<Event>> events;
};

// Runs kvcapture with `args`, reading its JSON lines. A run that hangs is
// killed after 60 s and fails with timeout's status.
CaptureRun kvcapture(const std::string& args) {
  CaptureRun run;
  const std::string emulator =
      kTestEmulator != nullptr ? std::string(kTestEmulator) + " " : "";
  const std::string command = "timeout -k 5 60 " + emulator +
                              std::string(KVCAPTURE_PROGRAM) + " --json " +
                              args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return run;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  run.status = ::pclose(p);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("sensor")) continue;
    // "saved" is the tool's own writer, timed by the disk, not the plug-in.
    if (j.value("event", "") == "saved") continue;
    const std::string sensor = j["sensor"];
    run.ids[sensor] = j.value("scannerId", "");
    run.events[sensor].push_back(
        Event{j.value("t", 0.0), j["event"], j.value("file", "")});
  }
  return run;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.event);
  return out;
}

// The replay gives the live run's sensors, per-sensor events in order, each
// image's pixels, and the times within a generous bound.
void expectSameRun(const CaptureRun& live, const CaptureRun& replay) {
  EXPECT_EQ(live.ids, replay.ids);
  for (const auto& [sensor, events] : live.events) {
    SCOPED_TRACE(sensor);
    auto it = replay.events.find(sensor);
    ASSERT_NE(it, replay.events.end());
    const std::vector<Event>& again = it->second;
    ASSERT_EQ(names(events), names(again));
    for (size_t k = 0; k < events.size(); ++k) {
      EXPECT_NEAR(events[k].t, again[k].t, 1.0) << events[k].event << " " << k;
      if (events[k].event != "image") continue;
      int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
      const auto a = pngPixels(events[k].file, w1, h1);
      EXPECT_FALSE(a.empty());
      EXPECT_EQ(a, pngPixels(again[k].file, w2, h2)) << events[k].file;
      EXPECT_EQ(w1, w2);
      EXPECT_EQ(h1, h2);
    }
  }
}

// Fingers as small image files: quick to serve in every build, sanitizers
// included. Each file has its own size and pattern.
void writeFingers(const std::string& dir) {
  const struct {
    const char* name;
    int w, h;
  } files[] = {{"a1", 64, 80},
               {"a2", 64, 80},
               {"a3", 64, 80},
               {"b1", 48, 40},
               {"c1", 32, 96}};
  int seed = 1;
  for (const auto& f : files) {
    std::string px(size_t(f.w) * size_t(f.h), '\0');
    for (size_t k = 0; k < px.size(); ++k) px[k] = char((k * 31 + seed) & 0xff);
    ++seed;
    std::ofstream(dir + "/" + f.name + ".pgm", std::ios::binary)
        << "P5\n"
        << f.w << " " << f.h << "\n255\n"
        << px;
  }
}

class RecordReplay : public TempDirs {};

TEST_F(RecordReplay, ReplayGivesTheSameSensorsEventsPixelsAndTimes) {
  const std::string dir = makeTempDir();
  writeFingers(dir);
  std::ofstream(dir + "/scenario") << R"(
at 0 attach A SIM-00012345
at 0 attach B SIM-00067890 dpi 1000
at 0.4 place A file a1.pgm
at 0.7 lift A
at 0.9 place B file b1.pgm
at 1.3 lift B
at 1.5 place A file a2.pgm
at 1.9 lift A
at 2.5 detach B
at 3.0 attach C SIM-00055555
at 5.6 place C file c1.pgm
at 6.0 lift C
)";
  const CaptureRun live =
      kvcapture("--simulate " + dir + "/scenario --record " + dir +
                "/rec --seconds 6.5 --out " + dir + "/live");
  ASSERT_EQ(live.status, 0);
  // What the scenario did, seen by the plug-in.
  using V = std::vector<std::string>;
  EXPECT_EQ(names(live.events.at("Supr012345")),
            (V{"plugged", "placed", "image", "removed", "placed", "image",
               "removed"}));
  EXPECT_EQ(names(live.events.at("Supr067890")),
            (V{"plugged", "placed", "image", "removed", "unplugged"}));
  EXPECT_EQ(names(live.events.at("Supr055555")),
            (V{"plugged", "placed", "image", "removed"}));

  const CaptureRun replay = kvcapture(
      "--replay " + dir + "/rec --seconds 6.5 --out " + dir + "/replay");
  ASSERT_EQ(replay.status, 0);
  expectSameRun(live, replay);

  // The converter's scenario plays the same run.
  const std::string emulator =
      kTestEmulator != nullptr ? std::string(kTestEmulator) + " " : "";
  ASSERT_EQ(std::system((emulator + KV_CONVERTER + " " + dir + "/rec " + dir +
                         "/conv >/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(modeOf(dir + "/conv/scenario"), 0600u);
  const CaptureRun converted =
      kvcapture("--simulate " + dir + "/conv/scenario --seconds 6.5 --out " +
                dir + "/converted");
  ASSERT_EQ(converted.status, 0);
  expectSameRun(live, converted);
}

// The failing calls of a record: entry and code per scanner ID.
std::multimap<std::string, std::pair<std::string, int>> failures(
    const std::string& dir) {
  std::map<uint32_t, std::string> ids;
  std::multimap<std::string, std::pair<std::string, int>> out;
  for (const json& l : readLines(dir + "/record.jsonl")) {
    if (l.contains("id")) ids[l["handle"]] = l["id"];
    if (!l.contains("result") || l["result"] == 0 || !l.contains("handle"))
      continue;
    const std::string entry = l["entry"];
    const int code = l["result"];
    // The host's own aborts and the calls on a scanner already gone are
    // the plug-in's doing in either run.
    if (code == UFSIM_ERR_CAPTURE_ABORTED || code == UFSIM_ERR_INVALID_HANDLE)
      continue;
    out.emplace(ids[l["handle"]], std::make_pair(entry, code));
  }
  return out;
}

TEST_F(RecordReplay, FailuresReplayWithTheirCodesAndThePluginReactsAsLive) {
  const std::string dir = makeTempDir();
  writeFingers(dir);
  std::ofstream(dir + "/scenario") << R"(
at 0 attach A SIM-00012345
at 0 attach B SIM-00067890
at 0.4 place A file a1.pgm
at 0.7 lift A
at 1.0 fail A capture -105
at 1.3 fail A fetch -106
at 1.4 place A file a2.pgm
at 1.7 lift A
at 2.0 place A file a3.pgm
at 2.3 lift A
at 2.6 detach B
)";
  const CaptureRun live =
      kvcapture("--simulate " + dir + "/scenario --record " + dir +
                "/rec --seconds 5.6 --out " + dir + "/live");
  ASSERT_EQ(live.status, 0);
  using V = std::vector<std::string>;
  // The failed capture and the failed fetch give no events; the scanner
  // pulled during its capture goes at the next listing.
  EXPECT_EQ(names(live.events.at("Supr012345")),
            (V{"plugged", "placed", "image", "removed", "placed", "image",
               "removed"}));
  EXPECT_EQ(names(live.events.at("Supr067890")), (V{"plugged", "unplugged"}));

  const CaptureRun replay =
      kvcapture("--replay " + dir + "/rec --record " + dir +
                "/again --seconds 5.6 --out " + dir + "/replay");
  ASSERT_EQ(replay.status, 0);
  expectSameRun(live, replay);
  // The replay made the same calls fail with the same codes.
  const auto expected = failures(dir + "/rec");
  EXPECT_EQ(expected.count("SIM-00012345"), 2u);
  EXPECT_EQ(expected.count("SIM-00067890"), 1u);
  EXPECT_EQ(failures(dir + "/again"), expected);
}

// Over an SDK without UFS_IsFingerOn the plug-in waits for the stop
// instead of polling; recorded, it must not poll the recorder's stand-in
// either (it did, millions of calls a second). The events are the same.
TEST_F(RecordReplay, AnAbsentFingerOnIsNotPolledHarderWhenRecorded) {
  const std::string dir = makeTempDir();
  writeFingers(dir);
  std::ofstream(dir + "/scenario") << "at 0 attach A SIM-00012345\n"
                                      "at 0.3 place A file a1.pgm\n";
  const std::vector<std::string> env = {
      "LD_LIBRARY_PATH=" KV_SIM_NO_FINGERON_DIR,
      "UFSIM_SCENARIO=" + dir + "/scenario"};
  const Ran plain = runProgram(env, {KVCAPTURE_PROGRAM, "--json", "--seconds",
                                     "2", "--out", dir + "/a"});
  const Ran recorded =
      runProgram(env, {KVCAPTURE_PROGRAM, "--json", "--seconds", "2",
                       "--record", dir + "/rec", "--out", dir + "/b"});
  ASSERT_EQ(plain.status, 0) << plain.out;
  ASSERT_EQ(recorded.status, 0) << recorded.out;
  auto events = [](const std::string& out) {
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("sensor") &&
          j.value("event", "") != "saved")
        names.push_back(j.value("event", ""));
    }
    return names;
  };
  EXPECT_EQ(events(plain.out), events(recorded.out));
  int64_t fingerOn = 0;
  for (const json& l : readLines(dir + "/rec/record.jsonl")) {
    if (l.value("entry", "") != "UFS_IsFingerOn") continue;
    EXPECT_EQ(l.value("absent", false), true);
    fingerOn += 1 + l.value("repeat", int64_t(0));
  }
  // About ten a second while the finger is on (1.7 s), not millions.
  EXPECT_GE(fingerOn, 1);
  EXPECT_LT(fingerOn, 200);
}

// What kvcapture --record cannot do, it says, and an incomplete recording
// fails the run: the recorder itself first on the library path (not a USB
// hint), an `images` link in the folder (refused, nothing written where it
// points); an SDK without UFS_Init is recorded as it is.
TEST_F(RecordReplay, KvcaptureRecordSaysWhatItCannotRecord) {
  const std::string dir = makeTempDir();
  writeFingers(dir);
  std::ofstream(dir + "/scenario") << "at 0 attach A SIM-00012345\n"
                                      "at 0.2 place A file a1.pgm\n"
                                      "at 0.5 lift A\n";
  const std::string scenario = "UFSIM_SCENARIO=" + dir + "/scenario";
  {
    SCOPED_TRACE("the recorder first on the library path");
    const Ran ran = runProgram({"LD_LIBRARY_PATH=" KV_REC_DIR, scenario},
                               {KVCAPTURE_PROGRAM, "--seconds", "1", "--record",
                                dir + "/r1", "--out", dir + "/o1"});
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_NE(ran.out.find("is the recording SDK itself"), std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("USB"), std::string::npos) << ran.out;
  }
  {
    SCOPED_TRACE("an images link in the recording folder");
    const std::string elsewhere = makeTempDir();
    ASSERT_EQ(::mkdir((dir + "/r2").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/r2/images").c_str()), 0);
    const Ran ran = runProgram(
        {}, {KVCAPTURE_PROGRAM, "--simulate", dir + "/scenario", "--seconds",
             "1", "--record", dir + "/r2", "--out", dir + "/o2"});
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_NE(ran.out.find("is a link or not a folder: refused"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("the recording in " + dir + "/r2 is incomplete"),
              std::string::npos)
        << ran.out;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  {
    SCOPED_TRACE("an SDK without UFS_Init");
    const Ran ran =
        runProgram({"LD_LIBRARY_PATH=" KV_SIM_NO_INIT_DIR, scenario},
                   {KVCAPTURE_PROGRAM, "--seconds", "1", "--record",
                    dir + "/r3", "--out", dir + "/o3"});
    EXPECT_EQ(ran.out.find("cannot tell where"), std::string::npos) << ran.out;
    const std::vector<json> lines = readLines(dir + "/r3/record.jsonl");
    ASSERT_GT(lines.size(), 2u) << ran.out;
    EXPECT_EQ(lines[1]["entry"], "UFS_Init");
    EXPECT_EQ(lines[1].value("absent", false), true);
  }
}

// A first SIGTERM while a long recording is still being read (inside
// UFS_Init) stops the run with the usual message, not "no scanner was found".
TEST_F(RecordReplay, ASignalDuringALongReplayReadStopsAsUsual) {
  const std::string dir = makeTempDir() + "/rec";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/images").c_str(), 0700), 0);
  std::ofstream out(dir + "/record.jsonl");
  out << R"({"format":"ufsrec","version":1})"
         "\n"
      << R"({"entry":"UFS_GetScannerNumber","thread":2,"t":20,"dur":1,"result":0,"count":1})"
         "\n"
      << R"({"entry":"UFS_GetScannerHandle","thread":2,"t":30,"dur":1,"result":0,"index":0,"listed":7})"
         "\n";
  for (int k = 0; k < 400000; ++k) {
    out << R"({"entry":"UFS_IsFingerOn","thread":3,"t":)" << 100 + k * 10
        << R"(,"dur":1,"result":0,"handle":7,"finger_in":1,"finger":1})"
           "\n";
  }
  out << R"({"end":true,"calls":400002})"
         "\n";
  out.close();
  const Ran ran = runProgram(
      {}, {KVCAPTURE_PROGRAM, "--replay", dir, "--out", dir + "-out"}, 300);
  EXPECT_NE(ran.out.find("interrupted by"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("no scanner was found"), std::string::npos) << ran.out;
}

// The converter: a folder name with a line break cannot add scenario
// lines, an ID with blanks plays as recorded, and --help and --version work.
TEST_F(RecordReplay, ConverterKeepsIdsAndCommentsAsTheyAre) {
  const std::string dir = makeTempDir() + "/rec\nat 0 attach X SIM-EVIL";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/images").c_str(), 0700), 0);
  std::ofstream(dir + "/record.jsonl")
      << R"({"format":"ufsrec","version":1})"
         "\n"
      << R"({"entry":"UFS_GetScannerNumber","thread":2,"t":20,"dur":1,"result":0,"count":1})"
         "\n"
      << R"({"entry":"UFS_GetScannerHandle","thread":2,"t":30,"dur":1,"result":0,"index":0,"listed":7})"
         "\n"
      << R"({"entry":"UFS_GetScannerID","thread":2,"t":40,"dur":1,"result":0,"handle":7,"id":"REC 00 #1"})"
         "\n"
      << R"({"end":true,"calls":3})"
         "\n";
  const std::string conv = makeTempDir() + "/conv";
  const Ran converted = runProgram({}, {KV_CONVERTER, dir, conv});
  ASSERT_EQ(converted.status, 0) << converted.out;
  const std::string text = readFile(conv + "/scenario");
  EXPECT_EQ(text.find("\nat 0 attach X"), std::string::npos) << text;
  for (const std::string& source : {dir, conv + "/scenario"}) {
    SCOPED_TRACE(source);
    const Ran listed = runProgram(
        {}, {KVCAPTURE_PROGRAM, "--json", "--list", "--simulate", source});
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(R"("scannerId":"REC 00 #1")"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("SIM-EVIL"), std::string::npos) << listed.out;
  }
  const Ran help = runProgram({}, {KV_CONVERTER, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("recording"), std::string::npos) << help.out;
  const Ran version = runProgram({}, {KV_CONVERTER, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("ufsrec-scenario ", 0), 0u) << version.out;
  EXPECT_EQ(runProgram({}, {KV_CONVERTER, "only-one"}).status, 2);
}

}  // namespace
