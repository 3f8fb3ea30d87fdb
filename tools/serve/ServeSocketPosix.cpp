// SPDX-License-Identifier: Apache-2.0
// ServeSocket on POSIX: SO_REUSEADDR, no SO_REUSEPORT; poll(); the waker is
// a socket pair.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/serve/ServeSocket.h"

// Wraps POSIX socket calls so that "nothing now" and "failed" come back as different return
// values, letting a caller alternate transfers with timed polls. A connection has to go through
// setNonBlocking first, or receiveSome and sendSome may block. The waker's pair is used one way:
// wake writes to out, a poll that watches in returns, and drainWaker empties it so that the next
// poll can sleep again.
void setListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void setListenBacklog(socket_t sock) { listen(sock, SOMAXCONN); }

bool setNonBlocking(socket_t sock) {
  const int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool waitSocket(socket_t sock, bool write, int ms) {
  pollfd p{sock, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    // A negative ms becomes 0, a check without waiting, because poll would take it as no limit.
    rc = poll(&p, 1, ms < 0 ? 0 : ms);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

void waitAnyReadable(std::vector<SocketWatch>& watches, int ms) {
  std::vector<pollfd> p;
  p.reserve(watches.size());
  for (const SocketWatch& w : watches) p.push_back({w.sock, POLLIN, 0});
  const int rc = poll(p.data(), p.size(), ms);
  for (size_t i = 0; i < watches.size(); ++i) {
    // An interrupted or failed poll gives -1, so nothing is marked. POLLHUP and POLLERR arrive
    // unasked, hence the test against 0 rather than POLLIN.
    watches[i].ready = rc > 0 && p[i].revents != 0;
  }
}

long receiveSome(socket_t sock, char* data, size_t size) {
  const ssize_t n = recv(sock, data, size, 0);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock
                                                                   : -1;
}

long sendSome(socket_t sock, const char* data, size_t size) {
  // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
  // process.
  const ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock
                                                                   : -1;
}

void shutdownSocket(socket_t sock) { shutdown(sock, SHUT_RDWR); }

void closeSocket(socket_t sock) { close(sock); }

bool makeWaker(SocketWaker& waker) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return false;
  }
  waker.in = fds[0];
  waker.out = fds[1];
  setNonBlocking(waker.in);
  setNonBlocking(waker.out);
  return true;
}

void wake(const SocketWaker& waker) {
  const char byte = 1;
  // A full pair already wakes the reader.
  (void)send(waker.out, &byte, 1, MSG_NOSIGNAL);
}

void drainWaker(const SocketWaker& waker) {
  char buf[64];
  // Relies on in being non-blocking: 100 pending bytes take reads of 64 and 36, then -1 ends the
  // loop.
  while (recv(waker.in, buf, sizeof buf, 0) > 0) {
  }
}

void closeWaker(SocketWaker& waker) {
  if (waker.in != INVALID_SOCKET) close(waker.in);
  if (waker.out != INVALID_SOCKET) close(waker.out);
  waker = SocketWaker{};
}
