// SPDX-License-Identifier: Apache-2.0
// Tests of the scanner simulator through its exported entry points and
// control API (the test links UFScannerC.dll). Every wait on another thread
// is bounded; a capture left waiting by a failed check is released by
// ufsim_reset before its thread is joined.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulator/ufsim.h"
#include "tests/Emulator.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLong = 3s;  // generous bound for anything that should be prompt

// UFS_CaptureSingleImage on a thread of its own.
class AsyncCapture {
 public:
  explicit AsyncCapture(uint32_t handle)
      : result(std::async(std::launch::async, [handle] {
          return UFS_CaptureSingleImage(handle);
        })) {}
  ~AsyncCapture() {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
      ufsim_reset();  // releases the capture, so the join below cannot hang
    }
  }
  bool doneWithin(std::chrono::milliseconds d) {
    return result.wait_for(d) == std::future_status::ready;
  }
  int get() { return result.get(); }

 private:
  std::future<int> result;
};

// Waits until `what` holds, polling from the test side; false on timeout.
bool eventually(const std::function<bool()>& what,
                std::chrono::milliseconds limit = kLong) {
  const auto end = Clock::now() + limit;
  while (!what()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool waitingOn(uint32_t h) {
  return eventually([h] { return ufsim_waiting(h) > 0; });
}

struct Captured {
  int rc = 0, width = 0, height = 0, dpi = 0;
  std::vector<unsigned char> pixels;
};

// One capture cycle as a host would run it, for a finger already placed.
Captured captureNow(uint32_t h) {
  Captured c;
  c.rc = UFS_CaptureSingleImage(h);
  if (c.rc) return c;
  EXPECT_EQ(UFS_GetCaptureImageBufferInfo(h, &c.width, &c.height, &c.dpi),
            UFSIM_OK);
  c.pixels.resize(size_t(c.width) * size_t(c.height));
  EXPECT_EQ(UFS_GetCaptureImageBuffer(h, c.pixels.data()), UFSIM_OK);
  EXPECT_EQ(UFS_ClearCaptureImageBuffer(h), UFSIM_OK);
  return c;
}

// Places a known image without the image generator (which can be slow to
// make a finger's first impression, most of all under sanitizers).
std::vector<unsigned char> placePattern(uint32_t h, int w = 320, int ht = 480) {
  std::vector<unsigned char> px(size_t(w) * ht);
  for (size_t k = 0; k < px.size(); ++k)
    px[k] = (unsigned char)(k * 31 + k / 7);
  EXPECT_EQ(ufsim_place_image(h, w, ht, px.data()), UFSIM_OK);
  return px;
}

std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/ufsim-" +
         std::to_string(getpid()) + "-" + name;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
    ASSERT_EQ(UFS_Init(), UFSIM_OK);
    ASSERT_EQ(ufsim_attach("SIM-00012345", &h), UFSIM_OK);
    ASSERT_EQ(ufsim_set_timing(h, 5, 1), UFSIM_OK);
  }
  void TearDown() override { ufsim_reset(); }
  uint32_t h = 0;
};

TEST_F(Sim, CaptureBlocksUntilFingerAndHoldsImageUntilCleared) {
  ASSERT_EQ(ufsim_set_timing(h, 100, 1), UFSIM_OK);
  AsyncCapture capture(h);
  EXPECT_FALSE(capture.doneWithin(150ms)) << "returned without a finger";
  const auto placed = Clock::now();
  ASSERT_EQ(ufsim_place_finger(h, 1), UFSIM_OK);
  ASSERT_TRUE(capture.doneWithin(kLong));
  EXPECT_GE(Clock::now() - placed, 90ms) << "capture time not applied";
  ASSERT_EQ(capture.get(), UFSIM_OK);

  int w = 0, ht = 0, dpi = 0;
  ASSERT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &ht, &dpi), UFSIM_OK);
  EXPECT_EQ(w, UFSIM_DEFAULT_WIDTH);
  EXPECT_EQ(ht, UFSIM_DEFAULT_HEIGHT);
  EXPECT_EQ(dpi, UFSIM_DEFAULT_DPI);
  std::vector<unsigned char> img(size_t(w) * ht), last(img.size());
  ASSERT_EQ(UFS_GetCaptureImageBuffer(h, img.data()), UFSIM_OK);
  int lw = 0, lh = 0;
  ASSERT_EQ(ufsim_last_image(h, last.data(), int(last.size()), &lw, &lh),
            UFSIM_OK);
  EXPECT_EQ(img, last);

  int on = 0;
  ASSERT_EQ(UFS_IsFingerOn(h, &on), UFSIM_OK);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(UFS_ClearCaptureImageBuffer(h), UFSIM_OK);
  EXPECT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &ht, &dpi),
            UFSIM_ERR_NO_IMAGE);
  EXPECT_EQ(UFS_GetCaptureImageBuffer(h, img.data()), UFSIM_ERR_NO_IMAGE);

  // The finger still lying there was captured once: the next capture waits
  // for the next placement.
  AsyncCapture again(h);
  EXPECT_FALSE(again.doneWithin(150ms)) << "one placement captured twice";
  ASSERT_EQ(ufsim_lift_finger(h), UFSIM_OK);
  ASSERT_EQ(UFS_IsFingerOn(h, &on), UFSIM_OK);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(ufsim_place_finger(h, 1), UFSIM_OK);
  ASSERT_TRUE(again.doneWithin(kLong));
  EXPECT_EQ(again.get(), UFSIM_OK);
}

struct Release {
  const char* name;
  std::function<void(uint32_t)> action;
  int expected;
};

void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }

class SimRelease : public Sim, public ::testing::WithParamInterface<Release> {};

