// SPDX-License-Identifier: Apache-2.0
// The live page's server against hostile and broken clients on this
// machine, with two cores shown to the process: clients that never send the
// token (idle, dripping a byte at a time, sending heads too long), pages that
// take every stream, and a stop while all of them are connected. The user's
// page still gets its stream and images, a stop ends every connection at
// once, a request head has a deadline of its own, and the stream cap holds
// and frees its slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tools/serve/LiveView.h"
#include "tools/serve/Serve.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A connection to 127.0.0.1:port, or -1. A small window: a reader that
// stops is felt soon.
int connectTo(int port, bool smallWindow = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  if (smallWindow) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(s.size());
}

// Reads until `until` appears, the peer closes or the time is over; what
// was read.
std::string readUntil(int fd, const std::string& until, milliseconds within) {
  std::string got;
  const auto due = steady_clock::now() + within;
  while (got.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(due - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the server closes fd within `within` (reading what it sends).
bool closedWithin(int fd, milliseconds within) {
  const auto due = steady_clock::now() + within;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(due - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Clients that never show the token: some connect and say nothing, some
// drip a head one byte every 100 ms and never finish it, some send whole
// heads without the token again and again. Each kind keeps its share of
// connections open until stop(), connecting again when the server closes
// one.
class Hostile {
 public:
  Hostile(int at, int count) : port(at) {
    for (int i = 0; i < count; ++i) fds.push_back(-1);
    thread = std::thread([this] { loop(); });
  }
  ~Hostile() { stop(); }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Connections open at the last pass.
  int open() const { return opened.load(); }
  // Connections the server has closed so far.
  int closedByServer() const { return closed.load(); }

 private:
  void loop() {
    const std::string head = "GET /image?sensor=A HTTP/1.1\r\nHost: x\r\n";
    size_t step = 0;
    while (!done) {
      int now = 0;
      for (size_t i = 0; i < fds.size(); ++i) {
        int& fd = fds[i];
        if (fd >= 0) {
          pollfd p{fd, POLLIN, 0};
          char buf[512];
          if (::poll(&p, 1, 0) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
            ::close(fd);
            fd = -1;
            closed += 1;
          }
        }
        if (fd < 0) fd = connectTo(port);
        if (fd < 0) continue;
        ++now;
        switch (i % 4) {
          case 0:  // idle
            break;
          case 1:
          case 2:  // a byte at a time, never the end
            (void)::send(fd, &head[step % head.size()], 1, MSG_NOSIGNAL);
            break;
          case 3:  // whole heads, no token
            (void)sendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
        }
      }
      opened = now;
      ++step;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  int port;
  std::vector<int> fds;
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::thread thread;
};

class LiveServeTest : public ::testing::Test {
 protected:
  // Two cores, as on a small machine: the server's threads are made on this
  // thread and keep its mask.
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    ASSERT_TRUE(view.start());
  }
  void TearDown() override {
    view.stop();
    if (server) server->stop();
    sched_setaffinity(0, sizeof before, &before);
  }
  void start(ServeLimits limits = {}) {
    server = std::make_unique<LiveServer>(
        view, token, [](const std::string&, bool) {}, limits);
    std::string error;
    ASSERT_TRUE(server->start(ServeAddress{}, error)) << error;
    view.event(plugged("A"));
    std::vector<unsigned char> px(64 * 64, 128);
    view.frame("A", 64, 64, 500, 500, px.data());
    for (int i = 0; i < 500 && !view.image("A"); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(view.image("A"));
  }
  static EventLine plugged(const std::string& sensor) {
    EventLine e;
    e.sensor = sensor;
    e.scannerId = "ID-" + sensor;
    e.event = "plugged";
    return e;
  }
  std::string get(const std::string& path) {
    return "GET " + path + (path.find('?') == std::string::npos ? "?" : "&") +
           "token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  // A stream opened as the page opens it; its socket once its first event
  // has come, or -1 with what came instead in `answer`.
  int openStream(std::string& answer, milliseconds within = seconds(3)) {
    const int fd = connectTo(server->port());
    if (fd < 0 || !sendAll(fd, get("/events"))) return -1;
    answer = readUntil(fd, "event: tile", within);
    if (answer.find("event: tile") == std::string::npos) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  cpu_set_t before;
  const std::string token = makeToken();
  LiveView view;
  std::unique_ptr<LiveServer> server;
};

// The user's page, 64 connections without the token open meanwhile: its
// stream's first event and an image each come within a second (3 s: the
// margin), again and again while the hostile clients keep at it; then a
// stop ends everything at once.
TEST_F(LiveServeTest, HostileClientsLeaveThePageItsStreamAndImages) {
  start();
  Hostile hostile(server->port(), 64);
  for (int i = 0; i < 100 && hostile.open() < 64; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(hostile.open(), 64);
  httplib::Client page("127.0.0.1", server->port());
  page.set_connection_timeout(3, 0);
  page.set_read_timeout(3, 0);
  page.set_write_timeout(3, 0);
  std::vector<int> streams;
  for (int round = 0; round < 4; ++round) {
    const auto begin = steady_clock::now();
    std::string answer;
    const int stream = openStream(answer);
    const auto streamTook = steady_clock::now() - begin;
    EXPECT_GE(stream, 0) << "round " << round << ": " << answer;
    if (stream >= 0) streams.push_back(stream);
    auto image = page.Get(("/image?sensor=A&token=" + token).c_str());
    ASSERT_TRUE(image) << "round " << round << " error "
                       << httplib::to_string(image.error()) << " after "
                       << (steady_clock::now() - begin).count() / 1e6
                       << " ms, the stream after " << streamTook.count() / 1e6
                       << " ms";
    EXPECT_EQ(image->status, 200);
    auto index = page.Get(("/?token=" + token).c_str());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_LT(steady_clock::now() - begin, seconds(3)) << "round " << round;
    std::this_thread::sleep_for(milliseconds(700));
  }
  // The dripping and idle ones are cut off after the head's time.
  EXPECT_GT(hostile.closedByServer(), 16);
  const auto begin = steady_clock::now();
  view.stop();
  server->stop();
  EXPECT_LT(steady_clock::now() - begin, seconds(1));
  for (int fd : streams) {
    EXPECT_TRUE(closedWithin(fd, milliseconds(500)));
    ::close(fd);
  }
}

// A stop with dripping clients, idle ones, streams and a page that stopped
// reading a large image all connected: it returns at once (well before any
// head's deadline or write time) and every connection is closed.
TEST_F(LiveServeTest, StopEndsEveryConnectionAtOnce) {
  ServeLimits limits;
  limits.headTime = seconds(20);  // so that only the stop can end them
  limits.writeTime = seconds(20);
  start(limits);
  {
    // Noise: a PNG of 9 MB, more than the sockets hold.
    std::vector<unsigned char> px(3000 * 3000);
    uint32_t x = 1;
    for (unsigned char& p : px)
      p = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    view.frame("B", 3000, 3000, 500, 500, px.data());
    for (int i = 0; i < 500 && !view.image("B"); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(view.image("B"));
  }
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, i % 2 ? "G" : ""));
    clients.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    const int fd = openStream(answer);
    ASSERT_GE(fd, 0) << answer;
    clients.push_back(fd);
  }
  {
    // Kept alive between two requests.
    const int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/live.css")));
    ASSERT_NE(readUntil(fd, "body", seconds(3)).find("200 OK"),
              std::string::npos);
    clients.push_back(fd);
  }
  for (int i = 0; i < 2; ++i) {
    // Stops reading the image at once: the server's thread waits to write.
    const int fd = connectTo(server->port(), true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, get("/image?sensor=B")));
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));  // all of them read
  const auto begin = steady_clock::now();
  view.stop();
  auto stopped = std::async(std::launch::async, [this] { server->stop(); });
  const bool inTime = stopped.wait_for(seconds(3)) == std::future_status::ready;
  const auto took = steady_clock::now() - begin;
  for (int fd : clients) {
    if (inTime) {
      EXPECT_TRUE(closedWithin(fd, milliseconds(500)));
    }
    ::close(fd);  // which lets a stop that waited for them end
  }
  stopped.wait();
  EXPECT_TRUE(inTime) << "stop waited for its clients";
  EXPECT_LT(took, seconds(1));
}

// A head that does not arrive whole within its time closes the connection,
// however steadily its bytes come; one too long is refused at once; a
// connection kept alive gets the same time for its next request.
TEST_F(LiveServeTest, ARequestHeadHasADeadlineInTotal) {
  ServeLimits limits;
  limits.headTime = milliseconds(600);
  start(limits);
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool drip;          // then a byte every 100 ms
    const char* reply;  // what comes before the close
  };
  const Case cases[] = {
      {"idle", "", false, ""},
      {"dripping", "GET /", true, ""},
      {"half a head", "GET /?token=" + token + " HTTP/1.1\r\n", false, ""},
      {"too long", "GET /?" + std::string(10000, 'a'), false, "431"},
  };
  for (const Case& c : cases) {
    const int fd = connectTo(server->port());
    ASSERT_GE(fd, 0) << c.name;
    if (!c.first.empty()) {
      ASSERT_TRUE(sendAll(fd, c.first)) << c.name;
    }
    const auto begin = steady_clock::now();
    std::string got;
    bool closed = false;
    while (steady_clock::now() - begin < seconds(3) && !closed) {
      if (c.drip) {
        (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) closed = true;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    const auto took = steady_clock::now() - begin;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.name << ": " << got;
    if (std::string(c.reply).empty()) {
      EXPECT_GT(took, milliseconds(200)) << c.name;  // 600 ms / 3
      EXPECT_EQ(got, "") << c.name;
    }
    ::close(fd);
  }
  // Kept alive: answered, then closed once its next head is late.
  const int fd = connectTo(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, get("/live.js")));
  EXPECT_NE(readUntil(fd, "200 OK", seconds(3)).find("200 OK"),
            std::string::npos);
  EXPECT_TRUE(closedWithin(fd, seconds(3)));
  ::close(fd);
}

// More connections waiting for a head than the server keeps: the oldest
// without the token are closed, a page that sends its head at once gets
// its answer, and a kept-alive page connection outlives the newcomers.
TEST_F(LiveServeTest, AFullWaitingRoomClosesTheOldestFirst) {
  ServeLimits limits;
  limits.waiting = 8;
  limits.headTime = seconds(20);
  start(limits);
  const int kept = connectTo(server->port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(sendAll(kept, get("/live.css")));
  ASSERT_NE(readUntil(kept, "body", seconds(3)).find("200 OK"),
            std::string::npos);
  std::vector<int> idle;
  for (int i = 0; i < 3 * static_cast<int>(limits.waiting); ++i) {
    idle.push_back(connectTo(server->port()));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_TRUE(closedWithin(idle.front(), seconds(3)));
  const int page = connectTo(server->port());
  ASSERT_GE(page, 0);
  ASSERT_TRUE(sendAll(page, get("/live.js")));
  EXPECT_NE(readUntil(page, "200 OK", seconds(3)).find("200 OK"),
            std::string::npos);
  ASSERT_TRUE(sendAll(kept, get("/live.js")));
  EXPECT_NE(readUntil(kept, "200 OK", seconds(3)).find("200 OK"),
            std::string::npos);
  for (int fd : idle) ::close(fd);
  ::close(page);
  ::close(kept);
}

// Streams up to the cap get in, one more gets 503 while the images are
// still served; a page that closes its stream frees its slot, and the one
// refused gets in when it tries again.
TEST_F(LiveServeTest, TheStreamCapHoldsAndAClosedStreamFreesItsSlot) {
  ServeLimits limits;
  limits.streamKeepAlive = milliseconds(100);  // a closed page is found soon
  start(limits);
  std::vector<int> streams;
  for (int i = 0; i < limits.streams; ++i) {
    std::string answer;
    const int fd = openStream(answer);
    ASSERT_GE(fd, 0) << "stream " << i << ": " << answer;
    streams.push_back(fd);
  }
  const auto refused = [this] {
    const int fd = connectTo(server->port());
    EXPECT_TRUE(sendAll(fd, get("/events")));
    const std::string answer = readUntil(fd, "pages open", seconds(3));
    ::close(fd);
    return answer;
  };
  const std::string answer = refused();
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Retry-After"), std::string::npos) << answer;
  httplib::Client page("127.0.0.1", server->port());
  page.set_read_timeout(3, 0);
  auto image = page.Get(("/image?sensor=A&token=" + token).c_str());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);

  ::close(streams.back());
  streams.pop_back();
  int again = -1;
  for (int i = 0; i < 50 && again < 0; ++i) {
    std::string tried;
    again = openStream(tried, milliseconds(500));
    if (again < 0) {
      EXPECT_NE(tried.find("503"), std::string::npos) << tried;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  EXPECT_GE(again, 0) << "the closed stream's slot was not freed";
  streams.push_back(again);
  EXPECT_NE(refused().find("503"), std::string::npos);
  for (int fd : streams) ::close(fd);
}

}  // namespace
