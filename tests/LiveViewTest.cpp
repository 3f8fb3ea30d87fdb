// SPDX-License-Identifier: Apache-2.0
// kvcapture's live page without a browser: the image figures on known
// patterns, the in-memory PNG, the token and the address, what the stream
// carries for names and IDs a scanner made up, the server's answers and
// headers, and a page that stops reading while images pour in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measures/ImageFigures.h"
#include "png/PngMemory.h"
#include "tools/Callbacks.h"
#include "tools/Controller.h"
#include "tools/serve/LiveView.h"
#include "tools/serve/Serve.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The sides differ on purpose of use: a swap of width and height anywhere between the pattern, the
// PNG and the decoder changes the picture or its reported size, which a square image would hide.
// One image is 320 * 480 = 153600 bytes, one byte per pixel.
constexpr int kW = 320, kH = 480;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Straight ridges of `period` px at `angle`, grey 128 +- amplitude, inside a
// centred disc of `radius` on a flat light background.
std::vector<unsigned char> stripes(double period, double angle,
                                   double amplitude, double radius = 1e9) {
  std::vector<unsigned char> px(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // The distance along the direction `angle`, so the ridges themselves run across that
      // direction. At angle 0 it is just x, and the ridges stand upright.
      const double across = x * std::cos(angle) + y * std::sin(angle);
      const double wave = std::cos(2 * kPi * across / period);
      // The default radius of 1e9 takes in the whole window, whose farthest corner is hypot(160,
      // 240), about 288 px, from the centre. A radius of 100 leaves a disc with flat grey 220
      // around it.
      const bool inside = std::hypot(x - kW / 2.0, y - kH / 2.0) < radius;
      // The amplitude must stay at 127 or below, or the sum leaves the range of a byte before the
      // cast. With 90 the ridges run from 38 to 218; the cast drops the fraction.
      px[static_cast<size_t>(y) * kW + x] =
          static_cast<unsigned char>(inside ? 128 + amplitude * wave : 220);
    }
  return px;
}

TEST(ImageFiguresTest, KnownPatternsGiveTheirFigures) {
  // A sine's 10th and 90th percentiles are 128 -+ a cos(pi / 10).
  const double sineSpread = 2 * std::cos(kPi / 10) / 255;
  struct Case {
    const char* name;
    std::vector<unsigned char> pixels;
    double coverage, contrast, clarityMin, clarityMax;
  };
  // The seed is fixed and the standard defines this generator's output, so the noise is the same
  // on every run and the narrow limits below can't fail by chance.
  std::mt19937 random(7);
  std::vector<unsigned char> noise(static_cast<size_t>(kW) * kH);
  for (unsigned char& p : noise) p = static_cast<unsigned char>(random());
  // Expected contrast is the spread between the 10th and 90th percentiles as a share of 255. An
  // amplitude of 90 gives 90 * 2 * 0.951 / 255, about 0.67, and 30 gives about 0.22. Evenly spread
  // noise has those percentiles 0.8 of the range apart. The disc covers 31416 of 153600 pixels,
  // about 0.20. Noise has full coverage and high contrast, so clarity alone tells it from ridges.
  const Case cases[] = {
      {"blank", std::vector<unsigned char>(size_t{kW} * kH, 200), 0, 0, 0, 0},
      {"ridges over the window", stripes(9, 0.5, 90), 1, 90 * sineSpread, 0.95,
       1},
      {"faint ridges", stripes(9, 1.2, 30), 1, 30 * sineSpread, 0.95, 1},
      {"a disc of ridges", stripes(9, 0.3, 90, 100),
       kPi * 100 * 100 / (kW * kH), 90 * sineSpread, 0.9, 1},
      {"noise", noise, 1, 0.8 * 255 / 255.0, 0, 0.3},
  };
  for (const Case& c : cases) {
    const measures::ImageFigures f =
        measures::measureFigures(c.pixels.data(), kW, kH);
    // The margins are absolute, not relative: the disc's coverage may come out anywhere from about
    // 0.16 to 0.24.
    EXPECT_NEAR(f.coverage, c.coverage, 0.04) << c.name;
    EXPECT_NEAR(f.contrast, c.contrast, 0.03) << c.name;
    EXPECT_GE(f.clarity, c.clarityMin) << c.name;
    EXPECT_LE(f.clarity, c.clarityMax) << c.name;
  }
  // Too small to measure, or nothing to measure.
  const auto small = stripes(9, 0.5, 90);
  // The buffer is the full 320 x 480 pattern and only the stated size is small, so the zero has to
  // come from the size and not from blank pixels.
  EXPECT_EQ(measures::measureFigures(small.data(), 31, 31).coverage, 0);
  EXPECT_EQ(measures::measureFigures(nullptr, kW, kH).coverage, 0);
}