TEST_P(SimRelease, ReleasesWaitingCapturePromptlyWithItsOwnCode) {
  AsyncCapture capture(h);
  ASSERT_TRUE(waitingOn(h));
  const auto t0 = Clock::now();
  GetParam().action(h);
  ASSERT_TRUE(capture.doneWithin(kLong)) << "capture not released";
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(capture.get(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, SimRelease,
    ::testing::Values(
        Release{"Abort",
                [](uint32_t h) { EXPECT_EQ(UFS_AbortCapturing(h), UFSIM_OK); },
                UFSIM_ERR_CAPTURE_ABORTED},
        Release{"Detach",
                [](uint32_t h) { EXPECT_EQ(ufsim_detach(h), UFSIM_OK); },
                UFSIM_ERR_SCANNER_GONE},
        Release{"Uninit", [](uint32_t) { EXPECT_EQ(UFS_Uninit(), UFSIM_OK); },
                UFSIM_ERR_NOT_INITIALIZED}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Sim, TimeoutParameterEndsCaptureAndZeroMeansNoLimit) {
  int ms = 80;
  ASSERT_EQ(UFS_SetParameter(h, UFSIM_PARAM_CAPTURE_TIMEOUT, &ms), UFSIM_OK);
  const auto t0 = Clock::now();
  AsyncCapture timed(h);
  ASSERT_TRUE(timed.doneWithin(kLong));
  EXPECT_GE(Clock::now() - t0, 75ms);
  EXPECT_EQ(timed.get(), UFSIM_ERR_CAPTURE_TIMEOUT);

  ms = 0;
  ASSERT_EQ(UFS_SetParameter(h, UFSIM_PARAM_CAPTURE_TIMEOUT, &ms), UFSIM_OK);
  AsyncCapture unlimited(h);
  EXPECT_FALSE(unlimited.doneWithin(200ms));
  placePattern(h);
  ASSERT_TRUE(unlimited.doneWithin(kLong));
  EXPECT_EQ(unlimited.get(), UFSIM_OK);

  EXPECT_EQ(UFS_SetParameter(h, UFSIM_PARAM_CAPTURE_TIMEOUT, nullptr),
            UFSIM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(UFS_SetParameter(h, 999, &ms), UFSIM_ERR_BAD_ARGUMENT);
}

// An abort reaches only a capture waiting at that moment; an entry delay on
// the capture keeps it from registering, which widens that window.
TEST_F(Sim, AbortIsNotRememberedForALaterCapture) {
  ASSERT_EQ(UFS_AbortCapturing(h), UFSIM_OK);  // nobody waiting
  ASSERT_EQ(ufsim_set_entry_delay(UFSIM_CAPTURE_SINGLE_IMAGE, 200), UFSIM_OK);
  AsyncCapture capture(h);
  ASSERT_TRUE(eventually(
      [] { return ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE) == 1; }));
  EXPECT_EQ(ufsim_waiting(h), 0);
  ASSERT_EQ(UFS_AbortCapturing(h), UFSIM_OK);  // lands inside the delay
  ASSERT_TRUE(waitingOn(h));
  EXPECT_FALSE(capture.doneWithin(100ms))
      << "abort before the wait released it";
  placePattern(h);
  ASSERT_TRUE(capture.doneWithin(kLong));
  EXPECT_EQ(capture.get(), UFSIM_OK);
}

TEST_F(Sim, CallLogRecordsEntryThreadAndResultOnceReturned) {
  ASSERT_EQ(ufsim_set_entry_delay(UFSIM_GET_SCANNER_NUMBER, 60), UFSIM_OK);
  int n = 0;
  const auto t0 = Clock::now();
  ASSERT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  EXPECT_GE(Clock::now() - t0, 55ms) << "entry delay not applied";

  AsyncCapture capture(h);
  ASSERT_TRUE(waitingOn(h));
  std::vector<ufsim_call> log(16);
  int got = ufsim_call_log(log.data(), int(log.size()));
  ASSERT_EQ(got, 3);  // UFS_Init of SetUp, then the two calls here
  EXPECT_EQ(log[0].entry, UFSIM_INIT);
  EXPECT_EQ(log[1].entry, UFSIM_GET_SCANNER_NUMBER);
  EXPECT_EQ(log[1].result, UFSIM_OK);
  EXPECT_EQ(log[1].thread, uint64_t(pthread_self()));
  EXPECT_EQ(log[2].entry, UFSIM_CAPTURE_SINGLE_IMAGE);
  EXPECT_EQ(log[2].handle, h);
  EXPECT_EQ(log[2].result, UFSIM_CALL_PENDING);
  EXPECT_NE(log[2].thread, uint64_t(pthread_self()));
  EXPECT_LE(log[0].time_ns, log[1].time_ns);
  EXPECT_LE(log[1].time_ns + 55000000ull, log[2].time_ns);
  const uint64_t waiter = log[2].thread;

  ASSERT_EQ(UFS_AbortCapturing(h), UFSIM_OK);
  ASSERT_TRUE(capture.doneWithin(kLong));
  capture.get();
  got = ufsim_call_log(log.data(), int(log.size()));
  ASSERT_EQ(got, 4);
  EXPECT_EQ(log[2].result, UFSIM_ERR_CAPTURE_ABORTED);
  EXPECT_EQ(log[2].thread, waiter);
  EXPECT_EQ(log[3].entry, UFSIM_ABORT_CAPTURING);
  EXPECT_EQ(ufsim_call_log(nullptr, 0), 4);
  EXPECT_EQ(ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE), 1);
  EXPECT_EQ(ufsim_call_count(UFSIM_IS_FINGER_ON), 0);
}

// Entry points as a host calls them, for the tables below.
struct EntryCall {
  ufsim_entry entry;
  std::function<int(uint32_t)> call;
};

std::vector<EntryCall> allEntriesButInit() {
  return {
      {UFSIM_UNINIT, [](uint32_t) { return UFS_Uninit(); }},
      {UFSIM_GET_SCANNER_NUMBER,
       [](uint32_t) {
         int n = -7;
         return UFS_GetScannerNumber(&n);
       }},
      {UFSIM_GET_SCANNER_HANDLE,
       [](uint32_t) {
         uint32_t x;
         return UFS_GetScannerHandle(0, &x);
       }},
      {UFSIM_GET_SCANNER_ID,
       [](uint32_t h) {
         char id[40];
         return UFS_GetScannerID(h, id);
       }},
      {UFSIM_ABORT_CAPTURING, [](uint32_t h) { return UFS_AbortCapturing(h); }},
      {UFSIM_SET_PARAMETER,
       [](uint32_t h) {
         int v = 20;
         return UFS_SetParameter(h, 201, &v);
       }},
      {UFSIM_CAPTURE_SINGLE_IMAGE,
       [](uint32_t h) { return UFS_CaptureSingleImage(h); }},
      {UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO,
       [](uint32_t h) {
         int a, b, c;
         return UFS_GetCaptureImageBufferInfo(h, &a, &b, &c);
       }},
      {UFSIM_GET_CAPTURE_IMAGE_BUFFER,
       [](uint32_t h) {
         unsigned char b[1];
         return UFS_GetCaptureImageBuffer(h, b);
       }},
      {UFSIM_IS_FINGER_ON,
       [](uint32_t h) {
         int on = 1;
         return UFS_IsFingerOn(h, &on);
       }},
      {UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER,
       [](uint32_t h) { return UFS_ClearCaptureImageBuffer(h); }},
  };
}

TEST_F(Sim, InitCountsAndEveryOtherEntryNeedsIt) {
  ASSERT_EQ(UFS_Init(), UFSIM_OK);  // count 2
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  int n = 0;
  EXPECT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK)
      << "first Uninit of two ended init";
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  for (const EntryCall& e : allEntriesButInit()) {
    EXPECT_EQ(e.call(h), UFSIM_ERR_NOT_INITIALIZED)
        << ufsim_entry_name(e.entry);
  }
  ASSERT_EQ(UFS_Init(), UFSIM_OK);
  EXPECT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  EXPECT_EQ(n, 1) << "scanners stay attached across Uninit";
}

TEST_F(Sim, InjectedCodesAnswerTheNextCallsThenClear) {
  int ms = 20;  // the unfaulted captures below must not wait for long
  ASSERT_EQ(UFS_SetParameter(h, 201, &ms), UFSIM_OK);
  for (const EntryCall& e : allEntriesButInit()) {
    SCOPED_TRACE(ufsim_entry_name(e.entry));
    ASSERT_EQ(ufsim_fail(e.entry, -4242, 2), UFSIM_OK);
    EXPECT_EQ(e.call(h), -4242);
    EXPECT_EQ(e.call(h), -4242);
    EXPECT_NE(e.call(h), -4242) << "count not honoured";
    ASSERT_EQ(ufsim_fail(e.entry, 17, -1), UFSIM_OK);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(e.call(h), 17);
    ASSERT_EQ(ufsim_fail(e.entry, 17, 0), UFSIM_OK);
    EXPECT_NE(e.call(h), 17);
    // Some of the calls above were Uninit; get back to initialised.
    while (UFS_Uninit() == UFSIM_OK) {
    }
    ASSERT_EQ(UFS_Init(), UFSIM_OK);
  }
  // An injected answer does nothing else: no output written, Init not counted.
  ASSERT_EQ(ufsim_fail(UFSIM_GET_SCANNER_NUMBER, 0, 1), UFSIM_OK);
  int n = -7;
  EXPECT_EQ(UFS_GetScannerNumber(&n), 0);
  EXPECT_EQ(n, -7);
  ASSERT_EQ(ufsim_fail(UFSIM_INIT, -5, 1), UFSIM_OK);
  EXPECT_EQ(UFS_Init(), -5);
  EXPECT_EQ(UFS_Uninit(), UFSIM_OK);
  EXPECT_EQ(UFS_Uninit(), UFSIM_ERR_NOT_INITIALIZED);
}

TEST_F(Sim, BufferInfoReportsInjectedValuesAndBufferWritesThatSize) {
  ASSERT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  const std::vector<unsigned char> image = placePattern(h);
  ASSERT_EQ(UFS_CaptureSingleImage(h), UFSIM_OK);

  const int cases[][3] = {
      {0, 0, 0},       {-1, 480, 500},          {320, -480, -500},
      {INT_MAX, 2, 1}, {INT_MAX, INT_MAX, 500}, {100, 50, 1000}};
  for (auto& c : cases) {
    ASSERT_EQ(ufsim_set_buffer_info(c[0], c[1], c[2], 1), UFSIM_OK);
    int w = 1, ht = 1, dpi = 1;
    EXPECT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &ht, &dpi), UFSIM_OK);
    EXPECT_EQ(w, c[0]);
    EXPECT_EQ(ht, c[1]);
    EXPECT_EQ(dpi, c[2]);
    // Exactly w*h bytes when that is a sane size; nothing otherwise.
    std::vector<unsigned char> buf(8000, 0xAB);
    EXPECT_EQ(UFS_GetCaptureImageBuffer(h, buf.data()), UFSIM_OK);
    const long n = (c[0] > 0 && c[1] > 0 && long(c[0]) * c[1] <= INT_MAX)
                       ? long(c[0]) * c[1]
                       : 0;
    ASSERT_LE(n, 5000);
    for (long k = n; k < long(buf.size()); ++k)
      ASSERT_EQ(buf[k], 0xAB) << "wrote past " << n;
    if (n == 5000) {  // 100x50 from the held 320x480 image, row by row
      for (int y = 0; y < 50; ++y) {
        ASSERT_EQ(0,
                  memcmp(&buf[y * 100], &image[y * UFSIM_DEFAULT_WIDTH], 100))
            << y;
      }
    }
  }
  int w = 0, ht = 0, dpi = 0;  // count used up: the held image again
  EXPECT_EQ(UFS_GetCaptureImageBufferInfo(h, &w, &ht, &dpi), UFSIM_OK);
  EXPECT_EQ(w, UFSIM_DEFAULT_WIDTH);
  EXPECT_EQ(ht, UFSIM_DEFAULT_HEIGHT);
}

