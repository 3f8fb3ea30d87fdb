# SPDX-License-Identifier: Apache-2.0
# The Windows package: one ZIP per architecture, from the install tree
# (cpack --preset windows, or cpack -G ZIP in the build folder), named
# kvcapture-<version>-windows-<x86_64|x86>.zip. It holds
#   bin/              kvcapture.exe, synth-print.exe
#   lib/              KvCaptureSuprema.dll, the plug-in
#   lib/kvcapture/sim/  the simulator's UFScannerC.dll and its import library
#   share/kvcapture/scenarios/  the simulator's scenarios
#   include/kvcapture/  the headers
#   lib/cmake/KvCapture/, lib/pkgconfig/  the CMake package and kvcapture.pc
#   README.md, LICENSE, NEWS.md, THIRD-PARTY-NOTICES.txt, licenses/, doc/
# The runtime that mingw-w64 links into every binary (its C runtime start-up
# code, winpthreads, libgcc and libstdc++ under the GCC Runtime Library
# Exception) and zlib, CLI11, nlohmann-json and cpp-httplib carry their
# notices: the copyright files of the Debian packages the build used (for
# cpp-httplib the LICENSE of its source package, beside the header), copied
# here at configure time, so the texts are those of the code linked in.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kv_windows_arch x86_64)
else()
  set(kv_windows_arch x86)
endif()
# The Debian name of the toolchain's architecture: x86-64 or i686.
string(REGEX REPLACE "-w64-mingw32$" "" kv_mingw_arch "${KV_MINGW_TRIPLET}")
string(REPLACE "_" "-" kv_mingw_arch "${kv_mingw_arch}")

# licenses/<name>.txt from /usr/share/doc/<package>/copyright.
set(kv_notices
  "mingw-w64|/usr/share/doc/mingw-w64-${kv_mingw_arch}-dev/copyright"
  "gcc-runtime|/usr/share/doc/gcc-mingw-w64-base/copyright"
  "GPL-3|/usr/share/common-licenses/GPL-3"
  "zlib|/usr/share/doc/libz-mingw-w64/copyright"
  "CLI11|/usr/share/doc/libcli11-dev/copyright"
  "nlohmann-json|/usr/share/doc/nlohmann-json3-dev/copyright")
# (KV_HTTPLIB_HEADER: cmake/WindowsHttplib.cmake, with the tools.)
if(KV_HTTPLIB_HEADER)
  get_filename_component(kv_httplib_dir "${KV_HTTPLIB_HEADER}" DIRECTORY)
  list(APPEND kv_notices "cpp-httplib|${kv_httplib_dir}/LICENSE")
endif()
set(kv_licenses ${PROJECT_BINARY_DIR}/package-licenses)
foreach(notice IN LISTS kv_notices)
  string(REPLACE "|" ";" notice "${notice}")
  list(GET notice 0 name)
  list(GET notice 1 source)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "No notice for the Windows package: ${source} is "
                        "missing (scripts/install-deps --windows)")
  endif()
  configure_file(${source} ${kv_licenses}/${name}.txt COPYONLY)
  install(FILES ${kv_licenses}/${name}.txt DESTINATION licenses
          COMPONENT plugin)
endforeach()
install(FILES README.md LICENSE NEWS.md
              packaging/windows/THIRD-PARTY-NOTICES.txt
        DESTINATION . COMPONENT plugin)
install(FILES tools/README.md DESTINATION doc RENAME kvcapture.md
        COMPONENT tools)
install(FILES simulator/README.md DESTINATION doc RENAME simulator.md
        COMPONENT tools)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kvcapture)
set(CPACK_PACKAGE_VENDOR "The KvCapture developers")
set(CPACK_PACKAGE_FILE_NAME
    kvcapture-${PROJECT_VERSION}-windows-${kv_windows_arch})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
