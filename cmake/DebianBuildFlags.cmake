# SPDX-License-Identifier: Apache-2.0
# KV_DEBIAN_BUILDFLAGS: compile and link with the flags that Debian builds
# its packages with (dpkg-buildflags, every hardening feature on: fortify,
# stack protector, relro and BIND_NOW), so that `cmake --preset package`
# gives the same files whoever runs it. The "package" preset turns it on.
# Flags from the environment (CFLAGS, LDFLAGS, ...) come first, as usual.
option(KV_DEBIAN_BUILDFLAGS "Build with dpkg-buildflags (hardening=+all)" OFF)
if(KV_DEBIAN_BUILDFLAGS)
  find_program(KV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT KV_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "KV_DEBIAN_BUILDFLAGS=ON needs dpkg-buildflags (dpkg-dev)")
  endif()
  foreach(kind CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    # From the source folder: its -ffile-prefix-map maps that folder to ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${KV_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE kv_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${kv_deb_CFLAGS} ${kv_deb_CPPFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${kv_deb_CXXFLAGS} ${kv_deb_CPPFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kv_deb_LDFLAGS}")
  endforeach()
endif()
