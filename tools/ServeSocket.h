// SPDX-License-Identifier: Apache-2.0
// ServeSocket: the options of the live page's listening socket, in place of
// cpp-httplib's defaults, which let a second program bind the same port
// (SO_REUSEPORT on Linux, SO_REUSEADDR on Windows) and take over part of its
// connections. Here a port in use is refused: on POSIX SO_REUSEADDR alone
// (a port left in TIME_WAIT by the last run can be bound again), on Windows
// SO_EXCLUSIVEADDRUSE. One file per OS (ServeSocketPosix.cpp,
// ServeSocketWin32.cpp).
#pragma once

#include <httplib.h>

void setListenSocketOptions(socket_t sock);
