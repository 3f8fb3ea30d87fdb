// SPDX-License-Identifier: Apache-2.0
// usableCores on Linux: the process's affinity mask (taskset), which the
// count of online processors ignores.
#include <sched.h>

#include <thread>

#include "png/EncoderPool.h"

unsigned usableCores() {
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