// libpng's reading of an in-memory PNG.
std::vector<unsigned char> decodePng(const std::string& png, int& w, int& h) {
  // libpng's simplified reader needs a zeroed struct with its version set before the first call.
  // On any failure the result is an empty vector and w and h keep their old values, so callers set
  // them to 0 first.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return {};
  }
  // Set after the header is read, since that step fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which works out the buffer from it. Grey means one byte per pixel, so the
  // result compares directly with the encoder's input.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for tightly packed rows, top row first, the layout that stripes()
  // produces.
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    return {};
  }
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return px;
}

TEST(PngMemoryTest, DecodesToTheSamePixels) {
  const auto px = stripes(7, 0.9, 100, 120);
  std::string png;
  ASSERT_TRUE(encodeGreyPng(kW, kH, px.data(), png));
  int w = 0, h = 0;
  // Comparing whole vectors checks the pixel count as well as each value, and a failed decode
  // shows up as an empty vector.
  EXPECT_EQ(decodePng(png, w, h), px);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  // The resolution, when given, in pixels per metre (500 dpi: 19685).
  EXPECT_EQ(png.find("pHYs"), std::string::npos);
  // The same string is used again: the encoder must replace the earlier PNG, not append to it. The
  // two resolutions differ so that swapped axes are noticed.
  ASSERT_TRUE(encodeGreyPng(kW, kH, px.data(), png, 500, 250));
  const size_t at = png.find("pHYs");
  ASSERT_NE(at, std::string::npos);
  // Reads a big-endian 32-bit number from the chunk's data, where i counts from the end of the
  // four-letter name. The bytes 00 00 4C E5 give 0x4CE5 = 19685. The cast to unsigned char
  // matters: a plain char of E5 may be negative and would set all the higher bits.
  const auto word = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      v = v << 8 | static_cast<unsigned char>(png[at + 4 + i + k]);
    }
    return v;
  };
  EXPECT_EQ(word(0), 19685u);
  // 250 / 0.0254 is 9842.52, so this value also shows that the encoder rounds to the nearest whole
  // number; cutting off the fraction would give 9842.
  EXPECT_EQ(word(4), 9843u);
  // The unit byte follows the name (4 bytes) and the two resolutions (4 bytes each), hence 12.
  EXPECT_EQ(png[at + 12], 1);  // metres
  EXPECT_EQ(decodePng(png, w, h), px);
  // The string still holds the PNG from above, so the next check shows that a refused encode
  // empties it instead of leaving an old image behind.
  EXPECT_FALSE(encodeGreyPng(0, kH, px.data(), png));
  EXPECT_TRUE(png.empty());
  EXPECT_FALSE(encodeGreyPng(kW, kH, nullptr, png));
}

