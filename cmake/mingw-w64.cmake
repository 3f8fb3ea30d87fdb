# SPDX-License-Identifier: Apache-2.0
# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and KV_MINGW_TRIPLET and includes this. Debian's
# POSIX-thread compilers (over winpthreads); tests run under wine through
# scripts/wine-run, which ctest uses as the emulator and which tells a 32-bit
# program from a 64-bit one.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLET})
# A prefix of Windows files that a project names (-DCMAKE_PREFIX_PATH=<the
# unzipped package>) is a root of its own: find_package() looks there, as in
# a native build, and still never in Linux's /usr.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(KV_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_TOOLCHAIN_ROOT}/scripts/wine-run)

# The C and C++ runtimes and winpthreads are linked into every program and
# DLL, so nothing but Windows' own DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
