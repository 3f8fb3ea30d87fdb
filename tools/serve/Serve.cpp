// SPDX-License-Identifier: Apache-2.0
// Serve: the routes, the token check and the headers.
#include "tools/serve/Serve.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "tools/serve/LivePage.h"
#include "tools/serve/ServeSocket.h"

namespace {

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool allDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool parseServeAddress(const std::string& text, ServeAddress& out,
                       std::string& error) {
  ServeAddress a;
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "--serve " + text + ": write an IPv6 address as [ADDRESS]:PORT";
      return false;
    }
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.loopback = a.host == "::1";
  } else if (text.find(':') != std::string::npos) {
    const size_t colon = text.rfind(':');
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    a.loopback = a.host == "localhost" || a.host.rfind("127.", 0) == 0;
  }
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

std::string makeToken() {
  try {
    std::random_device source;
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {  // 8 x 32 bits
      const uint32_t word = source();
      for (int shift = 28; shift >= 0; shift -= 4) {
        token += hex[(word >> shift) & 0xf];
      }
    }
    return token;
  } catch (const std::exception&) {
    return std::string();
  }
}

bool tokenMatches(const std::string& given, const std::string& token) {
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

namespace {

// The longest request head read: the page's are a few hundred bytes.
constexpr size_t kMaxHead = 8192;
// Set on the threads that carry streams.
thread_local bool t_streamThread = false;

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now())
          .count();
  return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// One connection between two requests: what has arrived of its next head,
// and when the rest is due.
struct Connection {
  socket_t sock = INVALID_SOCKET;
  std::string in;
  Clock::time_point due;
  bool showedToken = false;  // an earlier request on it did
};

// A connection whose head has been read, for cpp-httplib to answer: the
// head (and what came after it) from memory, the rest from the non-blocking
// socket, every wait bounded.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t s, std::string head, const ServeLimits& bounds)
      : sock(s), in(std::move(head)), limits(bounds) {}
  bool is_readable() const override {
    return at < in.size() ||
           waitSocket(sock, false, static_cast<int>(limits.headTime.count()));
  }
  bool is_writable() const override {
    return waitSocket(sock, true, static_cast<int>(limits.writeTime.count()));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (at < in.size()) {
      const size_t n = std::min(size, in.size() - at);
      std::memcpy(ptr, in.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
    const Clock::time_point due = Clock::now() + limits.headTime;
    for (;;) {
      const long n = receiveSome(sock, ptr, size);
      if (n != kWouldBlock) return n > 0 ? n : -1;
      if (millisUntil(due) == 0 || !waitSocket(sock, false, millisUntil(due))) {
        return -1;
      }
    }
  }
  // All of it within the write time, or fails.
  ssize_t write(const char* ptr, size_t size) override {
    const Clock::time_point due = Clock::now() + limits.writeTime;
    size_t sent = 0;
    while (sent < size) {
      const long n = sendSome(sock, ptr + sent, size - sent);
      if (n == -1) return -1;
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (millisUntil(due) == 0 || !waitSocket(sock, true, millisUntil(due))) {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock; }
  // What came after the request just answered (a pipelined next one).
  std::string rest() const { return in.substr(at); }

 private:
  socket_t sock;
  std::string in;
  size_t at = 0;
  const ServeLimits& limits;
};

// cpp-httplib's accept loop hands each connection to this at once, on its
// own thread (the queue runs it there), instead of to a pool thread that
// would read the head.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The value of `key` in a query string, %-decoded.
std::string queryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const size_t eq = query.find('=', at);
    if (eq < end && query.compare(at, eq - at, key) == 0 &&
        eq - at == key.size()) {
      return httplib::detail::decode_url(query.substr(eq + 1, end - eq - 1),
                                         true);
    }
    at = end + 1;
  }
  return std::string();
}

}  // namespace

struct LiveServer::Impl {
  // cpp-httplib's server, its connections taken by the head reader.
  class Http : public httplib::Server {
   public:
    explicit Http(Impl& impl) : owner(impl) {}
    // One request on a connection whose head has arrived; closed: the
    // connection is not to be kept.
    bool answer(httplib::Stream& s, bool& closed) {
      return process_request(s, false, closed, nullptr);
    }
    void lengthenBacklog() { setListenBacklog(svr_sock_); }

   private:
    bool process_and_close_socket(socket_t sock) override {
      owner.admit(sock);
      return true;
    }
    Impl& owner;
  };

  Impl(const std::string& key, ServeLimits bounds)
      : http(*this), token(key), limits(bounds) {}

  void admit(socket_t sock);
  void close(socket_t sock);
  void readHeads();
  void dispatch(Connection c);
  void refuse(const Connection& c, int status, const char* body);
  void work(bool streams);

  Http http;
  const std::string& token;
  const ServeLimits limits;
  std::mutex lock;
  std::condition_variable requestCv, streamCv;
  std::condition_variable slotsCv;  // a stream has ended
  bool stopping = false;
  std::set<socket_t> open;          // every connection not closed yet
  std::vector<Connection> arrived;  // for the head reader
  std::deque<Connection> requests, streams;
  int streamSlots = 0;  // streams taken or on their way to a thread
  SocketWaker waker;
  std::thread reader;
  std::vector<std::thread> workers;
};

void LiveServer::Impl::admit(socket_t sock) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!stopping && setNonBlocking(sock)) {
      open.insert(sock);
      arrived.push_back({sock, std::string(), Clock::now() + limits.headTime});
      sock = INVALID_SOCKET;
    }
  }
  if (sock != INVALID_SOCKET) {
    closeSocket(sock);  // arrived as the server stops
    return;
  }
  wake(waker);
}

