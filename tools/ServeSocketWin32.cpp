// SPDX-License-Identifier: Apache-2.0
// ServeSocket on Windows: SO_EXCLUSIVEADDRUSE, no SO_REUSEADDR.
#include "tools/ServeSocket.h"

void setListenSocketOptions(socket_t sock) {
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}
