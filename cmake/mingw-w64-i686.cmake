# SPDX-License-Identifier: Apache-2.0
# Cross-builds 32-bit Windows binaries on Linux with Debian's mingw-w64
# (g++-mingw-w64-i686-posix), for the 32-bit hosts that are still common;
# their tests run under 32-bit wine (wine32).
set(CMAKE_SYSTEM_PROCESSOR x86)
# Floating point in SSE2 registers, not on the x87 stack: the synthetic
# prints' arithmetic runs about as fast as in the 64-bit build. The minimum
# processor is then one with SSE2 (Pentium 4, Athlon 64), which every 32-bit
# Windows that runs today's hosts has (Windows 8 and later require it).
# 32-bit Windows keeps the stack aligned to 4 bytes only; -mstackrealign
# aligns it in the functions that keep SSE values there, so that a thread or
# callback entered from the host's or the SDK's code is safe.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(KV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
