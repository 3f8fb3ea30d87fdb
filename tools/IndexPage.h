// SPDX-License-Identifier: Apache-2.0
// IndexPage: the HTML page that shows every saved image of a run with its
// sensor, scanner ID, date and clock time, size and resolution, newest first,
// and lets the reader pick one sensor or group the images by sensor.
//
// The page grows by one entry per image: its head is written (through a
// temporary file and a rename) when the first image is added, replacing an
// earlier run's page only then, and each further image appends one entry, so
// the cost of a run is linear in its images. Entries are kept in capture
// order in the file; the page's style shows the newest first. Each entry
// reaches the file in one write, so a run cut short leaves whole entries.
// The file is readable by its owner only (0600). One thread at a time.
#pragma once

#include <stdint.h>

#include <chrono>
#include <cstdio>
#include <string>

struct IndexEntry {
  std::string fileName;  // relative to the page's folder
  std::string sensor;
  std::string scannerId;
  double seconds = 0;                                // since the run started
  std::chrono::system_clock::time_point captured{};  // date and clock time
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
};

// The page up to its first entry: head, style, the sensor picker.
std::string renderIndexHead(std::chrono::system_clock::time_point started);
// One entry.
std::string renderIndexEntry(const IndexEntry& entry);
// "2026-12-23 15:28:23.123", local time.
std::string localClockText(std::chrono::system_clock::time_point when);

class IndexPage {
 public:
  IndexPage(std::string dir, std::chrono::system_clock::time_point started);
  ~IndexPage();
  IndexPage(const IndexPage&) = delete;
  IndexPage& operator=(const IndexPage&) = delete;

  // Adds one image to dir/index.html, writing the head first on the first
  // call. On failure sets error and returns false; the next call tries again.
  bool add(const IndexEntry& entry, std::string& error);

 private:
  bool begin(std::string& error);

  const std::string dir;
  const std::chrono::system_clock::time_point started;
  std::FILE* file = nullptr;  // appending, once the head is written
};