TEST(ServeTokenTest, IsLongRandomAndComparedWhole) {
  const std::string a = makeToken(), b = makeToken();
  ASSERT_EQ(a.size(), 64u);  // 256 bits
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokenMatches(a, a));
  // One character off, wherever it is.
  for (size_t at : {size_t{0}, a.size() / 2, a.size() - 1}) {
    std::string differs = a;
    // Swaps in another hex digit, so the altered token keeps its length and alphabet and only the
    // comparison itself can turn it down.
    differs[at] = a[at] == '0' ? '1' : '0';
    EXPECT_FALSE(tokenMatches(differs, a)) << "differs at " << at;
  }
  // A correct first half and a correct token with one more character both fail: a match needs
  // equal length, not just an equal prefix.
  EXPECT_FALSE(tokenMatches(a.substr(0, 32), a));
  EXPECT_FALSE(tokenMatches(a + "0", a));
  EXPECT_FALSE(tokenMatches("", a));
  // Two empty strings are equal, yet they don't match. A request without a token therefore can't
  // get in even where the expected token is empty.
  EXPECT_FALSE(tokenMatches("", ""));
}

TEST(ServeAddressTest, ParsesPortAndAddress) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080, true},
      {"0", true, "127.0.0.1", 0, true},
      {"127.0.0.2:9000", true, "127.0.0.2", 9000, true},
      {"localhost:1", true, "localhost", 1, true},
      {"65535", true, "127.0.0.1", 65535, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.5:80", true, "192.168.1.5", 80, false},
      {"[::1]:8080", true, "::1", 8080, true},
      {"[::]:8080", true, "::", 8080, false},
      {"", false, "", 0, false},
      {"65536", false, "", 0, false},
      {"-1", false, "", 0, false},
      {"80x", false, "", 0, false},
      {":80", false, "", 0, false},
      {"host:", false, "", 0, false},
      {"[::1]8080", false, "", 0, false},
  };
  for (const Case& c : cases) {
    ServeAddress a;
    std::string error;
    ASSERT_EQ(parseServeAddress(c.text, a, error), c.ok) << c.text;
    if (!c.ok) {
      // On a refusal only the message is checked, which has to name the option; the contents of
      // `a` are left unchecked.
      EXPECT_NE(error.find("--serve"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
  }
}

// The events of one stream update, as (name, JSON) pairs; fails the test
// on a line that is neither.
std::vector<std::pair<std::string, nlohmann::json>> parseEvents(
    const std::string& text) {
  // Reads the text line by line as server-sent events: an "event: " line sets the name, and the
  // next "data: " line completes the pair. The name is kept until another replaces it.
  std::vector<std::pair<std::string, nlohmann::json>> out;
  std::istringstream in(text);
  std::string line, name;
  while (std::getline(in, line)) {
    // Blank lines separate events and a leading colon marks a comment in this format; neither
    // carries data.
    if (line.empty() || line[0] == ':') continue;
    if (line.rfind("event: ", 0) == 0) {
      name = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      // The parser throws on text that isn't valid JSON, which also fails the test. An unescaped
      // newline inside a value would cut the data line in two and be caught here.
      out.emplace_back(name, nlohmann::json::parse(line.substr(6)));
    } else {
      ADD_FAILURE() << "stray line in the stream: " << line;
    }
  }
  return out;
}

EventLine eventOf(const std::string& sensor, const std::string& id,
                  const std::string& event) {
  EventLine e;
  e.sensor = sensor;
  e.scannerId = id;
  e.event = event;
  return e;
}

TEST(LiveViewTest, NamesAndIdsReachTheStreamAsJsonText) {
  LiveView view;
  // Markup, a newline, a quote and a control byte in one ID. The last three must be escaped for
  // the JSON to be valid, and a raw newline would also end the data line early.
  const std::string id = "<img src=x onerror=alert(1)>\n\"\x01";
  // Sent unescaped, the line break here would put a line starting with "event: " into the stream,
  // chosen by whoever named the sensor.
  const std::string sensor = "</script>\r\nevent: x";
  view.event(eventOf(sensor, id, "plugged"));
  view.event(eventOf(sensor, "bad\xff utf-8", "placed"));
  LiveView::Cursor cursor;
  std::string out;
  ASSERT_TRUE(view.nextUpdate(cursor, milliseconds(0), out));
  const auto events = parseEvents(out);
  ASSERT_EQ(events.size(), 3u);  // the tile, two log lines
  EXPECT_EQ(events[0].first, "tile");
  EXPECT_EQ(events[0].second["sensor"], sensor);
  // Two events for one sensor make a single tile that shows the latest state, while the log keeps
  // a line for each of them.
  EXPECT_EQ(events[0].second["state"], "placed");
  EXPECT_EQ(events[1].first, "log");
  EXPECT_EQ(events[1].second["scannerId"], id);
  // The byte FF can't occur in UTF-8. It arrives as the replacement character U+FFFD, and the text
  // around it is kept.
  EXPECT_EQ(events[2].second["scannerId"], "bad\xef\xbf\xbd utf-8");
  // Nothing new: an empty update once the wait is over.
  ASSERT_TRUE(view.nextUpdate(cursor, milliseconds(10), out));
  EXPECT_TRUE(out.empty());
}

TEST(LiveViewTest, StreamsTellStatesCountsAndWhatTheyMissed) {
  LiveView view;
  view.event(eventOf("A", "ID-A", "plugged"));
  view.capturing("A", true);
  // This cursor reads once before the flood, so the next update has to tell it how many lines it
  // lost since then.
  LiveView::Cursor early;
  std::string out;
  ASSERT_TRUE(view.nextUpdate(early, milliseconds(0), out));
  EventLine image = eventOf("A", "ID-A", "image");
  image.image = true;
  image.width = 320, image.height = 480, image.xDpi = 500, image.yDpi = 250;
  for (size_t i = 0; i < LiveView::kLogLines + 10; ++i) view.event(image);
  // The same event with a reason for dropping it, and its image flag still set: it must count as a
  // drop and not as an image.
  image.dropped = "not kept";
  view.event(image);
  view.capturing("A", false);
  ASSERT_TRUE(view.nextUpdate(early, milliseconds(0), out));
  const auto events = parseEvents(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "tile");
  // The ten images beyond the log's size still count: the tile's totals don't depend on which log
  // lines are kept.
  EXPECT_EQ(events[0].second["images"], LiveView::kLogLines + 10);
  EXPECT_EQ(events[0].second["drops"], 1);
  EXPECT_EQ(events[0].second["capturing"], false);
  EXPECT_EQ(events[0].second["yDpi"], 250);
  EXPECT_EQ(events[1].first, "missed");
  // Since the cursor's first read, kLogLines + 10 images and one drop were logged. The log keeps
  // kLogLines of them, which leaves 11 missed whatever the log's size is.
  EXPECT_EQ(events[1].second["lines"], 11);  // 2 + 521 lines, 500 kept
  // One tile, one "missed" event, then every line the log still holds.
  EXPECT_EQ(events.size(), 2 + LiveView::kLogLines);
}

// Connects to 127.0.0.1:port and sends request; returns the socket, which
// the caller may leave unread.
int rawRequest(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;  // a small window: a reader that stops is felt soon
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The request is short and goes out in one send; a partial send counts as a failure. On success
  // the caller owns the socket and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), 0) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(view.start());
    server = std::make_unique<LiveServer>(
        view, token, [this](const std::string& sensor, bool start) {
          // The server may call this from a thread of its own, so the tests take the same lock
          // before they look at `controls`.
          std::lock_guard<std::mutex> hold(controlLock);
          controls.push_back((start ? "start " : "stop ") + sensor);
        });
    ServeAddress where;  // 127.0.0.1, any free port
    std::string error;
    ASSERT_TRUE(server->start(where, error)) << error;
    // The default address asks for any free port, so the real number is known only after start().
    // The tests take it from port().
    ASSERT_GT(server->port(), 0);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // A server that stops answering then fails the request instead of hanging the test.
    client->set_read_timeout(5, 0);
  }
  void TearDown() override {
    const auto begin = steady_clock::now();
    view.stop();
    server->stop();
    // Streams, stalled pages and the port all let go promptly.
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(10));
  }
  std::string withToken(const std::string& path, const std::string& t) {
    // "/" becomes "/?token=..." and "/image?sensor=A" becomes "/image?sensor=A&token=...".
    return path + (path.find('?') == std::string::npos ? "?" : "&") +
           "token=" + t;
  }
  void plugWithImage(const std::string& sensor) {
    view.event(eventOf(sensor, "ID", "plugged"));
    const auto px = stripes(9, 0.5, 90);
    view.frame(sensor, kW, kH, 500, 500, px.data());
    // The image isn't there as soon as frame() returns, so this polls for it, up to 500 * 10 ms =
    // 5 s. A failed ASSERT below leaves only this helper; the calling test goes on.
    for (int i = 0; i < 500 && !view.image(sensor); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(view.image(sensor));
  }

  const std::string token = makeToken();
  LiveView view;
  // Declared after `view`, so it is destroyed before the view it was given.
  std::unique_ptr<LiveServer> server;
  std::unique_ptr<httplib::Client> client;
  std::mutex controlLock;
  std::vector<std::string> controls;
};

TEST_F(LiveServerTest, EveryPathNeedsTheTokenAndSendsTheSafetyHeaders) {
  plugWithImage("A");
  // "/nothing" is no real page: without the token it must answer 403 like the others, so a refusal
  // doesn't tell which paths exist.
  const std::string paths[] = {"/",       "/live.js",        "/live.css",
                               "/events", "/image?sensor=A", "/nothing"};
  const httplib::Headers origin = {{"Origin", "http://elsewhere.example"}};
  for (const std::string& path : paths) {
    // No token at all, a wrong one, the right one without its first character and the right one
    // with a character added.
    for (const std::string& t :
         {std::string(), std::string("wrong"), token.substr(1), token + "0"}) {
      auto res = t.empty() ? client->Get(path.c_str(), origin)
                           : client->Get(withToken(path, t).c_str(), origin);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 403) << path << " token " << t;
      EXPECT_EQ(res->body.find("<"), std::string::npos) << path;
    }
    auto post = client->Post(
        withToken("/capture?sensor=A&action=stop", "wrong").c_str());
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
  }
  {
    std::lock_guard<std::mutex> hold(controlLock);
    // Refused requests must not only answer 403 but also never reach the control callback.
    EXPECT_TRUE(controls.empty());
  }
  // "/events" is left out because its answer is a stream that stays open, and Get would wait for
  // its end.
  for (const std::string path :
       {"/", "/live.js", "/live.css", "/image?sensor=A"}) {
    auto res = client->Get(withToken(path, token).c_str(), origin);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    // Rules out 'unsafe-inline' and 'unsafe-eval' in the policy, so scripts and styles have to
    // come from files of their own.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    // The request named a foreign origin. Without this header a browser won't let that origin's
    // scripts read the answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << path;
  }
  auto image = client->Get(withToken("/image?sensor=A", token).c_str());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  int w = 0, h = 0;
  EXPECT_EQ(decodePng(image->body, w, h), stripes(9, 0.5, 90));
  auto none = client->Get(withToken("/image?sensor=B", token).c_str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(LiveServerTest, ButtonsReachTheControlCallback) {
  view.capturing("A B", true);                  // one the run captures from
  view.event(eventOf("C", "ID-C", "plugged"));  // one it leaves alone
  struct Case {
    std::string query;
    int status;
  };
  // The %20 has to be decoded before the name is looked up. "A" isn't known to the view here, yet
  // its bad action gives 400 and not 404: the query is checked before the sensor. "C" is plugged
  // but not captured from, which counts as not found, the same as an unknown name.
  const Case cases[] = {
      {"/capture?sensor=A%20B&action=stop", 202},
      {"/capture?sensor=A%20B&action=start", 202},
      {"/capture?sensor=A&action=pause", 400},
      {"/capture?action=stop", 400},
      {"/capture?sensor=C&action=stop", 404},
      {"/capture?sensor=nobody&action=start", 404},
  };
  for (const Case& c : cases) {
    auto res = client->Post(withToken(c.query, token).c_str());
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
  }
  // A GET changes nothing.
  auto get =
      client->Get(withToken("/capture?sensor=A&action=stop", token).c_str());
  ASSERT_TRUE(get);
  EXPECT_NE(get->status, 202);
  std::lock_guard<std::mutex> hold(controlLock);
  // Just the two requests answered with 202 came through, in order and with the decoded name. The
  // callback only records, so the view still has "A B" as capturing when "start" arrives.
  EXPECT_EQ(controls, (std::vector<std::string>{"stop A B", "start A B"}));
}

TEST_F(LiveServerTest, ABusyPortIsRefusedClearly) {
  LiveView other;
  LiveServer second(other, makeToken(), [](const std::string&, bool) {});
  ServeAddress where;
  where.port = server->port();
  std::string error;
  EXPECT_FALSE(second.start(where, error));
  // The message must name both the cause and the port, so that the user can pick another one.
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(server->port())), std::string::npos);
  EXPECT_EQ(server->url(),
            "http://127.0.0.1:" + std::to_string(server->port()) +
                "/?token=" + token);
}

