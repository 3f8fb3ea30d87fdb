// SPDX-License-Identifier: Apache-2.0
// ServeSocket: the socket calls of the live page's server, one file per OS
// (ServeSocketPosix.cpp, ServeSocketWin32.cpp).
//
// The listening socket's options, in place of cpp-httplib's defaults, which
// let a second program bind the same port (SO_REUSEPORT on Linux,
// SO_REUSEADDR on Windows) and take over part of its connections. Here a
// port in use is refused: on POSIX SO_REUSEADDR alone (a port left in
// TIME_WAIT by the last run can be bound again), on Windows
// SO_EXCLUSIVEADDRUSE.
//
// The connections' calls never wait longer than they are told: every
// connection is non-blocking, and a wait is a poll with a time limit.
#pragma once

#include <httplib.h>

#include <vector>

void setListenSocketOptions(socket_t sock);
// A longer queue of connections not yet accepted than cpp-httplib's 5, so
// that a burst of connections from another process does not make the
// page's wait for a retransmitted SYN (POSIX; Windows keeps the first).
void setListenBacklog(socket_t sock);

// Makes a connection non-blocking; false if it cannot.
bool setNonBlocking(socket_t sock);
// Waits up to ms for sock to be readable (write false) or writable; true
// once it is, or once it has failed (the next call then says so).
bool waitSocket(socket_t sock, bool write, int ms);
struct SocketWatch {
  socket_t sock;
  bool ready = false;  // readable, closed by the peer or failed
};
// Waits up to ms (-1: no limit) for any of them to be ready and marks those.
void waitAnyReadable(std::vector<SocketWatch>& watches, int ms);
// What receiveSome and sendSome return for "nothing now, try later".
constexpr long kWouldBlock = -2;
// Bytes received (> 0), 0 once the peer has closed, -1 on an error, or
// kWouldBlock.
long receiveSome(socket_t sock, char* data, size_t size);
// Bytes sent (> 0), -1 on an error (the peer gone), or kWouldBlock.
long sendSome(socket_t sock, const char* data, size_t size);
// Ends both directions: every wait on it returns and every call fails.
void shutdownSocket(socket_t sock);
void closeSocket(socket_t sock);

// Wakes a waitAnyReadable that watches `in`.
struct SocketWaker {
  socket_t in = INVALID_SOCKET;
  socket_t out = INVALID_SOCKET;
};
bool makeWaker(SocketWaker& waker);
void wake(const SocketWaker& waker);
void drainWaker(const SocketWaker& waker);
void closeWaker(SocketWaker& waker);
