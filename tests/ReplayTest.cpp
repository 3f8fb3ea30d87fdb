// SPDX-License-Identifier: Apache-2.0
// The simulator replaying a recording's folder: a small hand-written record
// plays as the device timeline it describes, and damaged records fail
// UFS_Init with a message naming the file and the line.
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "simulator/ufsim.h"
#include "tests/Emulator.h"

namespace {

std::vector<std::string> tempDirs;  // removed after each test

std::string makeTempDir() {
  char tmpl[] = "/tmp/kv-replay-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  if (dir) tempDirs.push_back(dir);
  return dir ? dir : "";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void writePng(const std::string& path, int w, int h,
              const std::vector<unsigned char>& px) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = unsigned(w);
  img.height = unsigned(h);
  img.format = PNG_FORMAT_GRAY;
  ASSERT_TRUE(
      png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr));
}

// One scanner listed from the start, one finger captured at 0.2 s and lifted
// at 0.4 s, a capture failing at 0.6 s, pulled at 0.9 s.
const char* const kRecord[] = {
    R"({"format":"ufsrec","version":1})",
    R"({"seq":0,"entry":"UFS_Init","thread":1,"t":0,"dur":10,"result":0})",
    R"({"seq":1,"entry":"UFS_GetScannerNumber","thread":2,"t":20,"dur":1,"result":0,"count":1})",
    R"({"seq":2,"entry":"UFS_GetScannerHandle","thread":2,"t":30,"dur":1,"result":0,"index":0,"listed":7})",
    R"({"seq":3,"entry":"UFS_GetScannerID","thread":2,"t":40,"dur":1,"result":0,"handle":7,"id":"REC-00ABCDEF"})",
    R"({"seq":4,"entry":"UFS_CaptureSingleImage","thread":3,"t":50,"dur":199950,"result":0,"handle":7})",
    R"({"seq":5,"entry":"UFS_GetCaptureImageBufferInfo","thread":3,"t":200010,"dur":1,"result":0,"handle":7,"width":3,"height":2,"dpi":700})",
    R"({"seq":6,"entry":"UFS_GetCaptureImageBuffer","thread":3,"t":200020,"dur":1,"result":0,"handle":7,"width":3,"height":2,"image":"images/6.png"})",
    R"({"seq":7,"entry":"UFS_IsFingerOn","thread":3,"t":200030,"dur":1000,"result":0,"handle":7,"finger_in":1,"finger":1,"repeat":99,"until":399000})",
    R"({"seq":107,"entry":"UFS_IsFingerOn","thread":3,"t":400000,"dur":1000,"result":0,"handle":7,"finger_in":1,"finger":0})",
    R"({"seq":108,"entry":"UFS_ClearCaptureImageBuffer","thread":3,"t":401100,"dur":1,"result":0,"handle":7})",
    R"({"seq":109,"entry":"UFS_CaptureSingleImage","thread":3,"t":401200,"dur":198800,"result":-7,"handle":7})",
    R"({"seq":110,"entry":"UFS_CaptureSingleImage","thread":3,"t":600010,"dur":299990,"result":-3,"handle":7})",
    R"({"seq":111,"entry":"UFS_CaptureSingleImage","thread":3,"t":900010,"dur":1,"result":-4,"handle":7,"repeat":500,"until":1400000})",
    R"({"seq":612,"entry":"UFS_GetScannerNumber","thread":2,"t":1400000,"dur":1,"result":0,"count":0})",
    R"({"end":true,"calls":613})",
};
const std::vector<unsigned char> kPixels = {0, 50, 100, 150, 200, 250};

// A recording folder holding kRecord with line `line` (1-based) replaced by
// `text` (nullptr: the line left out; "" beyond the end: nothing changed).
std::string makeRecording(int line = 0, const char* text = nullptr,
                          bool withImage = true, bool cutLast = false) {
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/images").c_str(), 0700);
  if (withImage) writePng(dir + "/images/6.png", 3, 2, kPixels);
  std::string record;
  const int n = int(sizeof kRecord / sizeof *kRecord);
  for (int k = 1; k <= n; ++k) {
    if (k == line) {
      if (!text) continue;
      record += text;
    } else {
      record += kRecord[k - 1];
    }
    record += "\n";
  }
  if (cutLast) record.resize(record.size() - 12);
  writeFile(dir + "/record.jsonl", record);
  return dir;
}

