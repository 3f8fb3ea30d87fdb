// SPDX-License-Identifier: Apache-2.0
// Serve: kvcapture's live page over HTTP (cpp-httplib): the page itself, its
// script and style, a Server-Sent Events stream of the LiveView, each
// sensor's latest image as a PNG, and the stop/start requests of its
// buttons, which go to the tool's main thread through a callback (the
// server's threads never call the plug-in).
//
// Fingerprints are biometric data, so: it listens on 127.0.0.1 unless told
// another address; every request must carry the run's random token (256
// bits, made per run, printed in the URL) or gets 403; each answer says
// Cache-Control: no-store, X-Content-Type-Options: nosniff, no referrer and
// a Content-Security-Policy that lets the page load only its own script,
// style and images and be framed by nobody; no CORS header is ever sent.
// Every name and ID reaches the page as JSON and is shown as text.
//
// No client holds the server up or takes the threads of the user's page:
// one thread reads every connection's request head (all of it within a
// deadline, not per byte) and answers a request without the token itself;
// only a request that shows the token reaches a worker, streams on threads
// of their own, everything else (page, images, buttons) on others. A kept-
// alive connection goes back to the head reader between its requests.
// Stopping ends every connection at once. See docs/live-page.md for the
// threats this answers and the tests that show it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/serve/LiveView.h"

// Where to listen: "[ADDRESS:]PORT", PORT 0 for any free one.
struct ServeAddress {
  std::string host = "127.0.0.1";
  int port = 0;
  bool loopback = true;  // the address reaches this machine only
};
// Parses "PORT", "ADDRESS:PORT" or "[IPv6]:PORT"; false with error set.
bool parseServeAddress(const std::string& text, ServeAddress& out,
                       std::string& error);

// 256 random bits as 64 hex digits, from the system's random source; empty
// if it fails.
std::string makeToken();
// Whether given is token, in a time that does not depend on where they
// differ. An empty token matches nothing.
bool tokenMatches(const std::string& given, const std::string& token);

// The server's bounds; the defaults are the tool's, tests shorten them.
struct ServeLimits {
  // A request's head arrives whole within this, counted from the connection
  // (or from the answer before it, on a kept-alive connection).
  std::chrono::milliseconds headTime{3000};
  // Connections waiting for a head; one more closes the oldest that has not
  // shown the token (all of them are on this machine, so there is no
  // per-address share to keep).
  size_t waiting = 128;
  // Threads for the page, its images and its buttons.
  int requestThreads = 4;
  // Streams at once, each on a thread of its own; one more gets 503.
  int streams = 8;
  // A page that takes nothing for this long loses its connection.
  std::chrono::milliseconds writeTime{2000};
  // A stream with nothing to say sends a comment this often, which finds a
  // page gone away.
  std::chrono::milliseconds streamKeepAlive{10000};
};

class LiveServer {
 public:
  // start true: restart that sensor's capture; false: stop it. Called on a
  // server thread; must not wait.
  using Control = std::function<void(const std::string& sensor, bool start)>;

  LiveServer(LiveView& view, std::string token, Control control,
             ServeLimits limits = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Binds and starts serving on its own thread; false with error set (the
  // port is in use, the address is not this machine's, no thread).
  bool start(const ServeAddress& where, std::string& error);
  // The port it listens on (the one picked for port 0).
  int port() const { return boundPort; }
  // The page's address with the token.
  std::string url() const;
  // After LiveView::end: waits up to `within` for every stream to have sent
  // the summary and ended; false if one has not (a page that stopped
  // reading). Returns at once when no page is open.
  bool finishStreams(std::chrono::milliseconds within);
  // Closes the port and every connection at once and joins the server's
  // threads (stop the LiveView first: that ends the streams' waits).
  // Idempotent.
  void stop();

 private:
  struct Impl;
  void stopThreads();
  std::string token;
  std::unique_ptr<Impl> impl;
  std::string host;
  int boundPort = 0;
  std::thread listener;
};
