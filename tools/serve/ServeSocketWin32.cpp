// SPDX-License-Identifier: Apache-2.0
// ServeSocket on Windows: SO_EXCLUSIVEADDRUSE, no SO_REUSEADDR; WSAPoll();
// the waker is a UDP socket on the loopback address that sends to itself.
#include "tools/serve/ServeSocket.h"

// Gives the Winsock calls the same results as their POSIX counterparts, with errors read through
// WSAGetLastError instead of errno. The waker is one socket in both roles: a datagram sent by wake
// arrives on the socket that waitAnyReadable polls, and stays there until drainWaker takes it.
void setListenSocketOptions(socket_t sock) {
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

void setListenBacklog(socket_t sock) { listen(sock, SOMAXCONN); }

bool setNonBlocking(socket_t sock) {
  u_long on = 1;
  return ioctlsocket(sock, FIONBIO, &on) == 0;
}

bool waitSocket(socket_t sock, bool write, int ms) {
  WSAPOLLFD p{};
  p.fd = sock;
  p.events = write ? POLLOUT : POLLIN;
  // SOCKET_ERROR is not 0 either, so a failed poll also returns true.
  return WSAPoll(&p, 1, ms < 0 ? 0 : ms) != 0;
}

void waitAnyReadable(std::vector<SocketWatch>& watches, int ms) {
  std::vector<WSAPOLLFD> p(watches.size());
  for (size_t i = 0; i < watches.size(); ++i) {
    p[i].fd = watches[i].sock;
    p[i].events = POLLIN;
  }
  const int rc = WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  for (size_t i = 0; i < watches.size(); ++i) {
    watches[i].ready = rc > 0 && p[i].revents != 0;
  }
}

long receiveSome(socket_t sock, char* data, size_t size) {
  const int n = recv(sock, data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long sendSome(socket_t sock, const char* data, size_t size) {
  const int n = send(sock, data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void shutdownSocket(socket_t sock) { shutdown(sock, SD_BOTH); }

void closeSocket(socket_t sock) { closesocket(sock); }

bool makeWaker(SocketWaker& waker) {
  const socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  // The port stays 0, so bind picks a free one and getsockname writes it back into a. Connecting
  // to that address lets wake send without naming a destination, and makes the socket drop
  // datagrams from other senders.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !setNonBlocking(s)) {
    closesocket(s);
    return false;
  }
  waker.in = waker.out = s;
  return true;
}

void wake(const SocketWaker& waker) {
  const char byte = 1;
  send(waker.out, &byte, 1, 0);
}

void drainWaker(const SocketWaker& waker) {
  char buf[64];
  // Each recv takes one datagram, so three wakes need three reads; the fourth fails because the
  // socket is non-blocking, which ends the loop.
  while (recv(waker.in, buf, sizeof buf, 0) > 0) {
  }
}

void closeWaker(SocketWaker& waker) {
  // in and out are the same handle, so it is closed once; the reset below makes a second
  // closeWaker do nothing.
  if (waker.in != INVALID_SOCKET) closesocket(waker.in);
  waker = SocketWaker{};
}