// Out of `open` first, under the lock stop() shuts them down with, so that
// a number reused after the close is never shut down.
void LiveServer::Impl::close(socket_t sock) {
  {
    std::lock_guard<std::mutex> hold(lock);
    open.erase(sock);
  }
  closeSocket(sock);
}

void LiveServer::Impl::refuse(const Connection& c, int status,
                              const char* body) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 403 ? "Forbidden"
                                       : "Request Header Fields Too Large";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: " +
                    std::to_string(std::strlen(body)) +
                    "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                    "Content-Security-Policy: " +
                    kPolicy +
                    "\r\nX-Content-Type-Options: nosniff\r\n"
                    "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
                    "\r\n" +
                    body;
  // A fresh connection's send buffer takes it whole; what does not fit is
  // not waited for.
  (void)sendSome(c.sock, out.data(), out.size());
  close(c.sock);
}

// The request line decides: no token, an answer from here; a stream, a
// stream thread if one is free; anything else, a request thread.
void LiveServer::Impl::dispatch(Connection c) {
  const std::string line = c.in.substr(0, c.in.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    refuse(c, 400, "400 Bad Request\n");
    return;
  }
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query =
      q == std::string::npos ? std::string() : target.substr(q + 1);
  if (!tokenMatches(queryValue(query, "token"), token)) {
    refuse(c, 403,
           "403 Forbidden: this address needs the token kvcapture printed "
           "with it\n");
    return;
  }
  c.showedToken = true;
  std::lock_guard<std::mutex> hold(lock);
  if (method == "GET" && path == "/events" && streamSlots < limits.streams) {
    ++streamSlots;
    streams.push_back(std::move(c));
    streamCv.notify_one();
    return;
  }
  // A stream beyond the cap is refused (503) on a request thread.
  requests.push_back(std::move(c));
  requestCv.notify_one();
}