TEST_F(Sim, ScannersFollowAttachOrderAndHandlesAreNeverReused) {
  uint32_t b = 0, c = 0;
  ASSERT_EQ(ufsim_attach("SIM-B", &b), UFSIM_OK);
  const std::string longest(39, 'C');
  ASSERT_EQ(ufsim_attach(longest.c_str(), &c), UFSIM_OK);
  EXPECT_EQ(ufsim_attach((longest + "C").c_str(), nullptr),
            UFSIM_ERR_BAD_ARGUMENT);
  EXPECT_NE(std::string(ufsim_last_error()), "");
  EXPECT_EQ(ufsim_attach("", nullptr), UFSIM_ERR_BAD_ARGUMENT);
  std::set<uint32_t> seen{h, b, c};
  EXPECT_EQ(seen.size(), 3u);

  ASSERT_EQ(ufsim_detach(b), UFSIM_OK);
  int n = 0;
  uint32_t x = 0;
  ASSERT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(UFS_GetScannerHandle(1, &x), UFSIM_OK);
  EXPECT_EQ(x, c) << "later index did not shift down";
  EXPECT_EQ(UFS_GetScannerHandle(2, &x), UFSIM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(UFS_GetScannerHandle(-1, &x), UFSIM_ERR_BAD_ARGUMENT);
  char id[40];
  ASSERT_EQ(UFS_GetScannerID(c, id), UFSIM_OK);
  EXPECT_STREQ(id, longest.c_str());
  EXPECT_EQ(UFS_GetScannerID(b, id), UFSIM_ERR_INVALID_HANDLE);
  int on = 1;
  EXPECT_EQ(UFS_IsFingerOn(b, &on), UFSIM_ERR_SCANNER_GONE);
  EXPECT_EQ(UFS_IsFingerOn(0xDEAD, &on), UFSIM_ERR_INVALID_HANDLE);
  EXPECT_EQ(UFS_CaptureSingleImage(b), UFSIM_ERR_INVALID_HANDLE);

  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(ufsim_attach("SIM-B", &x), UFSIM_OK);
    EXPECT_TRUE(seen.insert(x).second) << "handle reused";
  }
}

TEST_F(Sim, DetachCutsShortAFingerOnCall) {
  ASSERT_EQ(ufsim_set_timing(h, 0, 20000), UFSIM_OK);
  auto poll = std::async(std::launch::async, [this] {
    int on = 1;
    return UFS_IsFingerOn(h, &on);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ufsim_detach(h), UFSIM_OK);
  ASSERT_EQ(poll.wait_for(kLong), std::future_status::ready)
      << "finger-on call not released";
  EXPECT_EQ(poll.get(), UFSIM_ERR_SCANNER_GONE);
}

TEST_F(Sim, TappingServesFreshImpressionsAndReportsOnForSetPolls) {
  ASSERT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  ASSERT_EQ(ufsim_set_tapping(h, 3, 2), UFSIM_OK);
  std::vector<unsigned char> first;
  for (int cycle = 0; cycle < 3; ++cycle) {
    Captured c = captureNow(h);
    ASSERT_EQ(c.rc, UFSIM_OK);
    if (cycle == 0) first = c.pixels;
    if (cycle == 1) {
      EXPECT_NE(c.pixels, first) << "same impression twice";
    }
    int on = 0;
    for (int expect : {1, 1, 0, 0}) {
      ASSERT_EQ(UFS_IsFingerOn(h, &on), UFSIM_OK);
      EXPECT_EQ(on, expect) << "cycle " << cycle;
    }
  }
  ASSERT_EQ(ufsim_set_tapping(h, -1, 0), UFSIM_OK);
  int ms = 50;
  ASSERT_EQ(UFS_SetParameter(h, 201, &ms), UFSIM_OK);
  EXPECT_EQ(UFS_CaptureSingleImage(h), UFSIM_ERR_CAPTURE_TIMEOUT);
}

// Ridge period in pixels over the middle of the image, from how often
// neighbouring pixels cross the grey midline across and along the rows.
// Orientation-independent within about 15% for any ridge pattern.
double ridgePeriod(const Captured& c) {
  long across = 0, along = 0, pairs = 0;
  for (int y = c.height * 3 / 8; y < c.height * 5 / 8; ++y) {
    for (int x = c.width * 3 / 8; x < c.width * 5 / 8; ++x) {
      const unsigned char* p = &c.pixels[size_t(y) * c.width + x];
      across += (p[0] < 160) != (p[1] < 160);
      along += (p[0] < 160) != (p[c.width] < 160);
      ++pairs;
    }
  }
  const double h = double(across) / pairs, v = double(along) / pairs;
  return h + v > 0 ? 2 / std::sqrt(h * h + v * v) : 0;
}

TEST_F(Sim, GeneratedImagesAreDeterministicPerFingerAndImpression) {
  ASSERT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  auto impression = [&](int finger) {
    EXPECT_EQ(ufsim_place_finger(h, finger), UFSIM_OK);
    return captureNow(h);
  };
  Captured a0 = impression(1), a1 = impression(1), b0 = impression(2);
  ASSERT_EQ(a0.rc, UFSIM_OK);
  EXPECT_NE(a0.pixels, a1.pixels);
  EXPECT_NE(a0.pixels, b0.pixels);
  EXPECT_NEAR(ridgePeriod(a0), 9, 3.5);
  EXPECT_NEAR(ridgePeriod(b0), 9, 3.5);
  // Light background at the top corners, beside the rounded fingertip (the
  // pad runs off the window's bottom).
  EXPECT_GT(a0.pixels[0], 200);
  EXPECT_GT(a0.pixels[a0.width - 1], 200);

  uint32_t again = 0;  // same ID, same finger: the same first impression
  ASSERT_EQ(ufsim_attach("SIM-00012345", &again), UFSIM_OK);
  ASSERT_EQ(ufsim_set_timing(again, 0, 0), UFSIM_OK);
  ASSERT_EQ(ufsim_place_finger(again, 1), UFSIM_OK);
  EXPECT_EQ(captureNow(again).pixels, a0.pixels);
  ASSERT_EQ(ufsim_place_finger_seed(again, 12345), UFSIM_OK);
  Captured s0 = captureNow(again);
  ASSERT_EQ(ufsim_place_finger_seed(h, 12345), UFSIM_OK);
  EXPECT_EQ(captureNow(h).pixels, s0.pixels)
      << "a seed names a finger on any scanner";

  ASSERT_EQ(ufsim_set_image_size(h, 400, 500), UFSIM_OK);
  ASSERT_EQ(ufsim_set_resolution(h, 1000), UFSIM_OK);
  Captured hi = impression(2);
  EXPECT_EQ(hi.width, 400);
  EXPECT_EQ(hi.height, 500);
  EXPECT_EQ(hi.dpi, 1000);
  EXPECT_NEAR(ridgePeriod(hi), 18, 7) << "ridge period does not scale with dpi";
}

TEST_F(Sim, NamedClassIsAFingerOfItsOwnWithItsOwnImpressions) {
  KV_SKIP_UNDER_EMULATOR(
      "it draws a master print of every class and several impressions each, "
      "past its time limit at the emulated speed");
  ASSERT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  constexpr uint64_t kSeed = 0x5eed0002;
  auto place = [&](const char* cls) {
    EXPECT_EQ(ufsim_place_finger_class(h, kSeed, cls), UFSIM_OK)
        << ufsim_last_error();
    return captureNow(h).pixels;
  };
  ASSERT_EQ(ufsim_place_finger_seed(h, kSeed), UFSIM_OK);
  const std::vector<unsigned char> plain = captureNow(h).pixels;
  // Naming the class the seed picks gives that very finger; the four others
  // are other patterns, so exactly one matches and all five differ.
  std::set<std::vector<unsigned char>> firsts;
  int likePlain = 0;
  for (const char* cls :
       {"arch", "tented-arch", "left-loop", "right-loop", "whorl"}) {
    std::vector<unsigned char> px = place(cls);
    likePlain += px == plain;
    firsts.insert(std::move(px));
  }
  EXPECT_EQ(likePlain, 1) << "the class does not reach the generator";
  EXPECT_EQ(firsts.size(), 5u);
  // Each finger counts its own impressions: the second whorl is a new
  // impression, and a null class continues the seed's own count.
  const std::vector<unsigned char> whorl1 = place("Whorl");
  EXPECT_FALSE(whorl1.empty());
  EXPECT_EQ(firsts.count(whorl1), 0u)
      << "second impression of a named class repeated one";
  uint32_t other = 0;
  ASSERT_EQ(ufsim_attach("SIM-00000002", &other), UFSIM_OK);
  ASSERT_EQ(ufsim_set_timing(other, 0, 0), UFSIM_OK);
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(ufsim_place_finger_seed(other, kSeed), UFSIM_OK);
  const std::vector<unsigned char> plain1 = captureNow(other).pixels;
  EXPECT_EQ(place(nullptr), plain1);
  EXPECT_NE(place(""), plain1) << "\"\" is not the seed's own class";

  ASSERT_EQ(ufsim_lift_finger(h), UFSIM_OK);
  for (const char* bad : {"loop", "spiral", "whorl2"}) {
    EXPECT_EQ(ufsim_place_finger_class(h, kSeed, bad), UFSIM_ERR_BAD_ARGUMENT)
        << bad;
    EXPECT_NE(std::string(ufsim_last_error()).find(bad), std::string::npos)
        << ufsim_last_error();
  }
  int on = 1;  // the refused placements put nothing on the scanner
  ASSERT_EQ(UFS_IsFingerOn(h, &on), UFSIM_OK);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(ufsim_place_finger_class(0xdead, kSeed, "arch"),
            UFSIM_ERR_INVALID_HANDLE);
}

TEST_F(Sim, HardPlacementsPutTheSameFingerDownCarelessly) {
  constexpr uint64_t kSeed = 0x5eed0003;
  uint32_t other = 0;
  ASSERT_EQ(ufsim_attach("SIM-00000002", &other), UFSIM_OK);
  for (uint32_t s : {h, other}) ASSERT_EQ(ufsim_set_timing(s, 0, 0), UFSIM_OK);
  auto next = [&](uint32_t s) {
    EXPECT_EQ(ufsim_place_finger_seed(s, kSeed), UFSIM_OK);
    return captureNow(s).pixels;
  };
  // Impression 0 normal on both; impression 1 hard on one only; impression
  // 2 normal again: the mode changes the placement, not the finger or its
  // impression count.
  EXPECT_EQ(next(h), next(other));
  ASSERT_EQ(ufsim_set_placement(h, "hard"), UFSIM_OK);
  EXPECT_NE(next(h), next(other));
  ASSERT_EQ(ufsim_set_placement(h, "normal"), UFSIM_OK);
  EXPECT_EQ(next(h), next(other));

  for (const char* bad : {"careless", "", "HARD"})
    EXPECT_EQ(ufsim_set_placement(h, bad), UFSIM_ERR_BAD_ARGUMENT) << bad;
  EXPECT_EQ(ufsim_set_placement(h, nullptr), UFSIM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ufsim_set_placement(0xdead, "hard"), UFSIM_ERR_INVALID_HANDLE);
}

// ---- image files ----

void writePng(const std::string& path, int format, int w, int h,
              const void* px) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = unsigned(w);
  img.height = unsigned(h);
  img.format = unsigned(format);
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px, 0, nullptr))
      << img.message;
}

