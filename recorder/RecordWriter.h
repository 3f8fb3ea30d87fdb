// SPDX-License-Identifier: Apache-2.0
// RecordWriter: the recording's file side. Callers of the SDK's entry points
// push one CallRecord per call; a thread of the writer's own creates the
// folder and files and formats the JSON lines, and an EncoderPool encodes
// and writes the PNGs side by side (UFSREC_ENCODERS threads, default one per
// usable core), so no file work runs on a caller's thread and encoding keeps
// up with many scanners.
// The queue is bounded (records and image bytes, those being encoded
// counted until written): a caller that finds it full
// waits for room up to kFullWaitMs, and then the recording ends instead.
// Any file error (unwritable folder, full disk) ends the recording with one
// message on stderr; the calls go on being forwarded, unrecorded.
// Recordings hold fingerprint images, which are biometric data: folders are
// created 0700 and files 0600, and nothing is written beyond what the calls
// carried. Nothing inside the folder is followed: a symbolic link there (an
// `images` link, say) is refused, and so is a folder others may write to.
// A written call reaches the disk within about half a second, so the record
// can be read while the recording goes on.
// All member functions are safe on any thread at once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "png/EncoderPool.h"

// One SDK call as recorded. Which optional fields count depends on `entry`
// (a UfsEntry, scanner/UFScannerApi.h); `has` says which outputs were
// readable.
struct CallRecord {
  int entry = 0;
  uint32_t thread = 0;  // 1, 2, ... in the order threads first called
  int64_t t = 0;        // start, microseconds after the recording began
  int64_t dur = 0;      // microseconds
  int result = 0;
  bool absent = false;  // the real SDK lacks this entry point
  uint32_t handle = 0;
  // GetScannerNumber: count; GetScannerHandle: index, listed;
  // SetParameter: param, value; image info: width, height, dpi;
  // IsFingerOn: fingerIn, finger.
  int a = 0, b = 0, c = 0;
  uint32_t listed = 0;
  unsigned has = 0;  // bits: kHasA, kHasB, kHasC, kHasId
  char id[41] = {};  // GetScannerID's 40 bytes, NUL added
  std::unique_ptr<unsigned char[]> pixels;  // fetched image, width a, height b
};

constexpr unsigned kHasA = 1, kHasB = 2, kHasC = 4, kHasId = 8;

class RecordWriter {
 public:
  // The queue's bounds; the defaults below, smaller in tests.
  struct Limits {
    size_t maxRecords;
    size_t maxImageBytes;
    int fullWaitMs;
  };
  RecordWriter();
  explicit RecordWriter(Limits limits);
  ~RecordWriter();  // close()s

  // Starts a recording in `folder` (created 0700 if missing); the first call
  // recorded is at time 0. False when one is running already, or after
  // closeForGood().
  bool open(const std::string& folder);
  // Writes what is queued and the end line, and joins the writer thread.
  // `incomplete` (a text of record/RecordFormat.h) marks the end line of a
  // recording that lost calls.
  void close(const char* incomplete = nullptr);
  // close(incomplete) for the last time: later open()s are refused. For the
  // library's teardown, while other threads may still call in.
  void closeForGood(const char* incomplete);

  bool recording() const { return active.load(std::memory_order_acquire); }
  int64_t microsNow() const;
  // Queues one record; waits while the queue is full (up to kFullWaitMs).
  void push(CallRecord&& record);

  static constexpr size_t kMaxRecords = 65536;
  static constexpr size_t kMaxImageBytes = size_t(64) << 20;
  static constexpr int kFullWaitMs = 2000;
  static constexpr int kFlushMs = 500;  // longest a written line stays buffered

 private:
  void run();
  bool start();  // on the writer thread: folder and record file
  bool write(CallRecord& r, uint64_t seq, uint64_t repeat, int64_t until);
  void encodeImage(CallRecord& r, const std::string& path);
  bool imagesFailed();   // writer thread: ends the recording on a pool error
  void releaseStaged();  // writer thread: the lines whose images are written
  void flushPending();
  void end(const std::string& message);  // writer thread, lock not held
  void flushIfDue(bool now);             // writer thread

  const Limits limits;
  std::mutex lock;
  std::condition_variable changed;  // queue, room, stop
  std::deque<CallRecord> queue;     // guarded by lock
  size_t imageBytes = 0;            // queued; guarded by lock
  size_t encodingBytes = 0;  // taken off the queue, not yet written; lock
  std::string imageError;    // the first failed image; guarded by lock
  std::atomic<bool> dropImages{false};  // the recording ended: write no more
  bool stopRequested = false;           // guarded by lock
  bool writerWaiting = false;           // guarded by lock
  bool closedForGood = false;           // guarded by lock
  const char* incomplete = nullptr;     // the end line's mark; guarded by lock
  std::atomic<bool> active{false};
  std::chrono::steady_clock::time_point t0;
  std::string folder;
  std::unique_ptr<EncoderPool> pool;
  std::thread thread;

  // Writer thread only.
  int folderFd = -1;  // the recording's folder, opened once
  FILE* file = nullptr;
  bool ownFile = false;  // the record is ours: a cut may be marked beside it
  std::chrono::steady_clock::time_point lastFlush;
  uint64_t seq = 0;  // calls written, repeats counted
  bool failed = false;
  CallRecord pending;  // the last record, held back to fold repeats into it
  bool hasPending = false;
  uint64_t pendingSeq = 0, pendingRepeat = 0;
  int64_t pendingUntil = 0;
  // Lines formatted, each with the number of images submitted up to it,
  // waiting for those images to be written.
  std::deque<std::pair<uint64_t, std::string>> staged;
  uint64_t imagesSubmitted = 0;
  std::atomic<uint64_t> imagesWritten{0};  // in submission order; by the pool
};
