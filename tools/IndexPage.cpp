// SPDX-License-Identifier: Apache-2.0
// IndexPage: renders the head and the entries, and appends them.
#include "tools/IndexPage.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "files/FilePath.h"
#include "files/PrivateFile.h"
#include "tools/Text.h"

namespace {

// Output longer than 63 characters is cut, not overrun. fixed(12.5, 3) gives 12.500.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The style shows the entries (kept oldest first in the file) newest first;
// the script fills the sensor picker and, on request, shows one sensor or
// orders the entries by sensor (first seen first), newest first in each.
constexpr char kHeadStyleAndScript[] =
    "<style>\n"
    "body { font-family: sans-serif; margin: 1em; background: #f4f4f4; }\n"
    "main { display: flex; flex-direction: column-reverse; gap: .5em; }\n"
    "figure { display: flex; gap: 1em; margin: 0; padding: .5em; "
    "background: #fff; border: 1px solid #ccc; }\n"
    "figure[hidden] { display: none; }\n"
    "figure img { display: block; max-height: 240px; width: auto; "
    "image-rendering: pixelated; }\n"
    "figcaption { font-size: .85em; line-height: 1.4; }\n"
    "</style>\n"
    "<script>\n"
    "document.addEventListener('DOMContentLoaded', function () {\n"
    "  var figures = document.getElementsByTagName('figure');\n"
    "  var pick = document.getElementById('sensor');\n"
    "  var group = document.getElementById('group');\n"
    "  function show() {\n"
    "    var rank = {}, n = 0;\n"
    "    for (var i = 0; i < figures.length; i++) {\n"
    "      var f = figures[i], s = f.getAttribute('data-sensor');\n"
    "      if (!(s in rank)) {\n"
    "        rank[s] = n++;\n"
    "        if (pick.options.length <= n) pick.add(new Option(s, s));\n"
    "      }\n"
    "      f.hidden = pick.value !== '' && pick.value !== s;\n"
    "      f.style.order = group.checked ? -rank[s] : 0;\n"
    "    }\n"
    "  }\n"
    "  pick.onchange = group.onchange = show;\n"
    "  show();\n"
    "});\n"
    "</script>\n";

}  // namespace

// Whole seconds go through the C calendar functions; the milliseconds, which those cannot hold,
// are worked out apart and appended. Callers cut the result by position: characters 0 to 9 are the
// date, 10 the space, 11 onwards the time, so a change of format must reach them too.
std::string localClockText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when.time_since_epoch())
                      .count() %
                  1000;
  std::tm local{};
  const std::tm* tm = std::localtime(&seconds);  // the writer thread only
  // localtime returns null for a time it cannot convert; local then keeps its zeros and the text
  // starts with 1900-01-00.
  if (tm) local = *tm;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  char out[80];
  // % keeps the sign of a time before 1970: a remainder of -250 is printed as 750, with no minus
  // sign.
  std::snprintf(out, sizeof out, "%s.%03d", buf,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return out;
}

std::string renderIndexHead(std::chrono::system_clock::time_point started) {
  const std::string when = htmlEscape(localClockText(started).substr(0, 19));
  // The main element is left open: add() appends figures after it, no closing tags are written,
  // and the browser closes the elements itself at the end of the file. The script in the head
  // looks up the ids sensor and group.
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>kvcapture: run of " +
         when + "</title>\n" + kHeadStyleAndScript +
         "</head>\n<body>\n"
         "<h1>Captured fingerprints</h1>\n"
         "<p>Run started " +
         when +
         "; newest first. "
         "<label>Sensor <select id=\"sensor\"><option value=\"\">all"
         "</option></select></label> "
         "<label><input type=\"checkbox\" id=\"group\"> group by sensor"
         "</label></p>\n<main>\n";
}

std::string renderIndexEntry(const IndexEntry& e) {
  const std::string file = htmlEscape(e.fileName);
  const std::string clock = htmlEscape(localClockText(e.captured));
  // The head's script reads data-sensor to fill the picker, filter and group, so all images of one
  // sensor need the same text there. Width and height tell the browser the image's shape before
  // the lazy load.
  std::string s =
      "<figure data-sensor=\"" + htmlEscape(e.sensor) + "\">\n<a href=\"" +
      file + "\"><img src=\"" + file + "\" alt=\"" + file + "\" width=\"" +
      std::to_string(e.width) + "\" height=\"" + std::to_string(e.height) +
      "\" loading=\"lazy\"></a>\n<figcaption><b>" + htmlEscape(e.sensor) +
      "</b> " + file + "<br>scanner " + htmlEscape(e.scannerId) +
      "<br><time datetime=\"" + clock.substr(0, 10) + "T" + clock.substr(11) +
      "\">" + clock + "</time>, " + fixed(e.seconds, 3) +
      " s into the run<br>" + std::to_string(e.width) + " x " +
      std::to_string(e.height) + " px, " + std::to_string(e.xDpi);
  // Equal resolutions are shown once: 500 dpi, but 500 x 1000 dpi when they differ.
  if (e.yDpi != e.xDpi) s += " x " + std::to_string(e.yDpi);
  s += " dpi</figcaption>\n</figure>\n";
  return s;
}

IndexPage::IndexPage(std::string folder,
                     std::chrono::system_clock::time_point runStarted)
    : dir(std::move(folder)), started(runStarted) {}

// file is still null if begin() never succeeded, and fclose must not be given null.
IndexPage::~IndexPage() {
  if (file) std::fclose(file);
}

// file is set only by the last step that can fail, so after any failure the next add() starts
// again with a new head. That overwrites no entry of this run, as none is appended before this
// succeeds.
bool IndexPage::begin(std::string& error) {
  const std::string path = dir + "/index.html";
  PrivateFile head(path);
  if (!head.open(error)) return false;
  const std::string text = renderIndexHead(started);
  head.write(text.data(), text.size());
  if (!head.commit(error)) return false;
  file = openFile(path, "ab");
  if (!file) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // Room for any entry, so each one goes out in one write.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  return true;
}

bool IndexPage::add(const IndexEntry& entry, std::string& error) {
  if (!file && !begin(error)) return false;
  const std::string text = renderIndexEntry(entry);
  // Cleared so that a value left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  // Without the flush an entry would sit in the buffer until it filled or the file was closed.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fflush(file) != 0) {
    const int failure = errno != 0 ? errno : EIO;
    error = "cannot write " + dir + "/index.html: " + std::strerror(failure);
    std::clearerr(file);
    return false;
  }
  return true;
}