class Replay : public ::testing::Test {
 protected:
  void SetUp() override { ufsim_reset(); }
  void TearDown() override {
    while (UFS_Uninit() == UFSIM_OK) {
    }
    unsetenv("UFSIM_SCENARIO");
    ufsim_reset();
    for (const std::string& d : tempDirs) std::filesystem::remove_all(d);
    tempDirs.clear();
  }
  int initWith(const std::string& dir) {
    setenv("UFSIM_SCENARIO", dir.c_str(), 1);
    return UFS_Init();
  }
};

// Polls `done` every 5 ms for up to 10 s.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(Replay, PlaysTheRecordedScannerFingerFailureAndPull) {
  ASSERT_EQ(initWith(makeRecording()), UFSIM_OK) << ufsim_last_error();
  // Listed at once, under the recorded ID.
  int count = 0;
  ASSERT_EQ(UFS_GetScannerNumber(&count), UFSIM_OK);
  ASSERT_EQ(count, 1);
  uint32_t h = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
  char id[40] = {};
  ASSERT_EQ(UFS_GetScannerID(h, id), UFSIM_OK);
  EXPECT_STREQ(id, "REC-00ABCDEF");

  // The finger: the recorded image, pixel for pixel, at the recorded dpi.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
  int w = 0, hh = 0, dpi = 0;
  ASSERT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &hh, &dpi), UFSIM_OK);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(hh, 2);
  EXPECT_EQ(dpi, 700);
  std::vector<unsigned char> got(6);
  ASSERT_EQ(UFS_GetCaptureImageBuffer(h, got.data()), UFSIM_OK);
  EXPECT_EQ(got, kPixels);
  // Lifted when finger-on first answered 0.
  int on = 1;
  EXPECT_TRUE(eventually(
      [&] { return UFS_IsFingerOn(h, &on) == UFSIM_OK && on == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(100));
  UFS_ClearCaptureImageBuffer(h);

  // Both recorded capture failures come back with their codes, in order;
  // then the scanner is gone.
  EXPECT_EQ(UFS_CaptureSingleImage(h), -7);
  EXPECT_EQ(UFS_CaptureSingleImage(h), -3);
  EXPECT_TRUE(eventually(
      [&] { return UFS_GetScannerNumber(&count) == UFSIM_OK && count == 0; }));
}

TEST_F(Replay, BadRecordsFailInitNamingFileAndLine) {
  struct Case {
    const char* what;
    int line;
    const char* text;
    bool withImage;
    bool cutLast;
    const char* where;    // expected "record.jsonl:<n>:"
    const char* message;  // expected part of the message
  };
  const Case cases[] = {
      {"damaged line", 4, R"({"seq":2,"entry":"UFS_GetScann)", true, false,
       "record.jsonl:4:", "not valid JSON"},
      {"wrong field type", 6,
       R"({"seq":4,"entry":"UFS_CaptureSingleImage","t":"soon","dur":1,"result":0,"handle":7})",
       true, false, "record.jsonl:6:", "'t'"},
      {"unknown entry", 3, R"({"entry":"UFS_Reboot","t":1,"dur":1,"result":0})",
       true, false, "record.jsonl:3:", "UFS_Reboot"},
      {"damaged line before the end", 15, R"({"end":tr)", true, false,
       "record.jsonl:15:", "not valid JSON"},
      {"overlong line", 4, nullptr, true, false,
       "record.jsonl:4:", "longer than 65536 bytes"},
      {"image missing", 0, nullptr, false, false, "record.jsonl:8:", "6.png"},
      {"image outside the folder", 8,
       R"({"entry":"UFS_GetCaptureImageBuffer","t":200020,"dur":1,"result":0,"handle":7,"width":3,"height":2,"image":"images/../../etc/passwd"})",
       true, false, "record.jsonl:8:", "not a file in images/"},
      {"other format version", 1, R"({"format":"ufsrec","version":2})", true,
       false, "record.jsonl:1:", "version 2"},
      {"not a record", 1, R"({"hello":1})", true, false,
       "record.jsonl:1:", "not a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string longLine =
        "{\"entry\":\"" + std::string(70000, 'x') + "\"}";
    const std::string dir =
        makeRecording(c.line, c.text || c.line == 0 ? c.text : longLine.c_str(),
                      c.withImage, c.cutLast);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(initWith(dir), UFSIM_ERR_SCENARIO);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::string error = ufsim_last_error();
    EXPECT_NE(error.find(dir + "/" + c.where), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(printed.find(error), std::string::npos) << printed;
    int count = -1;
    EXPECT_EQ(UFS_GetScannerNumber(&count), UFSIM_ERR_NOT_INITIALIZED);
  }
}

// A record the writer could not finish plays up to its cut, and says where:
// cut mid-line or at a line end (a crash), with the marker a write error
// leaves, or with an end line marking the recording incomplete.
TEST_F(Replay, CutOrIncompleteRecordsPlayWithAWarningNamingTheLine) {
  struct Case {
    const char* what;
    int line;
    const char* text;
    bool cutLast;
    const char* marker;   // the cut marker's text, or nullptr for none
    const char* where;    // expected "record.jsonl:<n>:"
    const char* message;  // expected part of the warning
  };
  const Case cases[] = {
      {"truncated mid-line", 0, nullptr, true, nullptr,
       "record.jsonl:16:", "cut short (no end line)"},
      {"truncated at a line end", 16, nullptr, false, nullptr,
       "record.jsonl:16:", "cut short (no end line)"},
      {"cut by a write error", 16, nullptr, false, "images/x.png: disk full\n",
       "record.jsonl:16:", "cut short (images/x.png: disk full)"},
      {"marked incomplete", 16,
       R"({"end":true,"calls":613,"incomplete":"exit without UFS_Uninit"})",
       false, nullptr,
       "record.jsonl:16:", "incomplete (exit without UFS_Uninit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeRecording(c.line, c.text, true, c.cutLast);
    if (c.marker) writeFile(dir + "/record.cut", c.marker);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("ufsim: " + dir + "/" + c.where), std::string::npos)
        << printed;
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    // What came before the cut plays: the scanner and its finger.
    int count = 0;
    ASSERT_EQ(UFS_GetScannerNumber(&count), UFSIM_OK);
    EXPECT_EQ(count, 1);
    uint32_t h = 0;
    ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
    EXPECT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
    EXPECT_EQ(UFS_Uninit(), UFSIM_OK);
  }
}

// An end line whose count disagrees with the calls the lines stand for (a
// forged or hand-edited record, or lines lost) plays what the record holds,
// and the replay and the converter say so, naming the file and the line.
TEST_F(Replay, AnEndLineCountingOtherCallsPlaysWithAWarning) {
  struct Case {
    const char* what;
    int line;
    const char* text;
    const char* message;  // expected after "record.jsonl:<n>: ", or nullptr
    int where;            // the line named
  };
  const Case cases[] = {
      {"the count as written", 0, nullptr, nullptr, 0},
      {"one call for 613", 16, R"({"end":true,"calls":1})",
       "the end line counts 1 call, the record holds 613 calls", 16},
      {"more calls than held", 16, R"({"end":true,"calls":9999})",
       "the end line counts 9999 calls, the record holds 613 calls", 16},
      {"a line lost", 12, nullptr,
       "the end line counts 613 calls, the record holds 612 calls", 15},
      {"no count", 16, R"({"end":true})",
       "the end line gives no call count, the record holds 613 calls", 16},
      {"not a count", 16, R"({"end":true,"calls":-5})",
       "the end line's call count is not a count", 16},
      {"and marked incomplete", 16,
       R"({"end":true,"calls":2,"incomplete":"exit without UFS_Uninit"})",
       "the end line counts 2 calls, the record holds 613 calls", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeRecording(c.line, c.text);
    const std::string expected =
        c.message ? dir + "/record.jsonl:" + std::to_string(c.where) + ": " +
                        c.message
                  : "";
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_NE(printed.find("ufsim: "), std::string::npos) << printed;
      EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
    // The calls it holds play all the same.
    int count = 0;
    ASSERT_EQ(UFS_GetScannerNumber(&count), UFSIM_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(UFS_Uninit(), UFSIM_OK);
#ifdef KV_CONVERTER
    // Through the emulator in a build for another processor.
    const std::string command =
        (kTestEmulator ? std::string(kTestEmulator) + " " : std::string()) +
        KV_CONVERTER + " " + dir + " " + dir + "/converted 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << out;
    }
    EXPECT_EQ(out.find("ufsrec-scenario: " + dir + "/record.jsonl:") !=
                  std::string::npos,
              c.message != nullptr)
        << out;
    if (c.message) {
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
#endif
  }
}

// Nothing inside a recording is followed: an image, the images folder or
// the record itself as a link fails, naming it.
TEST_F(Replay, LinksInsideARecordingAreRefused) {
  const std::string elsewhere = makeTempDir();
  writePng(elsewhere + "/6.png", 3, 2, kPixels);
  struct Case {
    const char* what;
    const char* link;    // inside the recording
    const char* target;  // in `elsewhere`
    const char* message;
  };
  const Case cases[] = {
      {"image", "images/6.png", "6.png", "is a link or not a file: refused"},
      {"images folder", "images", "", "is a link or not a folder: refused"},
      {"record", "record.jsonl", "record.jsonl", "a link: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeRecording();
    std::filesystem::copy(dir + "/record.jsonl", elsewhere + "/record.jsonl",
                          std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(dir + "/" + c.link);
    ASSERT_EQ(::symlink((elsewhere + "/" + c.target).c_str(),
                        (dir + "/" + c.link).c_str()),
              0);
    EXPECT_EQ(initWith(dir), UFSIM_ERR_SCENARIO);
    const std::string error = ufsim_last_error();
    EXPECT_NE(error.find(dir + "/record.jsonl"), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Images are decoded when served, not when the record is read: a file
// changed after UFS_Init (same size) serves its new pixels.
TEST_F(Replay, ImagesAreReadWhenServed) {
  const std::string dir = makeRecording();
  ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
  const std::vector<unsigned char> later = {9, 8, 7, 6, 5, 4};
  writePng(dir + "/images/6.png", 3, 2, later);
  uint32_t h = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
  ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
  int w = 0, hh = 0, dpi = 0;
  ASSERT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &hh, &dpi), UFSIM_OK);
  std::vector<unsigned char> got(6);
  ASSERT_EQ(UFS_GetCaptureImageBuffer(h, got.data()), UFSIM_OK);
  EXPECT_EQ(got, later);
}

// Many failed captures (a host retrying a scanner that keeps failing) read
// in time linear in the record, not quadratic: 160,000 of them took 47 s when
// it was, about a second now. The bound is generous, for sanitizer builds.
TEST_F(Replay, ManyFailedCapturesReadInGoodTime) {
  const std::string dir = makeTempDir();
  std::string record = std::string(kRecord[0]) + "\n" + kRecord[1] + "\n" +
                       kRecord[2] + "\n" + kRecord[3] + "\n";
  int64_t t = 100;
  for (int k = 0; k < 160000; ++k, t += 20) {
    record += R"({"entry":"UFS_CaptureSingleImage","thread":3,"t":)" +
              std::to_string(t) +
              R"(,"dur":10,"result":-7,"handle":7})"
              "\n";
  }
  record += R"({"end":true,"calls":160003})"
            "\n";
  writeFile(dir + "/record.jsonl", record);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A capture ended by an abort gives no failure (the host's doing); and lines
// out of start order (that capture written when it returned, after the
// abort that began later) give the same timeline as sorted ones.
TEST_F(Replay, AbortedCapturesAreLeftOutWhateverTheLineOrder) {
  std::vector<std::string> lines(std::begin(kRecord), std::end(kRecord));
  lines.insert(
      lines.begin() + 12,
      R"({"entry":"UFS_AbortCapturing","thread":1,"t":500000,"dur":1,"result":0,"handle":7})");
  std::vector<std::string> unsorted = lines;
  std::swap(unsorted[11], unsorted[12]);
  for (const auto& order : {lines, unsorted}) {
    const std::string dir = makeTempDir();
    ::mkdir((dir + "/images").c_str(), 0700);
    writePng(dir + "/images/6.png", 3, 2, kPixels);
    std::string record;
    for (const std::string& l : order) record += l + "\n";
    writeFile(dir + "/record.jsonl", record);
    SCOPED_TRACE(order == lines ? "sorted" : "unsorted");
    ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
    uint32_t h = 0;
    ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
    ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
    int on = 1;
    EXPECT_TRUE(eventually(
        [&] { return UFS_IsFingerOn(h, &on) == UFSIM_OK && on == 0; }));
    UFS_ClearCaptureImageBuffer(h);
    // The aborted capture's -7 is left out: the next one answers -3.
    EXPECT_EQ(UFS_CaptureSingleImage(h), -3);
    UFS_Uninit();
    ufsim_reset();
  }
}

TEST_F(Replay, ReplayCommandTakesTheFolderFromTheScenariosFolder) {
  const std::string rec = makeRecording();
  const std::string dir = makeTempDir();
  ::symlink(rec.c_str(), (dir + "/rec").c_str());
  writeFile(dir + "/scenario", "at 0 attach own SIM-1\nat 0 replay rec\n");
  ASSERT_EQ(initWith(dir + "/scenario"), UFSIM_OK) << ufsim_last_error();
  int count = 0;
  ASSERT_EQ(UFS_GetScannerNumber(&count), UFSIM_OK);
  EXPECT_EQ(count, 2);

  writeFile(dir + "/broken", "\n\nreplay nowhere\n");
  UFS_Uninit();
  EXPECT_EQ(initWith(dir + "/broken"), UFSIM_ERR_SCENARIO);
  EXPECT_NE(std::string(ufsim_last_error()).find(dir + "/broken:3:"),
            std::string::npos)
      << ufsim_last_error();
}

// --- lines out of order, the line cap, images that do not match ---

// A recording folder holding `lines` in the given order, and the image.
std::string makeRecordingOf(const std::vector<std::string>& lines) {
  const std::string dir = makeTempDir();
  ::mkdir((dir + "/images").c_str(), 0700);
  writePng(dir + "/images/6.png", 3, 2, kPixels);
  std::string record;
  for (const std::string& l : lines) record += l + "\n";
  writeFile(dir + "/record.jsonl", record);
  return dir;
}

// The calls are taken in start order whatever order their lines come in:
// written back to front, the record plays as it does in order.
TEST_F(Replay, LinesBackToFrontPlayAsInOrder) {
  std::vector<std::string> lines(std::begin(kRecord), std::end(kRecord));
  std::reverse(lines.begin() + 1, lines.end() - 1);  // header, end stay
  ASSERT_EQ(initWith(makeRecordingOf(lines)), UFSIM_OK) << ufsim_last_error();
  int count = 0;
  ASSERT_EQ(UFS_GetScannerNumber(&count), UFSIM_OK);
  ASSERT_EQ(count, 1);
  uint32_t h = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
  char id[40] = {};
  ASSERT_EQ(UFS_GetScannerID(h, id), UFSIM_OK);
  EXPECT_STREQ(id, "REC-00ABCDEF");
  ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
  std::vector<unsigned char> got(6);
  ASSERT_EQ(UFS_GetCaptureImageBuffer(h, got.data()), UFSIM_OK);
  EXPECT_EQ(got, kPixels);
  int on = 1;
  EXPECT_TRUE(eventually(
      [&] { return UFS_IsFingerOn(h, &on) == UFSIM_OK && on == 0; }));
  UFS_ClearCaptureImageBuffer(h);
  EXPECT_EQ(UFS_CaptureSingleImage(h), -7);
  EXPECT_EQ(UFS_CaptureSingleImage(h), -3);
}

// A line of exactly 65536 bytes is a record line; one byte more is not.
TEST_F(Replay, TheLineCapIsExactly64KiB) {
  const std::string head =
      R"({"entry":"UFS_GetScannerID","thread":2,"t":45,"dur":1,"result":0,"handle":7,"pad":")";
  const std::string tail = R"("})";
  for (const size_t length : {size_t(65536), size_t(65537)}) {
    SCOPED_TRACE(length);
    std::vector<std::string> lines(std::begin(kRecord), std::end(kRecord));
    lines.insert(
        lines.begin() + 5,
        head + std::string(length - head.size() - tail.size(), 'x') + tail);
    ASSERT_EQ(lines[5].size(), length);
    ::testing::internal::CaptureStderr();
    const int rc = initWith(makeRecordingOf(lines));
    ::testing::internal::GetCapturedStderr();
    const std::string error = ufsim_last_error();
    if (length == 65536) {
      EXPECT_EQ(rc, UFSIM_OK) << error;
    } else {
      EXPECT_EQ(rc, UFSIM_ERR_SCENARIO);
      EXPECT_NE(error.find("record.jsonl:6: line longer than 65536 bytes"),
                std::string::npos)
          << error;
    }
    UFS_Uninit();
  }
}

// An image whose size differs from the record's in either direction fails
// UFS_Init, naming both sizes.
TEST_F(Replay, AnImageOfAnotherSizeThanRecordedIsRefused) {
  for (const auto& [w, h] : {std::pair{4, 2}, std::pair{3, 3}}) {
    const std::string dir = makeRecording();
    writePng(dir + "/images/6.png", w, h,
             std::vector<unsigned char>(size_t(w * h), 128));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(initWith(dir), UFSIM_ERR_SCENARIO) << w << "x" << h;
    ::testing::internal::GetCapturedStderr();
    const std::string expected = "is " + std::to_string(w) + "x" +
                                 std::to_string(h) + ", the record says 3x2";
    EXPECT_NE(std::string(ufsim_last_error()).find(expected), std::string::npos)
        << ufsim_last_error();
  }
}

// An abort that began exactly when the failed capture returned still ended
// it: the failure is left out, as for an abort during the capture.
TEST_F(Replay, AnAbortAtTheVeryEndOfACaptureCounts) {
  std::vector<std::string> lines(std::begin(kRecord), std::end(kRecord));
  // The -7 capture runs from 401200 to 600000.
  lines.insert(
      lines.begin() + 12,
      R"({"entry":"UFS_AbortCapturing","thread":1,"t":600000,"dur":1,"result":0,"handle":7})");
  ASSERT_EQ(initWith(makeRecordingOf(lines)), UFSIM_OK) << ufsim_last_error();
  uint32_t h = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
  ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);
  int on = 1;
  EXPECT_TRUE(eventually(
      [&] { return UFS_IsFingerOn(h, &on) == UFSIM_OK && on == 0; }));
  UFS_ClearCaptureImageBuffer(h);
  EXPECT_EQ(UFS_CaptureSingleImage(h), -3);
}

// An image that cannot be decoded when it is to be served (damaged after
// UFS_Init) is not placed, and the replay says so; the timeline goes on.
TEST_F(Replay, AnImageThatCannotBeDecodedWhenServedIsNotPlaced) {
  const std::string dir = makeRecording();
  ASSERT_EQ(initWith(dir), UFSIM_OK) << ufsim_last_error();
  writeFile(dir + "/images/6.png", "not a PNG any more");
  uint32_t h = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &h), UFSIM_OK);
  ::testing::internal::CaptureStderr();
  // No finger comes: the capture answers the recorded failure at 0.6 s.
  const int rc = UFS_CaptureSingleImage(h);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -7);
  EXPECT_NE(printed.find("images/6.png"), std::string::npos) << printed;
  EXPECT_NE(printed.find("the finger is not placed"), std::string::npos)
      << printed;
}

}  // namespace
