# SPDX-License-Identifier: Apache-2.0
# Every third-party library that the shipped programs and libraries are built
# with has its notice in debian/copyright. It lists the headers that the
# compiler read for them (the build's dependency files, outside the tests and
# benchmarks) and the shared libraries they load (their ELF dependencies),
# finds the Debian package of each, and fails for a package that
# debian/copyright does not name. The compiler's and the C library's own
# packages need none.
#   cmake -DBUILD_DIR=<build> -DCOPYRIGHT=<debian/copyright>
#         -DBINARIES=<file>|<file>... [-DNINJA=<ninja>] -P Notices.cmake
cmake_policy(VERSION 3.25)

# The compiler, its runtime and the C library.
set(system_packages "^(libc6|libc6-dev|libc-dev-bin|linux-libc-dev|libgcc-s1|libstdc\\+\\+6|libstdc\\+\\+-[0-9]+-dev|libgcc-[0-9]+-dev|gcc-[0-9]+|cpp-[0-9]+|libclang-common-[0-9]+-dev|libclang-rt-[0-9]+-dev|lib(a|t|ub|l|hwa)san[0-9]+)$")

# Headers: from the Makefiles' dependency files, or from ninja's log.
set(headers "")
if(EXISTS ${BUILD_DIR}/.ninja_deps)
  execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t deps
                  OUTPUT_VARIABLE deps COMMAND_ERROR_IS_FATAL ANY)
  # Targets of the tests and benchmarks start at their folder.
  string(REGEX REPLACE "\n(tests|bench)/[^\n]*(\n    [^\n]*)*" "" deps "${deps}")
  string(REGEX MATCHALL "\n    (/[^\n]*)" lines "${deps}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    list(APPEND headers ${line})
  endforeach()
else()
  file(GLOB_RECURSE depfiles ${BUILD_DIR}/*.o.d)
  list(FILTER depfiles EXCLUDE REGEX "^${BUILD_DIR}/(tests|bench)/")
  if(NOT depfiles)
    message(FATAL_ERROR "no dependency files (*.o.d) under ${BUILD_DIR}: "
                        "build it first")
  endif()
  foreach(depfile IN LISTS depfiles)
    file(READ ${depfile} text)
    string(REGEX MATCHALL "/usr/[^ \\\n:]+" found "${text}")
    list(APPEND headers ${found})
  endforeach()
endif()
list(FILTER headers INCLUDE REGEX "^/usr/")
list(REMOVE_DUPLICATES headers)

# Shared libraries the binaries load.
string(REPLACE "|" ";" binaries "${BINARIES}")
file(GET_RUNTIME_DEPENDENCIES
     LIBRARIES ${binaries}
     RESOLVED_DEPENDENCIES_VAR libraries
     UNRESOLVED_DEPENDENCIES_VAR unresolved
     PRE_EXCLUDE_REGEXES "^UFScannerC\\.dll$")
if(unresolved)
  message(FATAL_ERROR "libraries not found: ${unresolved}")
endif()

# Their Debian packages, asked of dpkg at once; dpkg knows a file by the
# path it installed, which on a merged /usr may be the /lib one, or the
# real path of a link.
set(paths "")
foreach(file IN LISTS headers libraries)
  file(REAL_PATH ${file} real)
  foreach(candidate ${file} ${real})
    string(REGEX REPLACE "^/usr/lib/" "/lib/" other ${candidate})
    list(APPEND paths ${candidate} ${other})
    set(asked_${candidate} ${file})
    set(asked_${other} ${file})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES paths)
execute_process(COMMAND dpkg-query -S ${paths} OUTPUT_VARIABLE out
                ERROR_QUIET)
string(REPLACE "\n" ";" lines "${out}")
set(packages "")
foreach(line IN LISTS lines)
  # "pkg: /path", or "pkg:amd64, pkg:arm64: /path" where the file comes
  # with more than one architecture's package.
  if(line MATCHES "^([^:,]+)[^/]*: (/.*)$")
    set(owner ${CMAKE_MATCH_1})
    set(file ${asked_${CMAKE_MATCH_2}})
    set(owned_${file} TRUE)
    if(NOT owner MATCHES "${system_packages}")
      list(APPEND packages ${owner})
      set(why_${owner} ${file})
    endif()
  endif()
endforeach()
foreach(file IN LISTS headers libraries)
  if(NOT owned_${file})
    message(FATAL_ERROR "${file}: no Debian package holds it, so this test "
                        "cannot tell its notice")
  endif()
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)

file(READ ${COPYRIGHT} copyright)
set(missing "")
foreach(package IN LISTS packages)
  string(REGEX REPLACE "([+.])" "\\\\\\1" pattern "${package}")
  if(NOT copyright MATCHES "[( ]${pattern}[,)]")
    list(APPEND missing "${package} (${why_${package}})")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "debian/copyright has no notice for:\n  ${missing}")
endif()
list(JOIN packages ", " packages)
message(STATUS "notices in debian/copyright for: ${packages}")