TEST_F(Sim, ImageFilesServeTheirPixelsOrFailNamingTheFile) {
  ASSERT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  std::vector<unsigned char> grey(7 * 5);
  for (size_t k = 0; k < grey.size(); ++k) grey[k] = (unsigned char)(k * 7);
  const std::string raw(grey.begin(), grey.end());

  const std::string png = tempPath("grey.png");
  writePng(png, PNG_FORMAT_GRAY, 7, 5, grey.data());
  const std::string pgm = tempPath("grey.pgm");
  writeFile(pgm, "P5\n# made by a test\n7 5\n255\n" + raw);
  for (const std::string& good : {png, pgm}) {
    ASSERT_EQ(ufsim_place_image_file(h, good.c_str()), UFSIM_OK)
        << ufsim_last_error();
    Captured c = captureNow(h);
    ASSERT_EQ(c.rc, UFSIM_OK);
    EXPECT_EQ(c.width, 7);
    EXPECT_EQ(c.height, 5);
    EXPECT_EQ(c.dpi, UFSIM_DEFAULT_DPI);
    EXPECT_EQ(c.pixels, grey) << good;
  }

  std::vector<std::string> bad;
  std::vector<unsigned char> rgb(7 * 5 * 3, 100);
  bad.push_back(tempPath("rgb.png"));
  writePng(bad.back(), PNG_FORMAT_RGB, 7, 5, rgb.data());
  std::vector<uint16_t> deep(7 * 5, 1000);
  bad.push_back(tempPath("deep.png"));
  writePng(bad.back(), PNG_FORMAT_LINEAR_Y, 7, 5, deep.data());
  const std::pair<const char*, std::string> files[] = {
      {"ascii.pgm", "P2\n2 1\n255\n0 0\n"},
      {"deep.pgm", "P5\n2 1\n65535\n" + std::string(4, 'x')},
      {"short.pgm", "P5\n7 5\n255\n" + raw.substr(0, 20)},
      {"nosize.pgm", "P5\n7\n"},
      {"zero.pgm", "P5\n0 5\n255\n"},
      {"huge.pgm", "P5\n99999 99999\n255\n"},
      {"text.png", "hello, world"},
      {"cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
      {"empty.pgm", ""},
  };
  for (auto& [name, bytes] : files) {
    bad.push_back(tempPath(name));
    writeFile(bad.back(), bytes);
  }
  bad.push_back(tempPath("missing.png"));
  for (const std::string& path : bad) {
    EXPECT_EQ(ufsim_place_image_file(h, path.c_str()), UFSIM_ERR_FILE) << path;
    EXPECT_NE(std::string(ufsim_last_error()).find(path), std::string::npos)
        << "error does not name the file: " << ufsim_last_error();
  }
  int on = 1;  // a failed placement changes nothing
  ASSERT_EQ(UFS_IsFingerOn(h, &on), UFSIM_OK);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(ufsim_lift_finger(h), UFSIM_OK);
  for (const std::string& p : bad) std::remove(p.c_str());
  std::remove(png.c_str());
  std::remove(pgm.c_str());
}

// ---- scenarios ----

// Scanners used at once from threads of their own, while another thread
// plugs a scanner in and out and reads the log: every thread gets its own
// scanner's images, and the counts and the log hold every call whole.
TEST_F(Sim, ScannersUsedAtOnceKeepTheirImagesAndTheLogKeepsEveryCall) {
  constexpr int kScanners = 8, kCycles = 300;
  ASSERT_EQ(ufsim_detach(h), UFSIM_OK);
  std::vector<uint32_t> handles(static_cast<size_t>(kScanners));
  for (int k = 0; k < kScanners; ++k) {
    const std::string id = "SIM-" + std::to_string(20000000 + k);
    ASSERT_EQ(ufsim_attach(id.c_str(), &handles[size_t(k)]), UFSIM_OK);
    ASSERT_EQ(ufsim_set_timing(handles[size_t(k)], 0, 0), UFSIM_OK);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread churn([&] {
    std::vector<ufsim_call> log(256);
    while (!stop) {
      uint32_t spare = 0;
      if (ufsim_attach("SIM-SPARE", &spare) == UFSIM_OK) ufsim_detach(spare);
      const int n = ufsim_call_log(log.data(), int(log.size()));
      for (int k = 0; k < n; ++k) {
        if (unsigned(log[size_t(k)].entry) >= UFSIM_ENTRY_COUNT) ++wrong;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int k = 0; k < kScanners; ++k) {
    threads.emplace_back([&, k] {
      const uint32_t mine = handles[size_t(k)];
      const std::vector<unsigned char> px(64 * 48, (unsigned char)(k + 1));
      for (int c = 0; c < kCycles; ++c) {
        if (ufsim_place_image(mine, 64, 48, px.data()) != UFSIM_OK) ++wrong;
        const Captured got = captureNow(mine);
        if (got.rc != UFSIM_OK || got.pixels != px) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE), kScanners * kCycles);
  EXPECT_EQ(ufsim_call_count(UFSIM_GET_CAPTURE_IMAGE_BUFFER),
            kScanners * kCycles);
  // Every call ended: none of the records after UFS_Init is still pending,
  // and each names one of our scanners.
  const int held = ufsim_call_log(nullptr, 0);
  ASSERT_EQ(held, 1 + 4 * kScanners * kCycles);  // capture, info, fetch, clear
  std::vector<ufsim_call> log(static_cast<size_t>(held));
  const int n = ufsim_call_log(log.data(), held);
  ASSERT_EQ(n, held);
  EXPECT_EQ(log[0].entry, UFSIM_INIT);
  std::set<uint32_t> ours(handles.begin(), handles.end());
  int pending = 0, strangers = 0;
  for (int k = 1; k < n; ++k) {
    pending += log[size_t(k)].result == UFSIM_CALL_PENDING;
    strangers += !ours.count(log[size_t(k)].handle);
  }
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(strangers, 0);
}

// Threads logging at once: the log is in the order the calls began, each
// thread's calls in its own order, none lost, and a read with room for half
// of them gets the older half; and a thread that slept while
// the ring came round (others making more calls than it holds) finds its
// next calls in it, last.
TEST_F(Sim, CallLogKeepsTheOrderCallsBeganInAcrossThreads) {
  constexpr int kThreads = 4, kCalls = 2000;
  const int ours = ufsim_call_log(nullptr, 0);  // UFS_Init of SetUp
  std::vector<std::thread> threads;
  std::vector<uint64_t> ids(kThreads);
  std::atomic<int> ready{0};  // all start together, so that their calls mix
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      ids[size_t(k)] = uint64_t(pthread_self());
      ready.fetch_add(1);
      const auto until = Clock::now() + 10s;
      while (ready.load() < kThreads && Clock::now() < until)
        std::this_thread::yield();
      for (int c = 0; c < kCalls; ++c) {
        int n = 0;
        char id[UFSIM_MAX_ID_LENGTH + 1];
        if (c % 2)
          UFS_GetScannerID(h, id);
        else
          UFS_GetScannerNumber(&n);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<ufsim_call> log(size_t(ours + kThreads * kCalls + 1));
  ASSERT_EQ(ufsim_call_log(log.data(), int(log.size())),
            ours + kThreads * kCalls);
  std::vector<int> made(kThreads);  // calls seen so far, per thread
  for (int i = ours; i < ours + kThreads * kCalls; ++i) {
    const ufsim_call& c = log[size_t(i)];
    EXPECT_LE(log[size_t(i - 1)].time_ns, c.time_ns) << "record " << i;
    const auto k = std::find(ids.begin(), ids.end(), c.thread) - ids.begin();
    ASSERT_LT(k, kThreads) << "record " << i;
    const int nth = made[size_t(k)]++;
    EXPECT_EQ(c.entry,
              nth % 2 ? UFSIM_GET_SCANNER_ID : UFSIM_GET_SCANNER_NUMBER)
        << "record " << i;
  }
  const int half = (ours + kThreads * kCalls) / 2;
  std::vector<ufsim_call> older(size_t(half + 1));
  ASSERT_EQ(ufsim_call_log(older.data(), half), half);
  int unlike = 0, firstUnlike = -1;
  for (int i = 0; i < half; ++i) {
    const ufsim_call &a = older[size_t(i)], &b = log[size_t(i)];
    if (a.time_ns != b.time_ns || a.thread != b.thread || a.entry != b.entry) {
      if (unlike++ == 0) firstUnlike = i;
    }
  }
  EXPECT_EQ(unlike, 0) << "first at record " << firstUnlike;
  EXPECT_EQ(older[size_t(half)].time_ns, 0u) << "written past max";

  // Round the ring three times from another thread, then call here again.
  int n = 0;
  ASSERT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  std::thread([] {
    int m = 0;
    for (int c = 0; c < 3 * UFSIM_CALL_LOG_CAPACITY; ++c)
      UFS_GetScannerNumber(&m);
  }).join();
  ASSERT_EQ(UFS_AbortCapturing(h), UFSIM_OK);
  const int held = ufsim_call_log(nullptr, 0);
  EXPECT_LE(held, UFSIM_CALL_LOG_CAPACITY);
  EXPECT_GE(held, UFSIM_CALL_LOG_CAPACITY - 1024);  // a few blocks unused
  log.resize(size_t(held));
  ASSERT_EQ(ufsim_call_log(log.data(), held), held);
  EXPECT_EQ(log.back().entry, UFSIM_ABORT_CAPTURING);
  EXPECT_EQ(log.back().thread, uint64_t(pthread_self()));
  EXPECT_EQ(ufsim_call_count(UFSIM_GET_SCANNER_NUMBER),
            kThreads * kCalls / 2 + 1 + 3 * UFSIM_CALL_LOG_CAPACITY);

  // Round it once more with threads that make one call each, so that most
  // of the ring holds no call of this round: the calls of the rounds before
  // are not read from it, and this thread's next call still is.
  constexpr int kShortLived = 1100;
  for (int k = 0; k < kShortLived; ++k) {
    std::thread([] {
      int m = 0;
      UFS_GetScannerNumber(&m);
    }).join();
  }
  ASSERT_EQ(UFS_ClearCaptureImageBuffer(h), UFSIM_OK);
  const int now = ufsim_call_log(nullptr, 0);
  EXPECT_LE(now, kShortLived + 1);
  log.resize(size_t(now));
  ASSERT_EQ(ufsim_call_log(log.data(), now), now);
  EXPECT_EQ(log.back().entry, UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER);
  EXPECT_EQ(log.back().thread, uint64_t(pthread_self()));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const ufsim_call& c) {
                            return c.entry != UFSIM_GET_SCANNER_NUMBER;
                          }),
            1);
}

class SimScenario : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ufsim_reset(), UFSIM_OK); }
  void TearDown() override {
    unsetenv("UFSIM_SCENARIO");
    ufsim_reset();
    for (auto& f : files) std::remove(f.c_str());
  }
  std::string scenario(const std::string& name, const std::string& text) {
    files.push_back(tempPath(name));
    writeFile(files.back(), text);
    setenv("UFSIM_SCENARIO", files.back().c_str(), 1);
    return files.back();
  }
  std::vector<std::string> files;
};

TEST_F(SimScenario, RunsItsTimelineFromInitAndEndsAtUninit) {
  files.push_back(tempPath("tiny.pgm"));
  writeFile(files.back(), "P5 2 2 255\n\x10\x20\x30\x40");
  const std::string tiny = files.back().substr(files.back().rfind('/') + 1);
  // The generator is slow to make a finger's first impression (seconds under
  // sanitizers) and the timeline would slip by that much; so have it make
  // these fingers once before the timeline starts. The gaps leave time for
  // the later impressions.
  {
    uint32_t warm = 0;
    ASSERT_EQ(ufsim_attach("SIM-00000001", &warm), UFSIM_OK);
    ASSERT_EQ(ufsim_set_image_size(warm, 200, 300), UFSIM_OK);
    ASSERT_EQ(ufsim_place_finger(warm, 2), UFSIM_OK);
    ASSERT_EQ(ufsim_place_finger_seed(warm, 0x2a), UFSIM_OK);
    ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  }
  scenario("timeline",
           "# a short timeline\n"
           "at 0 attach B SIM-0000000B\n"
           "at 0.05 attach A SIM-00000001 size 200x300 dpi 1000 capture 0\n"
           "at 0.4 place A finger 2\n"
           "wait 0.3\n"
           "lift A\n"
           "repeat 2 every 0.6   # two more taps\n"
           "  at 0.3 place A seed 0x2a\n"
           "  at 0.5 lift A\n"
           "end\n"
           "at 2.0 place A file " +
               tiny +
               "\n"
               "at 100 detach A\n");
  const auto t0 = Clock::now();
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  int n = -1;
  ASSERT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  // Time 0 is played before UFS_Init returns, later events in their time.
  EXPECT_EQ(n, 1) << "a scanner of time 0 is not listed when UFS_Init returns";
  uint32_t a = 0;
  ASSERT_TRUE(
      eventually([&] { return UFS_GetScannerNumber(&n) == 0 && n == 2; }));
  ASSERT_EQ(UFS_GetScannerHandle(1, &a), UFSIM_OK);
  char id[40];
  ASSERT_EQ(UFS_GetScannerID(a, id), UFSIM_OK);
  EXPECT_STREQ(id, "SIM-00000001");

  int ms = 30000;  // the generator may make the first images late
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  std::vector<Captured> got;
  for (int k = 0; k < 4; ++k) got.push_back(captureNow(a));
  for (auto& c : got) ASSERT_EQ(c.rc, UFSIM_OK);
  EXPECT_GE(Clock::now() - t0, 1950ms) << "events came early";
  EXPECT_EQ(got[0].width, 200);
  EXPECT_EQ(got[0].height, 300);
  EXPECT_EQ(got[0].dpi, 1000);
  EXPECT_EQ(got[1].pixels.size(), got[2].pixels.size());
  EXPECT_NE(got[1].pixels, got[0].pixels) << "seed did not name another finger";
  EXPECT_EQ(got[3].pixels,
            (std::vector<unsigned char>{0x10, 0x20, 0x30, 0x40}));

  ms = 300;  // the timeline holds nothing more until 100 s
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  EXPECT_EQ(UFS_CaptureSingleImage(a), UFSIM_ERR_CAPTURE_TIMEOUT);

  const auto u0 = Clock::now();
  ASSERT_EQ(UFS_Uninit(),
            UFSIM_OK);  // stops the timeline, unplugs its scanners
  EXPECT_LT(Clock::now() - u0, 5s) << "Uninit waited for the timeline";
  unsetenv("UFSIM_SCENARIO");
  ASSERT_EQ(UFS_Init(), UFSIM_OK);
  ASSERT_EQ(UFS_GetScannerNumber(&n), UFSIM_OK);
  EXPECT_EQ(n, 0);
}

TEST_F(SimScenario, PlacementsNameTheClassOfTheFinger) {
  KV_SKIP_UNDER_EMULATOR(
      "its timeline allows for prints drawn at native speed; emulated, "
      "placements are late by more than their length and are lost");
  // Make the seed's fingers before the timeline (see above), and pick a
  // class other than the one the seed picks itself.
  ASSERT_EQ(UFS_Init(), UFSIM_OK);  // no scenario yet: only to capture
  uint32_t warm = 0;
  ASSERT_EQ(ufsim_attach("SIM-00000001", &warm), UFSIM_OK);
  ASSERT_EQ(ufsim_set_image_size(warm, 200, 300), UFSIM_OK);
  ASSERT_EQ(ufsim_set_timing(warm, 0, 0), UFSIM_OK);
  ASSERT_EQ(ufsim_place_finger_seed(warm, 0x2a), UFSIM_OK);
  const std::vector<unsigned char> plain = captureNow(warm).pixels;
  ASSERT_FALSE(plain.empty());
  std::string cls;
  std::vector<unsigned char> named;
  for (const char* c : {"whorl", "arch"}) {
    ASSERT_EQ(ufsim_place_finger_class(warm, 0x2a, c), UFSIM_OK);
    named = captureNow(warm).pixels;
    if (named != plain) {
      cls = c;
      break;
    }
  }
  ASSERT_FALSE(cls.empty()) << "two classes gave the seed's own finger";
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);

  scenario("classes",
           "at 0 attach A SIM-00000001 size 200x300 capture 0\n"
           "at 0.1 place A seed 0x2a class " +
               cls +
               "\n"
               "at 0.3 lift A\n"
               "at 0.4 place A seed 0x2a class " +
               cls +
               "\n"
               "at 0.6 lift A\n"
               "at 0.7 place A finger 2 class arch\n"
               "at 0.9 lift A\n"
               "at 1.0 place A finger 2 class whorl\n");
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 30000;  // the generator may make the finger-number images late
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  std::vector<Captured> got;
  for (int k = 0; k < 4; ++k) got.push_back(captureNow(a));
  for (auto& c : got) ASSERT_EQ(c.rc, UFSIM_OK);
  EXPECT_EQ(got[0].pixels, named)
      << "the scenario's class is not the control API's";
  EXPECT_NE(got[1].pixels, got[0].pixels)
      << "second impression repeated the first";
  EXPECT_EQ(got[1].pixels.size(), got[0].pixels.size());
  EXPECT_NE(got[2].pixels, got[3].pixels) << "finger number ignored its class";
}

TEST_F(SimScenario, HardPlacementsAreTheControlApisHardOnes) {
  ASSERT_EQ(UFS_Init(), UFSIM_OK);  // no scenario yet: only to capture
  uint32_t warm = 0;
  ASSERT_EQ(ufsim_attach("SIM-00000001", &warm), UFSIM_OK);
  ASSERT_EQ(ufsim_set_image_size(warm, 200, 300), UFSIM_OK);
  ASSERT_EQ(ufsim_set_timing(warm, 0, 0), UFSIM_OK);
  ASSERT_EQ(ufsim_place_finger_seed(warm, 0x2b), UFSIM_OK);
  const std::vector<unsigned char> normal0 = captureNow(warm).pixels;
  ASSERT_EQ(ufsim_set_placement(warm, "hard"), UFSIM_OK);
  ASSERT_EQ(ufsim_place_finger_class(warm, 0x2b, nullptr), UFSIM_OK);
  const std::vector<unsigned char> hard1 = captureNow(warm).pixels;
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);

  scenario("hard",
           "at 0 attach A SIM-00000001 size 200x300 capture 0\n"
           "at 0.1 place A seed 0x2b\n"
           "at 0.3 lift A\n"
           "at 0.4 place A seed 0x2b hard\n");
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 30000;  // the generator may make the first image late
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  const Captured first = captureNow(a), second = captureNow(a);
  ASSERT_EQ(first.rc, UFSIM_OK);
  ASSERT_EQ(second.rc, UFSIM_OK);
  EXPECT_EQ(first.pixels, normal0);
  EXPECT_EQ(second.pixels, hard1) << "the scenario's hard is not the API's";
}

