// SPDX-License-Identifier: Apache-2.0
// IndexPage: the HTML page that shows every saved image of a run with its
// sensor, scanner ID, time, size and resolution, newest first.
// Pure rendering plus one atomic file write; any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct IndexEntry {
  std::string fileName;  // relative to the page's folder
  std::string sensor;
  std::string scannerId;
  double seconds = 0;  // since the run started
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
};

// The page for entries given oldest first; it lists them newest first.
std::string renderIndexPage(const std::vector<IndexEntry>& entries);

// Writes the page to dir/index.html through a temporary file and a rename,
// so a reader never sees half a page. On failure sets error, returns false.
bool writeIndexPage(const std::string& dir,
                    const std::vector<IndexEntry>& entries, std::string& error);
