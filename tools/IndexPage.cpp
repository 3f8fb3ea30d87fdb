// SPDX-License-Identifier: Apache-2.0
// IndexPage: renders and writes index.html.
#include "tools/IndexPage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/System.h"
#include "tools/Text.h"

namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

std::string renderIndexPage(const std::vector<IndexEntry>& entries) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>kvcapture: " +
      std::to_string(entries.size()) +
      " images</title>\n"
      "<style>\n"
      "body { font-family: sans-serif; margin: 1em; background: #f4f4f4; }\n"
      "main { display: flex; flex-wrap: wrap; gap: 1em; }\n"
      "figure { margin: 0; padding: .5em; background: #fff; "
      "border: 1px solid #ccc; }\n"
      "figure img { display: block; max-height: 320px; width: auto; "
      "image-rendering: pixelated; }\n"
      "figcaption { font-size: .85em; line-height: 1.4; }\n"
      "</style>\n</head>\n<body>\n"
      "<h1>Captured fingerprints</h1>\n<p>" +
      std::to_string(entries.size()) + " images, newest first.</p>\n<main>\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string file = htmlEscape(it->fileName);
    page += "<figure>\n<a href=\"" + file + "\"><img src=\"" + file +
            "\" alt=\"" + file + "\" width=\"" + std::to_string(it->width) +
            "\" height=\"" + std::to_string(it->height) +
            "\" loading=\"lazy\"></a>\n<figcaption><b>" +
            htmlEscape(it->sensor) + "</b> " + file + "<br>scanner " +
            htmlEscape(it->scannerId) + "<br>at " + fixed(it->seconds, 3) +
            " s<br>" + std::to_string(it->width) + " x " +
            std::to_string(it->height) + " px, " + std::to_string(it->xDpi);
    if (it->yDpi != it->xDpi) page += " x " + std::to_string(it->yDpi);
    page += " dpi</figcaption>\n</figure>\n";
  }
  page += "</main>\n</body>\n</html>\n";
  return page;
}

bool writeIndexPage(const std::string& dir,
                    const std::vector<IndexEntry>& entries,
                    std::string& error) {
  const std::string path = dir + "/index.html";
  const std::string temp = dir + "/.index.html.tmp";
  const std::string page = renderIndexPage(entries);
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(page.data(), 1, page.size(), file) == page.size();
  int savedErrno = ok ? 0 : errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(savedErrno);
    std::remove(temp.c_str());
    return false;
  }
  std::string why;
  if (!replaceFile(temp, path, why)) {
    error = "cannot write " + path + ": " + why;
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