// A page that stops reading its stream, and another that stops halfway
// through an image, while events and images pour in: feeding the view never
// waits for them, frames are skipped rather than queued, and a page that
// reads gets the newest frame.
TEST_F(LiveServerTest, AStalledPageHoldsNothingUp) {
  plugWithImage("A");
  const std::string get =
      "GET " + withToken("/events", token) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int stalledStream = rawRequest(server->port(), get);
  const std::string getImage = "GET " + withToken("/image?sensor=A", token) +
                               " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int stalledImage = rawRequest(server->port(), getImage);
  ASSERT_GE(stalledStream, 0);
  ASSERT_GE(stalledImage, 0);

  // Noise hardly compresses, so each PNG stays large and takes real work to encode, which lets
  // frames arrive faster than they are encoded.
  std::mt19937 random(3);
  std::vector<unsigned char> px(static_cast<size_t>(kW) * kH);
  for (unsigned char& p : px) p = static_cast<unsigned char>(random());
  // Long log lines fill the stalled stream's socket soon.
  EventLine e = eventOf("A", std::string(2000, 'x'), "placed");
  const int frames = 3000;
  auto longest = steady_clock::duration::zero();
  const auto begin = steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto t0 = steady_clock::now();
    view.event(e);
    view.frame("A", kW, kH, 500, 500, px.data());
    // The longest single step is kept as well as the total: one long wait for a stalled page could
    // disappear in the sum of 3000 short ones.
    longest = std::max(longest, steady_clock::now() - t0);
  }
  const auto total = steady_clock::now() - begin;
  // Generous: a copy of 150 kB and a queue push each, on a shared machine.
  EXPECT_LT(longest, milliseconds(500));
  EXPECT_LT(total, std::chrono::seconds(20));
  EXPECT_GT(view.skippedFrames(), 0u);
  // plugWithImage() gave one frame and the loop 3000, 3001 in all. Fewer encoded than that means
  // some were passed over instead of waiting in line.
  EXPECT_LT(view.encodedFrames(), static_cast<uint64_t>(frames) + 1);

  // A page that reads: its first update has the newest frame.
  LiveView::Cursor fresh;
  std::string out;
  uint64_t shown = 0;
  // The last frame may still be encoding when the loop above ends, so updates are read for up to
  // about 200 * 50 ms = 10 s until the tile shows frame 3001.
  for (int i = 0; i < 200 && shown != static_cast<uint64_t>(frames) + 1; ++i) {
    ASSERT_TRUE(view.nextUpdate(fresh, milliseconds(50), out));
    for (const auto& [name, j] : parseEvents(out)) {
      // The frame is null for a tile without an image yet, and null can't be converted to a
      // number.
      if (name == "tile" && !j["frame"].is_null()) shown = j["frame"];
    }
  }
  EXPECT_EQ(shown, static_cast<uint64_t>(frames) + 1);
  auto image = client->Get(withToken("/image?sensor=A", token).c_str());
  ASSERT_TRUE(image);
  // The image served over HTTP carries the same frame number as the tile, so a page can tell which
  // frame it received.
  EXPECT_EQ(image->get_header_value("X-Frame-Number"),
            std::to_string(frames + 1));
  ::close(stalledStream);
  ::close(stalledImage);
}

