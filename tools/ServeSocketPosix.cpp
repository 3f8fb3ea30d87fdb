// SPDX-License-Identifier: Apache-2.0
// ServeSocket on POSIX: SO_REUSEADDR, no SO_REUSEPORT.
#include <sys/socket.h>

#include "tools/ServeSocket.h"

void setListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
