// SPDX-License-Identifier: Apache-2.0
// Runnable: the body of a thread. Thread runs run() on a thread of its own
// and takes run()'s result as the thread's exit value. The Runnable must
// outlive the thread that runs it.
#pragma once

#include <stdint.h>

class Runnable {
 public:
  virtual ~Runnable();
  // The thread body; its result becomes the thread's exit value.
  virtual int32_t run() = 0;
};
