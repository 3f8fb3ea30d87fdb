// SPDX-License-Identifier: Apache-2.0
// exit-status: ends the way it is told, for the test of the exit status that
// a Windows program's end leaves under wine (WineExitStatusTest.cmake).
//
//   exit-status crash    writes through a null pointer: an access violation
//                        that nothing handles
//   exit-status N        returns N from main
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exit-status crash|N\n");
    return 2;
  }
  if (std::strcmp(argv[1], "crash") == 0) {
    // Both volatile: the compiler may neither assume the pointer is null nor
    // drop the store through it.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::fprintf(stderr, "exit-status: the write through null went through\n");
    return 0;
  }
  return std::atoi(argv[1]);
}
