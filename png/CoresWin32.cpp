// SPDX-License-Identifier: Apache-2.0
// usableCores on Windows: the processors of the process's affinity mask.
#include <windows.h>

#include <thread>

#include "png/EncoderPool.h"

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