TEST_F(SimScenario, MalformedScenarioFailsInitNamingFileAndLine) {
  const std::pair<const char*, int> cases[] = {
      {"at 0.1 attach A SIM-1\nat soon place A finger 1\n", 2},
      {"at 0.1 attach A SIM-1\n\n# fine so far\nat 1 wiggle A\n", 4},
      {"at 0.1 attach A SIM-1 size 320by480\n", 1},
      {"at 0.1 attach A SIM-1\nrepeat 3 every 1\nat 0 lift A\n", 2},
      {"at 0.1 attach A SIM-1\nend\n", 2},
      {"at 0.1 attach A SIM-1\nat 1 place B finger 1\n", 2},
      {"at 0.1 attach A SIM-1\nat 1 place A file /nonexistent/finger.png\n", 2},
      {"at 0.1 attach A SIM-1\nat 1 place A seed 7 class spiral\n", 2},
      {"at 0.1 attach A SIM-1\n# finger, no class\nat 1 place A finger 1 "
       "class\n",
       3},
      {"at 0.1 attach A SIM-1\nat 1 place A seed 7 kind whorl\n", 2},
      {"at 0.1 attach A SIM-1\nat 1 place A seed 7 hard hard\n", 2},
      {"at 0.1 attach A SIM-1\nat 1 place A seed hard\n", 2},
      {"at 0.1 attach A SIM-1\nrepeat 100000 every 1\nrepeat 100000 every "
       "1\nlift A\nend\nend\n",
       2},
  };
  int k = 0;
  for (auto& [text, line] : cases) {
    const std::string path = scenario("bad" + std::to_string(k++), text);
    testing::internal::CaptureStderr();
    const int rc = UFS_Init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, UFSIM_ERR_SCENARIO) << text;
    EXPECT_NE(err.find(path + ":" + std::to_string(line) + ":"),
              std::string::npos)
        << "stderr: " << err;
    int n = 0;
    EXPECT_EQ(UFS_GetScannerNumber(&n), UFSIM_ERR_NOT_INITIALIZED);
  }
  setenv("UFSIM_SCENARIO", "/nonexistent/scenario", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(UFS_Init(), UFSIM_ERR_SCENARIO);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("/nonexistent/scenario"),
      std::string::npos);
}