// The run's end: every open stream sends the summary and ends, a page that
// comes later gets it too, and finishStreams returns once they have.
TEST_F(LiveServerTest, TheRunsEndReachesEveryPageBeforeTheServerStops) {
  plugWithImage("A");
  const std::string get =
      "GET " + withToken("/events", token) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(rawRequest(server->port(), get));
    ASSERT_GE(pages.back(), 0);
  }
  std::this_thread::sleep_for(milliseconds(200));  // the streams are open
  RunSummary s;
  s.seconds = 2.5;
  s.why = "3 images per sensor";
  s.ok = true;
  s.out = "/tmp/x";
  // Of these numbers, 3 is the images saved, 1 those dropped and 4 those captured, as the checks
  // on the JSON below show.
  s.sensors.push_back({"A", "ID-A", 3, 0, 1, 4});
  view.end(s);
  // Called after end(), which is what makes the open streams finish; true means they all did
  // within the 5 s.
  EXPECT_TRUE(server->finishStreams(std::chrono::seconds(5)));
  pages.push_back(rawRequest(server->port(), get));  // too late for a stream
  for (int fd : pages) {
    std::string got;
    char buf[4096];
    ssize_t n;
    // Reads until the server closes the connection, so getting past this loop already shows that
    // each stream ended and was not just sent its summary.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t at = got.find("event: end\ndata: ");
    ASSERT_NE(at, std::string::npos) << got;
    // 17 is the length of "event: end\ndata: " (10 + 1 + 6). The JSON runs from there to the next
    // newline.
    const auto end = nlohmann::json::parse(
        got.substr(at + 17, got.find('\n', at + 17) - at - 17));
    EXPECT_EQ(end["why"], "3 images per sensor");
    EXPECT_EQ(end["sensors"][0]["captured"], 4);
    EXPECT_EQ(end["sensors"][0]["saved"], 3);
    EXPECT_EQ(end["sensors"][0]["dropped"], 1);
  }
}

