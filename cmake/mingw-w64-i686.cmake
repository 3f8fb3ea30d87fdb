# SPDX-License-Identifier: Apache-2.0
# Cross-builds 32-bit Windows binaries on Linux with Debian's mingw-w64
# (g++-mingw-w64-i686-posix), for the 32-bit hosts that are still common;
# their tests run under 32-bit wine (wine32).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