// The scenario of a burst of new fingers: finger k (seed base + k) placed at
// first + k * every seconds for `on` seconds, on scanner A (200 x 300, the
// default 40 ms capture time). Finger k's place is on line 2 + 3k.
std::string newFingers(uint64_t base, int count, double first, double every,
                       double on) {
  std::string text = "at 0 attach A SIM-0000000A size 200x300\n";
  for (int k = 0; k < count; ++k) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "at %.3f place A seed %#llx\nwait %.3f\nlift A\n",
                  first + k * every, (unsigned long long)(base + k), on);
    text += line;
  }
  return text;
}

// The images of those fingers as the control API makes them, on a fresh
// scanner: what the scenario must have served, in order.
std::vector<std::vector<unsigned char>> expectedImages(uint64_t base,
                                                       int count) {
  std::vector<std::vector<unsigned char>> images;
  EXPECT_EQ(ufsim_reset(), UFSIM_OK);
  EXPECT_EQ(UFS_Init(), UFSIM_OK);
  uint32_t h = 0;
  EXPECT_EQ(ufsim_attach("SIM-0000000A", &h), UFSIM_OK);
  EXPECT_EQ(ufsim_set_image_size(h, 200, 300), UFSIM_OK);
  EXPECT_EQ(ufsim_set_timing(h, 0, 0), UFSIM_OK);
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(ufsim_place_finger_seed(h, base + k), UFSIM_OK);
    images.push_back(captureNow(h).pixels);
  }
  return images;
}

TEST_F(SimScenario, LateImageIsPlacedWhenMadeAndStillCaptured) {
  KV_SKIP_UNDER_EMULATOR(
      "its timeline allows for a print drawn at native speed; emulated, the "
      "print is late by more than the whole placement");
  // From 10 ms after UFS_Init, new fingers (seeds no other test draws) on
  // for 0.1 s and off for 20 ms: a finger's first image takes longer than
  // that to make, so at least the first is late. Late or not, each is
  // captured, in order, and a late one is reported with its line.
  constexpr uint64_t kBase = 0x1a7e0000;
  constexpr int kFingers = 5;
  const std::string path =
      scenario("late", newFingers(kBase, kFingers, 0.01, 0.12, 0.1));
  testing::internal::CaptureStderr();
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 10000;  // a lost placement fails the test here, not by hanging
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  std::vector<Captured> got;
  for (int k = 0; k < kFingers; ++k) got.push_back(captureNow(a));
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path + ":2: image for scanner 'A' made "),
            std::string::npos)
      << "the late first image was not reported; stderr: " << err;

  unsetenv("UFSIM_SCENARIO");
  const auto expected = expectedImages(kBase, kFingers);
  for (int k = 0; k < kFingers; ++k) {
    ASSERT_EQ(got[k].rc, UFSIM_OK) << "placement " << k << " was lost";
    EXPECT_EQ(got[k].pixels, expected[k])
        << "capture " << k << " is not finger " << k << "'s impression";
  }
}