// A plug-in that records which captures it was asked to start and stop, and
// on which thread.
class RecordingPlugin : public KvCaptureBase {
 public:
  // Written without a lock: the calls are meant to come from the thread that runs the controller,
  // and the test reads both lists only after run() has returned. Entry i of `threads` belongs to
  // entry i of `calls`.
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // The callbacks are ignored, so this plug-in never reports anything itself; all events in the
  // test come from the inbox.
  int32_t startCapture(const char* name, EventCallback, ImageCallback,
                       int32_t) override {
    return note("start " + std::string(name));
  }
  int32_t stopCapture(const char* name) override {
    return note("stop " + std::string(name));
  }
  int32_t initialize(EventCallback) override { return 0; }
  int32_t finalize() override { return 0; }
  const char* getName() override { return "Rec"; }
  int32_t getScannerId(const char*, const char**) override { return -1; }
  // These answer -1 and record nothing, so a call to one of them would not appear in `calls`.
  int32_t reserved7(const char*) override { return -1; }
  int32_t reserved8(const char*, int32_t) override { return -1; }
  int32_t reserved9(const char*, int32_t) override { return -1; }
  int32_t reserved10(const char*, int32_t) override { return -1; }
  int32_t reserved11(const char*, int32_t) override { return -1; }
  int32_t reserved12(const char*, int32_t) override { return -1; }
  int32_t reserved13(const char*, int32_t) override { return -1; }
  int32_t reserved14(const char*, int32_t) override { return -1; }
  int32_t reserved15(const char*, int32_t) override { return -1; }
  int32_t reserved16(const char*, int32_t) override { return -1; }
  int32_t reserved17(const char*, int32_t) override { return -1; }
  int32_t reserved18(const char*, int32_t) override { return -1; }
  int32_t reserved19(const char*, int32_t) override { return -1; }
  int32_t reserved20(const char*, int32_t, int32_t) override { return -1; }
  int32_t reserved21(const char*, int32_t, int32_t) override { return -1; }

