# SPDX-License-Identifier: Apache-2.0
# Cross-builds for Linux on arm64 with Debian's crossbuild-essential-arm64,
# against the arm64 libraries of Debian's multiarch (libpng-dev:arm64 and
# the rest, in /usr/lib/aarch64-linux-gnu; scripts/install-deps --arm64).
# ctest runs the programs under qemu-aarch64 (qemu-user), which takes the
# arm64 dynamic loader and libraries from those same folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers in /usr/include (and /usr/include/aarch64-linux-gnu), libraries
# and CMake packages in /usr/lib/aarch64-linux-gnu: never the build
# machine's /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake)
# pkg-config reads the arm64 .pc files alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(KV_QEMU_AARCH64 qemu-aarch64)
if(KV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_QEMU_AARCH64})
endif()