TEST_F(SimScenario, AfterALateLiftTheFingerStaysOffAsLongAsPlanned) {
  KV_SKIP_UNDER_EMULATOR(
      "its timeline allows for a print drawn at native speed; emulated, the "
      "print is late by more than the whole placement");
  // A new finger (late: its master takes longer than 10 ms), then a file
  // placed 20 ms after its lift. The lift comes late, after the capture; a
  // host that waits for the finger to go off between images must still see
  // it off before the next placement, or it never takes that one.
  files.push_back(tempPath("after-late.pgm"));
  writeFile(files.back(), "P5 2 2 255\n\x10\x20\x30\x40");
  const std::string tiny = files.back().substr(files.back().rfind('/') + 1);
  scenario("after-late",
           "at 0 attach A SIM-0000000A size 200x300\n"
           "at 0.01 place A seed 0x1a7e2000\n"
           "at 0.06 lift A\n"
           "at 0.08 place A file " +
               tiny + "\nat 0.5 lift A\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 10000;
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  const Captured first = captureNow(a);
  ASSERT_EQ(first.rc, UFSIM_OK) << "the late placement was lost";
  EXPECT_EQ(first.width, 200);
  EXPECT_TRUE(eventually([&] {
    int on = 1;
    return UFS_IsFingerOn(a, &on) == UFSIM_OK && on == 0;
  })) << "the finger never went off between the two placements";
  const Captured second = captureNow(a);
  ASSERT_EQ(second.rc, UFSIM_OK);
  EXPECT_EQ(second.pixels,
            (std::vector<unsigned char>{0x10, 0x20, 0x30, 0x40}));
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  testing::internal::GetCapturedStderr();
}

// The same timeline on the absolute timeline: the new finger's image cannot
// be made before its lift is due (a master takes far longer than 50 ms), so
// that placement is dropped and said so, and the file placed after it keeps
// its own time: the first image captured is the file's.
TEST_F(SimScenario, TheAbsoluteTimelineDropsALatePlacementAndSaysSo) {
  files.push_back(tempPath("absolute.pgm"));
  writeFile(files.back(), "P5 2 2 255\n\x10\x20\x30\x40");
  const std::string tiny = files.back().substr(files.back().rfind('/') + 1);
  const std::string path = scenario("absolute",
                                    "at 0 attach A SIM-0000000A size 200x300\n"
                                    "at 0.01 place A seed 0x1a7e2001\n"
                                    "at 0.06 lift A\n"
                                    "at 0.08 place A file " +
                                        tiny + "\nat 0.5 lift A\n");
  setenv("UFSIM_TIMELINE", "absolute", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  unsetenv("UFSIM_TIMELINE");
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 10000;
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  const Captured first = captureNow(a);
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.rc, UFSIM_OK);
  EXPECT_EQ(first.pixels, (std::vector<unsigned char>{0x10, 0x20, 0x30, 0x40}))
      << "the late placement was not dropped";
  EXPECT_NE(err.find(path + ":2: "), std::string::npos) << err;
  EXPECT_NE(err.find("dropped (absolute timeline)"), std::string::npos) << err;
}

// The absolute timeline when the runner itself is late with the image made
// (ufsim_hold_scenario): scanner A's first placement (due at 2 s, so that
// its image is made by then even on a slow machine) is held for `late`
// seconds, then the runner is held again at scanner C's placement, due at
// 5.3 s. There it stands still, and A's state shows which of A's events it
// has played. Returns A's finger (-1 when a step fails) and what the
// simulator wrote to standard error.
std::pair<int, std::string> heldAbsoluteTimeline(
    std::chrono::milliseconds late) {
  setenv("UFSIM_TIMELINE", "absolute", 1);
  ufsim_hold_scenario(1);
  testing::internal::CaptureStderr();
  int on = -1;
  if (UFS_Init() == UFSIM_OK) {
    unsetenv("UFSIM_TIMELINE");
    uint32_t a = 0;
    auto held = [] { return ufsim_hold_scenario(-1) == 1; };
    auto going = [] { return ufsim_hold_scenario(-1) == 0; };
    // Bounds far beyond the 5.3 s timeline: the images may be slow to make.
    if (UFS_GetScannerHandle(0, &a) == UFSIM_OK && eventually(held, 20s)) {
      std::this_thread::sleep_for(late);
      ufsim_hold_scenario(0);
      if (eventually(going) && ufsim_hold_scenario(1) == 0 &&
          eventually(held, 20s) && UFS_IsFingerOn(a, &on) != UFSIM_OK)
        on = -1;
    }
    ufsim_hold_scenario(0);
    UFS_Uninit();
  }
  unsetenv("UFSIM_TIMELINE");
  return {on, testing::internal::GetCapturedStderr()};
}

// A placement 1.5 s late still comes before its lift (due at 5 s): placed
// now, and the lift keeps its planned time, so by 5.3 s A's finger is off.
// Shifted by the lateness, the lift would come only at 6.5 s or later.
TEST_F(SimScenario, OnTheAbsoluteTimelineALatePlacementKeepsItsLiftsTime) {
  scenario("absolute-late",
           "at 0 attach A SIM-0000000A size 64x64\n"
           "at 0 attach C SIM-0000000C size 64x64\n"
           "at 2 place A seed 0x1a7e2002\n"
           "at 5 lift A\n"
           "at 5.3 place C seed 0x1a7e2003\n");
  const auto [on, err] = heldAbsoluteTimeline(1500ms);
  EXPECT_EQ(on, 0) << "the lift did not keep its time\n" << err;
  EXPECT_NE(err.find("placed now, shortened"), std::string::npos) << err;
}

// A placement held until after its scanner's next event (a failure planted
// at 3 s) was due is dropped, not placed: A's finger stays off until its
// lift at 7 s, which has not come when the runner stands at 5.3 s.
TEST_F(SimScenario, OnTheAbsoluteTimelineAPlacementPastItsNextEventIsDropped) {
  const std::string path = scenario("absolute-past",
                                    "at 0 attach A SIM-0000000A size 64x64\n"
                                    "at 0 attach C SIM-0000000C size 64x64\n"
                                    "at 2 place A seed 0x1a7e2004\n"
                                    "at 3 fail A capture 7\n"
                                    "at 5.3 place C seed 0x1a7e2005\n"
                                    "at 7 lift A\n");
  const auto [on, err] = heldAbsoluteTimeline(1500ms);
  EXPECT_EQ(on, 0) << "the placement was kept\n" << err;
  EXPECT_NE(err.find(path + ":3: "), std::string::npos) << err;
  EXPECT_NE(err.find("past its scanner's next event; dropped"),
            std::string::npos)
      << err;
}

// The process's processor time so far, seconds.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST_F(SimScenario, ImagesAreMadeAheadOfTheirTime) {
  KV_SKIP_UNDER_EMULATOR(
      "it checks that prints are drawn ahead of their placements, which needs "
      "native speed (emulated, each takes tens of seconds)");
#if defined(__SANITIZE_ADDRESS__)
  // Instrumented, the generator takes seconds a finger: a timeline this
  // tight cannot hold. The default and ThreadSanitizer builds run it.
  GTEST_SKIP() << "the instrumented generator is too slow for this timeline";
#endif
  // New fingers from 4 s on, each placed 50 ms after the lift before. Their
  // images are made ahead: in the 3 s before the first is due, the process
  // spends processor time on the masters (hundreds of ms each, several
  // side by side), where images made only when placed leave it idle until
  // then. Told by the work done, not by when the fingers arrive: how soon
  // the masters are ready depends on the machine's load. Every placement
  // still reaches the capture.
  constexpr uint64_t kBase = 0x1a7e1000;
  constexpr int kFingers = 4;
  constexpr double kFirst = 4.0, kEvery = 0.3, kOn = 0.25;
  scenario("ahead", newFingers(kBase, kFingers, kFirst, kEvery, kOn));
  testing::internal::CaptureStderr();
  const double cpu0 = processCpuSeconds();
  ASSERT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  std::this_thread::sleep_for(3s);
  const double ahead = processCpuSeconds() - cpu0;
  uint32_t a = 0;
  ASSERT_EQ(UFS_GetScannerHandle(0, &a), UFSIM_OK);
  int ms = 20000;
  ASSERT_EQ(UFS_SetParameter(a, 201, &ms), UFSIM_OK);
  std::vector<Captured> got;
  for (int k = 0; k < kFingers; ++k) got.push_back(captureNow(a));
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  testing::internal::GetCapturedStderr();
  // A third of what one master costs an idle core, three times what an
  // idle process spends.
  EXPECT_GT(ahead, 0.1) << "no image was made before its time";
  for (int k = 0; k < kFingers; ++k)
    EXPECT_EQ(got[k].rc, UFSIM_OK) << "placement " << k << " was lost";
}

TEST(SimDemo, ShippedDemoScenarioParses) {
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  setenv("UFSIM_SCENARIO", KV_SIM_SCENARIO_DIR "/demo", 1);
  EXPECT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error();
  unsetenv("UFSIM_SCENARIO");
  ASSERT_TRUE(eventually([] {
    int n = 0;
    return UFS_GetScannerNumber(&n) == 0 && n == 2;
  }));
  EXPECT_EQ(UFS_Uninit(), UFSIM_OK);
  ufsim_reset();
}

// The worked example of kvcapture-scenario(5), as the page shows it: it
// parses, and its time-0 lines attach both scanners inside UFS_Init.
TEST(SimDemo, ManPageExampleParses) {
  std::ifstream page(KV_SCENARIO_MAN_PAGE);
  ASSERT_TRUE(page) << KV_SCENARIO_MAN_PAGE;
  std::string example;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line == ".EX") {
      inside = true;
    } else if (line == ".EE") {
      break;
    } else if (inside) {
      for (size_t at; (at = line.find("\\-")) != std::string::npos;)
        line.erase(at, 1);
      example += line + "\n";
    }
  }
  ASSERT_NE(example.find("repeat"), std::string::npos) << example;
  const std::string dir = tempPath("man-example");
  ASSERT_EQ(system(("mkdir -p '" + dir + "/prints'").c_str()), 0);
  writeFile(dir + "/prints/right-thumb.pgm", "P5 2 2 255\n\x10\x20\x30\x40");
  writeFile(dir + "/example", example);
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  setenv("UFSIM_SCENARIO", (dir + "/example").c_str(), 1);
  EXPECT_EQ(UFS_Init(), UFSIM_OK) << ufsim_last_error() << "\n" << example;
  unsetenv("UFSIM_SCENARIO");
  int n = 0;
  EXPECT_EQ(UFS_GetScannerNumber(&n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(UFS_Uninit(), UFSIM_OK);
  ufsim_reset();
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// ---- exports ----

std::set<std::string> definedDynamicSymbols(const std::string& file) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only '" + file + "'").c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    names.insert(s.substr(s.rfind(' ') + 1));
  }
  pclose(p);
  return names;
}