 private:
  int32_t note(const std::string& call) {
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
    return 0;
  }
};

Message sensorMessage(const std::string& sensor, int32_t code) {
  Message m;
  m.kind = Message::SensorEvent;
  m.sensor = sensor;
  m.scannerId = "ID-" + sensor;
  m.code = code;
  return m;
}

Message pageMessage(const std::string& sensor, bool start) {
  Message m;
  m.kind = Message::Control;
  m.sensor = sensor;
  // A control message carries the button in `code`: 1 for start, 0 for stop.
  m.code = start ? 1 : 0;
  return m;
}

// The page's buttons as the controller carries them out: on its own thread,
// a stopped sensor staying stopped when replugged until the page restarts
// it, a name that is not listed changing nothing; the log says so.
TEST(LiveControllerTest, ButtonsStopAndRestartOnTheMainThread) {
  g_start = Clock::now();
  Options opt;
  opt.noSave = true;
  // Keeps the run short; no message in the inbox asks for its end.
  opt.seconds = 0.3;
  RecordingPlugin plugin;
  ImageWriter writer(
      "unused", std::chrono::system_clock::now(),
      [](const ImageJob*, ImageWriter::Outcome, const std::string&) {});
  Printer print(true, false);
  LiveView view;
  // Passes each line the printer reports on to the view, which is how the log read at the end of
  // this test gets there.
  print.watch([&view](const EventLine& e) { view.event(e); });
  Inbox inbox;
  // All messages are posted before the run starts, so their order is fixed and no second thread is
  // needed.
  inbox.post(sensorMessage("A", EVENT_SENSOR_PLUGGED));
  inbox.post(pageMessage("A", false));
  inbox.post(pageMessage("A", false));  // twice: stopped once
  inbox.post(sensorMessage("A", EVENT_SENSOR_UNPLUGGED));
  inbox.post(sensorMessage("A", EVENT_SENSOR_PLUGGED));
  inbox.post(pageMessage("nobody", false));
  inbox.post(pageMessage("nobody", true));
  inbox.post(pageMessage("A", true));
  // A lift after the restart is a lift again, not the stop's.
  const auto lift = [](double t) {
    Message m = sensorMessage("A", EVENT_FINGER_REMOVED);
    // sensorMessage() marks it as a sensor event; a lift is a finger event and needs the other
    // kind.
    m.kind = Message::FingerEvent;
    m.t = t;
    return m;
  };
  inbox.post(lift(1e6));
  inbox.post(pageMessage("A", false));
  inbox.post(lift(2e6));  // ended by the stop before it
  Controller controller(opt, &plugin, &writer, print, inbox);
  controller.setLiveView(&view);
  controller.run(Clock::now());
  // Eleven messages lead to four calls. The repeated stop, the replug while stopped and both
  // requests for "nobody" cause none, and the run's end doesn't stop "A" again, since it is
  // already stopped.
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"start A", "stop A",
                                                    "start A", "stop A"}));
  for (std::thread::id id : plugin.threads) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
  LiveView::Cursor cursor;
  std::string out;
  ASSERT_TRUE(view.nextUpdate(cursor, milliseconds(0), out));
  std::vector<std::string> log;
  for (const auto& [name, j] : parseEvents(out)) {
    if (name == "log") log.push_back(j["event"]);
    if (name == "tile") {
      // A request for an unlisted name must not create a tile for it, so "A" is the only sensor
      // allowed here.
      EXPECT_EQ(j["sensor"], "A");
      EXPECT_EQ(j["capturing"], false);
      EXPECT_EQ(j["state"], "stopped");
    }
  }
  // The repeated stop and the two requests for "nobody" leave no line. The first lift reads
  // "removed" because capture had been restarted; the second comes right after a stop and reads
  // "stopped".
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "plugged", "capture stopped from the live page", "unplugged",
                "plugged", "capture restarted from the live page", "removed",
                "capture stopped from the live page", "stopped"}));
}

}  // namespace