// The head reader: waits on every connection between requests at once,
// reads what arrives, hands a whole head on and closes a connection whose
// head is late or too long.
void LiveServer::Impl::readHeads() {
  std::vector<Connection> heads;
  std::vector<SocketWatch> watches;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping) break;
      for (Connection& c : arrived) heads.push_back(std::move(c));
      arrived.clear();
    }
    // Too many waiting: the oldest that has not shown the token goes (the
    // oldest of all if every one has).
    while (heads.size() > limits.waiting) {
      auto victim =
          std::find_if(heads.begin(), heads.end(),
                       [](const Connection& c) { return !c.showedToken; });
      if (victim == heads.end()) victim = heads.begin();
      close(victim->sock);
      heads.erase(victim);
    }
    Clock::time_point soonest = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < heads.size();) {
      Connection& c = heads[i];
      const bool whole = c.in.find("\r\n\r\n") != std::string::npos;
      if (whole || c.in.size() > kMaxHead || c.due <= now) {
        Connection done = std::move(c);
        heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
        if (whole) {
          dispatch(std::move(done));
        } else if (done.in.size() > kMaxHead) {
          refuse(done, 431, "431 Request Header Fields Too Large\n");
        } else {
          close(done.sock);  // late: a head comes whole or not at all
        }
        continue;
      }
      soonest = std::min(soonest, c.due);
      ++i;
    }
    watches.clear();
    watches.push_back({waker.in});
    for (const Connection& c : heads) watches.push_back({c.sock});
    waitAnyReadable(watches,
                    heads.empty() ? -1 : std::max(1, millisUntil(soonest)));
    if (watches[0].ready) drainWaker(waker);
    for (size_t i = 0; i < heads.size();) {
      if (!watches[i + 1].ready) {
        ++i;
        continue;
      }
      Connection& c = heads[i];
      char buf[2048];
      const long n = receiveSome(c.sock, buf, sizeof buf);
      if (n > 0 || n == kWouldBlock) {
        if (n > 0) c.in.append(buf, static_cast<size_t>(n));
        ++i;
        continue;
      }
      close(c.sock);  // closed by the peer, or failed
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
      watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
  for (const Connection& c : heads) close(c.sock);
}

// A worker: answers one request at a time; a kept-alive connection goes back
// to the head reader, a stream's is closed when it ends.
void LiveServer::Impl::work(bool stream) {
  t_streamThread = stream;
  std::deque<Connection>& queue = stream ? streams : requests;
  std::condition_variable& cv = stream ? streamCv : requestCv;
  for (;;) {
    Connection c;
    {
      std::unique_lock<std::mutex> hold(lock);
      cv.wait(hold, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      c = std::move(queue.front());
      queue.pop_front();
    }
    ConnectionStream s(c.sock, std::move(c.in), limits);
    bool closed = false;
    const bool ok = http.answer(s, closed);
    if (stream || !ok || closed) {
      close(c.sock);
      if (stream) {
        std::lock_guard<std::mutex> hold(lock);
        --streamSlots;
        slotsCv.notify_all();
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!stopping) {
        arrived.push_back(
            {c.sock, s.rest(), Clock::now() + limits.headTime, true});
        c.sock = INVALID_SOCKET;
      }
    }
    if (c.sock != INVALID_SOCKET) {
      close(c.sock);
    } else {
      wake(waker);
    }
  }
}

LiveServer::LiveServer(LiveView& view, std::string key, Control control,
                       ServeLimits limits)
    : token(std::move(key)), impl(std::make_unique<Impl>(token, limits)) {
  httplib::Server& s = impl->http;
  s.new_task_queue = [] { return new InlineQueue; };
  s.set_default_headers({
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", kPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  s.set_socket_options(setListenSocketOptions);
  s.set_payload_max_length(4096);  // requests carry no body
  // The head reader has checked the token already; checked again here all
  // the same, on every path.
  s.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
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
    res.set_header("X-Frame-Number", std::to_string(image->number));
    res.set_content(image->png, "image/png");
  });
  s.Post("/capture",
         [control, &view](const httplib::Request& req, httplib::Response& res) {
           const std::string sensor = req.get_param_value("sensor");
           const std::string action = req.get_param_value("action");
           if (sensor.empty() || (action != "stop" && action != "start")) {
             res.status = 400;
             res.set_content("needs sensor and action=stop|start\n",
                             "text/plain; charset=utf-8");
             return;
           }
           // Not one this run captures from (never plugged, or left out by
           // --sensor): nothing to stop or start.
           if (!view.controls(sensor)) {
             res.status = 404;
             res.set_content("this run does not capture from that sensor\n",
                             "text/plain; charset=utf-8");
             return;
           }
           control(sensor, action == "start");
           res.status = 202;  // the tool's main thread carries it out
         });
  s.Get("/events", [this, &view](const httplib::Request&,
                                 httplib::Response& res) {
    // Streams come here on their own threads; one that found none free
    // comes on a request thread and is refused (the page tries again).
    if (!t_streamThread) {
      res.status = 503;
      res.set_header("Retry-After", "2");
      res.set_content("too many pages open\n", "text/plain; charset=utf-8");
      return;
    }
    auto cursor = std::make_shared<LiveView::Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&view, cursor, wait = impl->limits.streamKeepAlive](
            size_t, httplib::DataSink& sink) {
          std::string out;
          if (!view.nextUpdate(*cursor, wait, out)) {
            sink.done();
            return true;
          }
          if (out.empty()) out = ": still here\n\n";
          // A page that does not read blocks only this thread, until the
          // write time closes its connection.
          return sink.write(out.data(), out.size());
        });
  });
}