TEST(SimExports, EachVariantExportsExactlyItsEntryPointsAndTheControlApi) {
  std::set<std::string> all = {"ufsim_reset",
                               "ufsim_attach",
                               "ufsim_detach",
                               "ufsim_set_image_size",
                               "ufsim_set_placement",
                               "ufsim_set_resolution",
                               "ufsim_set_timing",
                               "ufsim_place_finger",
                               "ufsim_place_finger_seed",
                               "ufsim_place_finger_class",
                               "ufsim_place_image_file",
                               "ufsim_place_image",
                               "ufsim_lift_finger",
                               "ufsim_set_tapping",
                               "ufsim_fail",
                               "ufsim_set_buffer_info",
                               "ufsim_set_entry_delay",
                               "ufsim_hold_scenario",
                               "ufsim_waiting",
                               "ufsim_call_count",
                               "ufsim_call_log",
                               "ufsim_last_image",
                               "ufsim_last_error",
                               "ufsim_entry_name"};
  for (int e = 0; e < UFSIM_ENTRY_COUNT; ++e)
    all.insert(ufsim_entry_name(ufsim_entry(e)));
  const std::pair<std::string, const char*> variants[] = {
      {KV_SIM_DIR, nullptr},
      {KV_SIM_NO_INIT_DIR, "UFS_Init"},
      {KV_SIM_NO_FINGERON_DIR, "UFS_IsFingerOn"},
      {KV_SIM_NO_ABORT_DIR, "UFS_AbortCapturing"},
  };
  for (auto& [dir, missing] : variants) {
    std::set<std::string> expected = all;
    if (missing) expected.erase(missing);
    EXPECT_EQ(definedDynamicSymbols(dir + "/UFScannerC.dll"), expected) << dir;
  }
}

TEST(SimExports, DlopenBySonameYieldsTheLoadedInstance) {
  void* lib = dlopen("UFScannerC.dll", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(dlsym(lib, "ufsim_call_count"),
            reinterpret_cast<void*>(&ufsim_call_count));
  dlclose(lib);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator counts (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// The heap in use by the process, as the allocator in use counts it.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The simulator loaded by a host, used and unloaded, over and over (as the
// plug-in does at each initialize and finalize): the call log, some 2.6 MB,
// goes with the library each time. What stays is its few kB of bank.
TEST(SimExports, UnloadingTheLibraryTakesItsCallLogAlong) {
  // A copy of its own: another file than the one this test links.
  const std::string path = std::string(KV_SIM_NO_ABORT_DIR) + "/UFScannerC.dll";
  constexpr int kCycles = 8;
  size_t before = 0;
  for (int c = 0; c <= kCycles; ++c) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    ASSERT_NE(dlsym(lib, "ufsim_call_count"),
              reinterpret_cast<void*>(&ufsim_call_count));
    using Call = int (*)();
    using Count = int (*)(int*);
    const auto init = reinterpret_cast<Call>(dlsym(lib, "UFS_Init"));
    const auto uninit = reinterpret_cast<Call>(dlsym(lib, "UFS_Uninit"));
    const auto number =
        reinterpret_cast<Count>(dlsym(lib, "UFS_GetScannerNumber"));
    ASSERT_TRUE(init && uninit && number);
    int n = -1;
    EXPECT_EQ(init(), UFSIM_OK);
    EXPECT_EQ(number(&n), UFSIM_OK);
    EXPECT_EQ(uninit(), UFSIM_OK);
    ASSERT_EQ(dlclose(lib), 0);
    if (c == 0) before = heapInUse();  // after the loader's first-time costs
  }
  const size_t grown = heapInUse() - std::min(before, heapInUse());
  EXPECT_LT(grown, size_t(kCycles) * 256 * 1024)
      << grown / kCycles << " bytes a cycle";
}

// ---- many threads ----

TEST(SimThreads, ManyThreadsAtOnceStayConsistent) {
  KV_SKIP_UNDER_EMULATOR(
      "its capturing threads wait for prints drawn at native speed within a "
      "fixed time; emulated, none is ready within it");
  ASSERT_EQ(ufsim_reset(), UFSIM_OK);
  ASSERT_EQ(UFS_Init(), UFSIM_OK);
  uint32_t scanner[2];
  for (auto& s : scanner) {
    ASSERT_EQ(ufsim_attach("SIM-STRESS", &s), UFSIM_OK);
    ASSERT_EQ(ufsim_set_timing(s, 1, 0), UFSIM_OK);
  }
  ASSERT_EQ(ufsim_set_image_size(scanner[1], 64, 48), UFSIM_OK);
  // Have the generator make finger 1 (the same for both: same ID) before the
  // clock runs; later impressions of it come quickly.
  ASSERT_EQ(ufsim_set_tapping(scanner[1], 1, 2), UFSIM_OK);
  ASSERT_EQ(ufsim_set_tapping(scanner[1], -1, 0), UFSIM_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> captures{0}, overruns{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {  // capture loops, two per scanner
    threads.emplace_back([&, s = scanner[t % 2]] {
      int timeout = 20;
      UFS_SetParameter(s, 201, &timeout);
      while (!stop) {
        if (UFS_CaptureSingleImage(s) != UFSIM_OK) continue;
        int w = 0, h = 0, dpi = 0;
        if (UFS_GetCaptureImageBufferInfo(s, &w, &h, &dpi) == UFSIM_OK) {
          std::vector<unsigned char> buf(size_t(w) * h + 1, 0x5A);
          UFS_GetCaptureImageBuffer(s, buf.data());
          if (buf.back() != 0x5A) ++overruns;
          ++captures;
        }
        int on = 1;
        for (int k = 0; k < 3 && on && UFS_IsFingerOn(s, &on) == UFSIM_OK;
             ++k) {
        }
        UFS_ClearCaptureImageBuffer(s);
      }
    });
  }
  threads.emplace_back([&] {  // fingers come and go
    const std::vector<unsigned char> px(64 * 48, 99);
    for (int k = 0; !stop; ++k) {
      // Sizes stay fixed per scanner: two capture threads share each one, and
      // one may fetch the image the other's info call described.
      if (k % 2 == 0 || k % 3 == 0) {
        ufsim_place_finger(scanner[k % 2], 1);
      } else {
        ufsim_place_image(scanner[1], 64, 48, px.data());
      }
      std::this_thread::sleep_for(1ms);
      ufsim_lift_finger(scanner[k % 2]);
      if (k % 50 == 0) ufsim_set_tapping(scanner[1], k % 2 ? 1 : -1, 2);
    }
  });
  threads.emplace_back([&] {  // aborts at random moments
    for (int k = 0; !stop; ++k) {
      UFS_AbortCapturing(scanner[k % 2]);
      std::this_thread::sleep_for(std::chrono::microseconds(300 + k % 700));
    }
  });
  threads.emplace_back(
      [&] {  // a third scanner plugged and unplugged, enumerated
        while (!stop) {
          uint32_t x = 0;
          ufsim_attach("SIM-FLAKY", &x);
          const unsigned char px[4] = {1, 2, 3, 4};
          ufsim_place_image(x, 2, 2, px);
          int n = 0;
          UFS_GetScannerNumber(&n);
          for (int i = 0; i < n; ++i) {
            uint32_t hh = 0;
            char id[40];
            if (UFS_GetScannerHandle(i, &hh) == UFSIM_OK)
              UFS_GetScannerID(hh, id);
          }
          ufsim_detach(x);
        }
      });
  threads.emplace_back([&] {  // observers and fault injection
    std::vector<ufsim_call> log(256);
    while (!stop) {
      ufsim_call_log(log.data(), int(log.size()));
      ufsim_call_count(UFSIM_CAPTURE_SINGLE_IMAGE);
      ufsim_fail(UFSIM_IS_FINGER_ON, UFSIM_ERR_SCANNER_GONE, 1);
      std::vector<unsigned char> img(64 * 48);
      ufsim_last_image(scanner[1], img.data(), int(img.size()), nullptr,
                       nullptr);
    }
  });

  std::this_thread::sleep_for(700ms);
  stop = true;
  // Releases every capture still waiting; then all threads must end soon.
  std::mutex m;
  std::condition_variable cv;
  size_t ended = 0;
  std::thread joiner([&] {
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> g(m);
    ended = threads.size();
    cv.notify_all();
  });
  ASSERT_EQ(UFS_Uninit(), UFSIM_OK);
  {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, 10s, [&] { return ended == threads.size(); })) {
      ADD_FAILURE() << "threads did not end";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  joiner.join();
  EXPECT_GT(captures.load(), 0);
  EXPECT_EQ(overruns.load(), 0);
  ufsim_reset();
}

}  // namespace
