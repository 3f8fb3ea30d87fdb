# SPDX-License-Identifier: Apache-2.0
# Man pages written by help2man from a program's own --help and --version,
# so that they follow its options; an include file adds the sections that
# --help does not have.
#   kv_man_page(TARGET name NAME "one-line summary" INCLUDE file.h2m[.in]
#               COMPONENT component [VERSION version])
# An include file named *.in is configured first (@VAR@ only). VERSION is for
# a program without --version.
# KV_MANPAGES: AUTO builds them when help2man is found (and the programs can
# run here: not instrumented, and not cross-compiled unless through an
# emulator, CMAKE_CROSSCOMPILING_EMULATOR, such as qemu-aarch64 for arm64),
# ON requires them, OFF leaves them out.
set(KV_MANPAGES AUTO CACHE STRING "Man pages with help2man: AUTO, ON or OFF")
set_property(CACHE KV_MANPAGES PROPERTY STRINGS AUTO ON OFF)
if(NOT KV_MANPAGES STREQUAL "OFF")
  find_program(KV_HELP2MAN help2man)
  find_program(KV_GZIP gzip)
endif()
set(kv_programs_run ON)
if(KV_SANITIZE OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
  set(kv_programs_run OFF)
endif()
if(KV_MANPAGES STREQUAL "ON")
  if(NOT KV_HELP2MAN OR NOT KV_GZIP)
    message(FATAL_ERROR "KV_MANPAGES=ON needs help2man and gzip")
  endif()
  if(NOT kv_programs_run)
    message(FATAL_ERROR "KV_MANPAGES=ON needs programs that run here "
                        "(no sanitizer; cross-compiled only with "
                        "CMAKE_CROSSCOMPILING_EMULATOR)")
  endif()
  set(kv_manpages ON)
elseif(KV_MANPAGES STREQUAL "AUTO" AND KV_HELP2MAN AND KV_GZIP
       AND kv_programs_run)
  set(kv_manpages ON)
else()
  set(kv_manpages OFF)
endif()

function(kv_man_page)
  cmake_parse_arguments(ARG "" "TARGET;NAME;INCLUDE;COMPONENT;VERSION" ""
                        ${ARGN})
  if(NOT kv_manpages)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(page ${dir}/${ARG_TARGET}.1)
  set(include ${ARG_INCLUDE})
  if(include MATCHES "\\.in$")
    get_filename_component(name ${include} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    configure_file(${include} ${dir}/${name} @ONLY)
    set(include ${dir}/${name})
  endif()
  file(MAKE_DIRECTORY ${dir})
  set(version_option "")
  if(ARG_VERSION)
    set(version_option "--version-string=${ARG_VERSION}")
  endif()
  # help2man runs the program through a shell: an emulator goes in front
  # of it in the same word.
  set(program $<TARGET_FILE:${ARG_TARGET}>)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(program "${emulator} ${program}")
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${KV_HELP2MAN} --no-info --section=1 "--name=${ARG_NAME}"
            ${version_option}
            --include=${include} --output=${page} ${program}
    COMMAND ${KV_GZIP} -9nkf ${page}
    DEPENDS ${ARG_TARGET} ${include}
    VERBATIM)
  add_custom_target(${ARG_TARGET}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${ARG_COMPONENT})
endfunction()
