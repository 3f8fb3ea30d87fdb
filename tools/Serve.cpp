// SPDX-License-Identifier: Apache-2.0
// Serve: the routes, the token check and the headers.
#include "tools/Serve.h"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "tools/LivePage.h"
#include "tools/ServeSocket.h"

namespace {

// Streams beyond this many are refused (503), so that a tab left open in
// every window cannot take every server thread from the image requests.
constexpr int kMaxStreams = 8;
// A stream that has sent nothing for this long sends a comment, so that a
// page gone away is noticed (its write fails).
constexpr auto kKeepAlive = std::chrono::seconds(10);

// Nothing loads unless a directive here names it. Inline script and style are not allowed, which
// is why both have routes of their own, and connect-src is what admits the event stream and
// requests made by script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The limit of five characters keeps atoi in range. "99999" still passes here, so the caller
// checks the upper bound itself.
bool allDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Tries the bracketed form first, because an IPv6 address has colons of its own, then
// ADDRESS:PORT, then a bare port. It fills a local copy, so out is untouched on failure.
bool parseServeAddress(const std::string& text, ServeAddress& out,
                       std::string& error) {
  ServeAddress a;
  // With no colon the whole text is the port, and the host stays at ServeAddress's default,
  // 127.0.0.1.
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "--serve " + text + ": write an IPv6 address as [ADDRESS]:PORT";
      return false;
    }
    // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6.
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.loopback = a.host == "::1";
  } else if (text.find(':') != std::string::npos) {
    const size_t colon = text.rfind(':');
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    a.loopback = a.host == "localhost" || a.host.rfind("127.", 0) == 0;
  }
  // ":8080" and "[]:8080" fail on the empty host, "80a" on its letter and "70000" on the range.
  // atoi runs only on one to five digits.
  if (a.host.empty() || !allDigits(port) || std::atoi(port.c_str()) > 65535) {
    error = "--serve " + text +
            ": expected [ADDRESS:]PORT with PORT 0 to 65535 (0: any free "
            "port)";
    return false;
  }
  a.port = std::atoi(port.c_str());
  out = a;
  return true;
}

// random_device throws when its source fails. The empty string returned then makes tokenMatches
// refuse every request, so a failure never opens the server.
std::string makeToken() {
  try {
    std::random_device source;
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {  // 8 x 32 bits
      const uint32_t word = source();
      // Takes the highest four bits first, eight digits a word: 0x1234abcd becomes "1234abcd".
      for (int shift = 28; shift >= 0; shift -= 4) {
        token += hex[(word >> shift) & 0xf];
      }
    }
    return token;
  } catch (const std::exception&) {
    return std::string();
  }
}