LiveServer::~LiveServer() { stop(); }

bool LiveServer::start(const ServeAddress& where, std::string& error) {
  httplib::Server& s = impl->http;
  host = where.host;
  if (where.port == 0) {
    boundPort = s.bind_to_any_port(where.host);
  } else {
    boundPort = s.bind_to_port(where.host, where.port) ? where.port : -1;
  }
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
  impl->http.lengthenBacklog();
  if (!makeWaker(impl->waker)) {
    error = "cannot start the web server: no socket for its own wake-up";
    return false;
  }
  try {
    impl->reader = std::thread([this] { impl->readHeads(); });
    for (int i = 0; i < impl->limits.requestThreads; ++i) {
      impl->workers.emplace_back([this] { impl->work(false); });
    }
    for (int i = 0; i < impl->limits.streams; ++i) {
      impl->workers.emplace_back([this] { impl->work(true); });
    }
    listener = std::thread([this] { impl->http.listen_after_bind(); });
  } catch (const std::system_error&) {
    error = "cannot start the web server's threads";
    stopThreads();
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

bool LiveServer::finishStreams(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> hold(impl->lock);
  return impl->slotsCv.wait_for(hold, within,
                                [this] { return impl->streamSlots == 0; });
}

void LiveServer::stop() {
  if (listener.joinable()) {
    impl->http.stop();
    listener.join();
  }
  stopThreads();
}

// Every connection is shut down, which ends each wait on it; the threads
// then see stopping and end.
void LiveServer::stopThreads() {
  {
    std::lock_guard<std::mutex> hold(impl->lock);
    impl->stopping = true;
    for (socket_t sock : impl->open) shutdownSocket(sock);
  }
  if (impl->waker.out != INVALID_SOCKET) wake(impl->waker);
  impl->requestCv.notify_all();
  impl->streamCv.notify_all();
  if (impl->reader.joinable()) impl->reader.join();
  for (std::thread& t : impl->workers) t.join();
  impl->workers.clear();
  // Those dispatched but not taken by a worker.
  for (auto* queue : {&impl->requests, &impl->streams}) {
    for (const Connection& c : *queue) impl->close(c.sock);
    queue->clear();
  }
  for (const Connection& c : impl->arrived) impl->close(c.sock);
  impl->arrived.clear();
  closeWaker(impl->waker);
}
