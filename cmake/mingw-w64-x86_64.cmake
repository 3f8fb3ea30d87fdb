# SPDX-License-Identifier: Apache-2.0
# Cross-builds 64-bit Windows binaries on Linux with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