// Only a difference in length returns early. Otherwise every byte is compared, and since OR never
// clears a bit, one mismatch ('a' ^ 'b' is 3) keeps diff nonzero to the end.
bool tokenMatches(const std::string& given, const std::string& token) {
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

// Defined here so that Serve.h does not pull in httplib. streams counts the open /events answers
// and is atomic because several server threads change it.
struct LiveServer::Impl {
  httplib::Server server;
  std::atomic<int> streams{0};
};

// Only sets up options and routes; nothing listens until start(). The handlers keep references to
// view and this, so view must outlive the serving. They read the member token, as key has been
// moved from.
LiveServer::LiveServer(LiveView& view, std::string key, Control control)
    : impl(std::make_unique<Impl>()), token(std::move(key)) {
  httplib::Server& s = impl->server;
  s.set_default_headers({
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", kPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  s.set_socket_options(setListenSocketOptions);
  // An idle connection occupies a server thread, so it is dropped after one second.
  s.set_keep_alive_timeout(1);
  // A page that stops reading loses its connection after this long.
  s.set_write_timeout(2, 0);
  s.set_payload_max_length(4096);  // requests carry no body
  // Every request, on every path, shows the token first.
  s.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        // A missing parameter reads as an empty string, which never matches. Unhandled passes the
        // request on to the routes below.
        if (tokenMatches(req.get_param_value("token"), token)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_content(
            "403 Forbidden: this address needs the token "
            "kvcapture printed with it\n",
            "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      });
  // The page is given the token because its requests for script, style, images and events go
  // through the same check.
  s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(livePageHtml(token), "text/html; charset=utf-8");
  });
  s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;  // none
  });
  s.Get("/live.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(livePageScript(), "text/javascript; charset=utf-8");
  });
  s.Get("/live.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(livePageStyle(), "text/css; charset=utf-8");
  });
  s.Get("/image", [&view](const httplib::Request& req, httplib::Response& res) {
    auto image = view.image(req.get_param_value("sensor"));
    if (!image) {
      res.status = 404;
      res.set_content("no image\n", "text/plain; charset=utf-8");
      return;
    }
    // Number and PNG come from the same image object, so the header always describes the body sent
    // with it.
    res.set_header("X-Frame-Number", std::to_string(image->number));
    res.set_content(image->png, "image/png");
  });
  s.Post("/capture",
         [control](const httplib::Request& req, httplib::Response& res) {
           const std::string sensor = req.get_param_value("sensor");
           const std::string action = req.get_param_value("action");
           // Only the two exact words get past this test, so below anything other than "start"
           // means stop.
           if (sensor.empty() || (action != "stop" && action != "start")) {
             res.status = 400;
             res.set_content("needs sensor and action=stop|start\n",
                             "text/plain; charset=utf-8");
             return;
           }
           control(sensor, action == "start");
           res.status = 202;  // the tool's main thread carries it out
         });
  s.Get("/events", [this, &view](const httplib::Request&,
                                 httplib::Response& res) {
    // fetch_add returns the count before this stream: with 8 open the ninth sees 8, takes its
    // increment back and is refused. Counting before testing keeps two simultaneous requests from
    // sharing the last place.
    if (impl->streams.fetch_add(1) >= kMaxStreams) {
      impl->streams.fetch_sub(1);
      res.status = 503;
      res.set_content("too many pages open\n", "text/plain; charset=utf-8");
      return;
    }
    // The provider below runs after this handler has returned, so it shares ownership of the
    // cursor. Each stream has its own position in the view.
    auto cursor = std::make_shared<LiveView::Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    // httplib calls the provider repeatedly, and each call waits in nextUpdate for at most
    // kKeepAlive. The last lambda gives the place back when the response is finished, which is why
    // the refused path above has to do so itself.
    res.set_chunked_content_provider(
        "text/event-stream",
        [&view, cursor](size_t, httplib::DataSink& sink) {
          std::string out;
          if (!view.nextUpdate(
                  *cursor,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      kKeepAlive),
                  out)) {
            sink.done();
            return true;
          }
          // A line that begins with a colon is a comment in the event stream format, so the
          // browser raises no event for it.
          if (out.empty()) out = ": still here\n\n";
          // A page that does not read blocks only this thread, until the
          // server's write timeout closes its connection.
          return sink.write(out.data(), out.size());
        },
        [this](bool) { impl->streams.fetch_sub(1); });
  });
}

// Joins the listener before the members go; destroying a joinable std::thread would end the
// program.
LiveServer::~LiveServer() { stop(); }

// Binds on the caller's thread, so that a bad address or a busy port is reported here, and only
// then starts the thread that accepts connections.
bool LiveServer::start(const ServeAddress& where, std::string& error) {
  httplib::Server& s = impl->server;
  host = where.host;
  if (where.port == 0) {
    boundPort = s.bind_to_any_port(where.host);
  } else {
    boundPort = s.bind_to_port(where.host, where.port) ? where.port : -1;
  }
  // A failed bind gives -1, stored as 0 so that port() never returns a negative number.
  if (boundPort <= 0) {
    boundPort = 0;
    error = "cannot serve the live page on " + where.host + ":" +
            std::to_string(where.port) +
            (where.port == 0
                 ? std::string(": the address is not this machine's")
                 : std::string(": the port is in use (or the address is not "
                               "this machine's); pick another port, or 0 "
                               "for any free one"));
    return false;
  }
  try {
    listener = std::thread([this] { impl->server.listen_after_bind(); });
  } catch (const std::system_error&) {
    error = "cannot start the web server's thread";
    return false;
  }
  // stop() closes the port only once the server runs: wait for that (it
  // takes a moment at most; bounded all the same).
  for (int i = 0; i < 5000 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string LiveServer::url() const {
  const std::string shown =
      host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(boundPort) +
         "/?token=" + token;
}

void LiveServer::stop() {
  // Not joinable means never started, failed to start or already stopped, which makes a repeated
  // call harmless. A server thread must not call this, since the join would wait for itself.
  if (!listener.joinable()) return;
  impl->server.stop();
  listener.join();
}
