# SPDX-License-Identifier: Apache-2.0
# CLI11 for the Windows cross build. CLI11 is header-only, but Debian's
# package is installed for the build machine, and its CMake package points
# at /usr/include, which a cross compiler must not search. So its headers
# are copied into the build folder and find_package(CLI11) is pointed at a
# small package file there.
set(KV_CLI11_HEADERS /usr/include/CLI CACHE PATH
    "CLI11's headers (Debian's libcli11-dev)")
if(NOT EXISTS ${KV_CLI11_HEADERS}/CLI.hpp)
  message(FATAL_ERROR "No CLI11 headers in ${KV_CLI11_HEADERS}: "
                      "apt-get install libcli11-dev")
endif()
set(kv_cli11_root ${PROJECT_BINARY_DIR}/cli11)
file(COPY ${KV_CLI11_HEADERS} DESTINATION ${kv_cli11_root}/include)
file(WRITE ${kv_cli11_root}/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${kv_cli11_root}/include\")
endif()
")
set(CLI11_DIR ${kv_cli11_root} CACHE PATH "CLI11's package file" FORCE)
