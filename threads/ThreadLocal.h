// SPDX-License-Identifier: Apache-2.0
// KV_DYNAMIC_TLS: aligns a thread_local of a library that is loaded at run
// time (the plug-in, the simulator, the recorder) to 64 bytes. Each thread
// gets such a variable in a block of its own that glibc allocates on first
// use (through __tls_get_addr), with malloc. LeakSanitizer in GCC 12 guesses
// a block's bounds: one that starts 16 bytes into a page it takes for a
// glibc 2.19 block behind its header, and reads that "header" (there, the
// allocator's own chunk header) as the bounds. It then scans a range that is
// not memory and the process ends at exit with "Tracer caught signal 11"
// (every run for the recorder's 4-byte counter, whose blocks fall on such
// addresses 1 in 128). A block aligned to 64 never starts there. (The
// initial-exec model would avoid the block altogether, but GCC 12's null
// check under -fsanitize=undefined misreads an extern one.) ELF only.
// Put it after the name, on every declaration of the variable alike.
#pragma once

#if defined(__ELF__)
#define KV_DYNAMIC_TLS __attribute__((aligned(64)))
#else
#define KV_DYNAMIC_TLS
#endif
