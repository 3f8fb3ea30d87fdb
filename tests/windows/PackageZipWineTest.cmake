# SPDX-License-Identifier: Apache-2.0
# The Windows ZIP: cpack writes it from the build (or ZIP, or the
# environment's KV_PACKAGE_ZIP, names one made already). It holds the
# binaries, the simulator, the headers, the CMake package, the documents
# (every link in them leading to a file in the ZIP) and
# the notices of what is linked in, and its binaries import Windows' own DLLs
# alone. Unzipped into a folder with a
# Japanese name and a space, under wine: kvcapture.exe --simulate --count 1
# captures and synth-print.exe runs. A host project built against the
# unzipped CMake package loads the plug-in and sees a simulated scanner.
# cmake -DRUN=wine-run -DBUILD_DIR=build -DWORK=folder -DOBJDUMP=objdump
#       -DTOOLCHAIN=toolchain.cmake -DGENERATOR=gen -DSOURCE_DIR=tests
#       -DVERSION=x.y.z [-DZIP=file.zip] -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(NOT ZIP AND DEFINED ENV{KV_PACKAGE_ZIP})
  # The release ZIP, made by .ci/run; relative to the source tree.
  get_filename_component(ZIP "$ENV{KV_PACKAGE_ZIP}" ABSOLUTE
                         BASE_DIR ${SOURCE_DIR}/..)
endif()
if(NOT ZIP)
  execute_process(COMMAND cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake
                          -B ${WORK}/cpack
                  RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  file(GLOB ZIP ${WORK}/cpack/kvcapture-${VERSION}-windows-*.zip)
  list(FILTER ZIP EXCLUDE REGEX "-debug\\.zip$")
  if(NOT result EQUAL 0 OR NOT ZIP)
    message(FATAL_ERROR "cpack made no ZIP (${result})\n${output}\n${errors}")
  endif()
endif()
get_filename_component(top ${ZIP} NAME)
string(REGEX REPLACE "\\.zip$" "" top "${top}")
if(NOT top MATCHES "^kvcapture-${VERSION}-windows-(x86_64|x86)$")
  message(FATAL_ERROR "${ZIP}: not named kvcapture-${VERSION}-windows-<arch>.zip")
endif()

set(unzipped "${WORK}/Entpackt 指紋")
file(MAKE_DIRECTORY ${unzipped})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP}
                WORKING_DIRECTORY ${unzipped} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unzip ${ZIP}")
endif()
set(root ${unzipped}/${top})

foreach(file bin/kvcapture.exe bin/synth-print.exe lib/KvCaptureSuprema.dll
             lib/kvcapture/sim/UFScannerC.dll
             lib/kvcapture/sim/libUFScannerC.dll.a
             lib/kvcapture/sim/UFScannerC.lib
             share/kvcapture/scenarios/demo
             include/kvcapture/KvCaptureBase.h
             include/kvcapture/KvCaptureVersion.h include/kvcapture/ufsim.h
             lib/cmake/KvCapture/KvCaptureConfig.cmake
             lib/cmake/KvCapture/KvCaptureConfigVersion.cmake
             lib/pkgconfig/kvcapture.pc
             README.md LICENSE NEWS.md doc/kvcapture.md doc/simulator.md
             doc/host.md doc/windows.md doc/images/synthetic-prints.png)
  if(NOT EXISTS ${root}/${file})
    message(SEND_ERROR "the ZIP has no ${file}")
  endif()
endforeach()

# Every link of the documents in the ZIP leads to a file in it.
file(GLOB_RECURSE docs RELATIVE ${root} ${root}/*.md)
foreach(doc IN LISTS docs)
  file(READ ${root}/${doc} text)
  get_filename_component(folder ${root}/${doc} DIRECTORY)
  string(REGEX MATCHALL "\\]\\([^) \n]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\]\\(([^)#]*).*$" "\\1" target "${link}")
    if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
      continue()
    endif()
    if(NOT EXISTS ${folder}/${target})
      message(SEND_ERROR "${doc}: the link to ${target} leads nowhere in the ZIP")
    endif()
  endforeach()
endforeach()

# Each notice, and what it must hold.
file(READ ${root}/THIRD-PARTY-NOTICES.txt notices)
foreach(pair "mingw-w64|winpthreads" "gcc-runtime|GCC RUNTIME LIBRARY EXCEPTION"
             "GPL-3|GNU GENERAL PUBLIC LICENSE" "zlib|License: Zlib"
             "CLI11|Upstream-Name: CLI11" "nlohmann-json|License: Expat"
             "cpp-httplib|MIT License")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 text)
  set(file ${root}/licenses/${name}.txt)
  if(NOT EXISTS ${file})
    message(SEND_ERROR "the ZIP has no licenses/${name}.txt")
    continue()
  endif()
  file(READ ${file} body)
  string(FIND "${body}" "${text}" at)
  string(FIND "${notices}" "licenses/${name}.txt" named)
  if(at EQUAL -1 OR named EQUAL -1)
    message(SEND_ERROR "licenses/${name}.txt lacks \"${text}\", or "
                       "THIRD-PARTY-NOTICES.txt does not name it")
  endif()
endforeach()
foreach(text winpthreads zlib "GCC Runtime Library Exception" CLI11
             nlohmann-json cpp-httplib)
  string(FIND "${notices}" "${text}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "THIRD-PARTY-NOTICES.txt does not name ${text}")
  endif()
endforeach()

# Nothing to install beside the binaries: they import Windows' own DLLs.
set(system advapi32.dll kernel32.dll msvcrt.dll shell32.dll user32.dll
           ws2_32.dll)
foreach(binary bin/kvcapture.exe bin/synth-print.exe lib/KvCaptureSuprema.dll
               lib/kvcapture/sim/UFScannerC.dll)
  execute_process(COMMAND ${OBJDUMP} -p ${root}/${binary}
                  OUTPUT_VARIABLE table RESULT_VARIABLE result)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "DLL Name: " "" import "${import}")
    string(TOLOWER "${import}" import)
    if(NOT import IN_LIST system)
      message(SEND_ERROR "${binary} imports ${import}, which the ZIP lacks")
    endif()
  endforeach()
endforeach()

# The unzipped copy runs, from another folder.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                        ${RUN} ${root}/bin/kvcapture.exe --simulate --count 1
                        --out captures
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 120)
file(GLOB images RELATIVE ${WORK}/captures ${WORK}/captures/*.png)
list(SORT images)
if(NOT result EQUAL 0 OR
   NOT images STREQUAL "Supr012345-0001.png;Supr067890-0001.png" OR
   NOT EXISTS ${WORK}/captures/index.html OR NOT output MATCHES "Entpackt")
  message(SEND_ERROR "the unzipped kvcapture.exe: ${result}, images "
                     "'${images}'\n${output}\n${errors}")
endif()
execute_process(COMMAND ${RUN} ${root}/bin/synth-print.exe --version
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output MATCHES "${VERSION}")
  message(SEND_ERROR "synth-print.exe --version: ${result}\n${output}\n${errors}")
endif()

# The debug ZIP beside it, unzipped over it: each DLL and program of the ZIP
# is stripped and names its .debug file (.gnu_debuglink), which objdump
# finds beside it, CRC and all, with the debug information in it.
string(REGEX REPLACE "\\.zip$" "-debug.zip" debug_zip "${ZIP}")
if(NOT EXISTS ${debug_zip})
  message(SEND_ERROR "no debug ZIP ${debug_zip} beside ${ZIP}")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${debug_zip}
                  WORKING_DIRECTORY ${unzipped} RESULT_VARIABLE result)
  foreach(file bin/kvcapture.exe bin/synth-print.exe lib/KvCaptureSuprema.dll
               lib/kvcapture/sim/UFScannerC.dll)
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${OBJDUMP} -h ${root}/${file} OUTPUT_VARIABLE shipped)
    execute_process(COMMAND ${OBJDUMP} -h ${root}/${file}.debug
                    OUTPUT_VARIABLE debug)
    execute_process(COMMAND ${OBJDUMP} -Wk ${root}/${file} OUTPUT_VARIABLE links)
    if(shipped MATCHES "\\.debug_info")
      message(SEND_ERROR "${file} in the ZIP is not stripped")
    endif()
    if(NOT debug MATCHES "\\.debug_info")
      message(SEND_ERROR "${file}.debug in the debug ZIP has no debug information")
    endif()
    if(NOT links MATCHES "Found separate debug info file: [^\n]*/${name}\\.debug")
      message(SEND_ERROR "${file} does not lead to its ${name}.debug:\n${links}")
    endif()
  endforeach()
endif()

# Windows hosts load the plug-in with LoadLibrary: the package's notes say so.
foreach(file lib/cmake/KvCapture/KvCaptureConfig.cmake lib/pkgconfig/kvcapture.pc)
  if(EXISTS ${root}/${file})
    file(READ ${root}/${file} text)
    if(text MATCHES "dlopen")
      message(SEND_ERROR "${file} of the Windows package speaks of dlopen")
    endif()
  endif()
endforeach()

# A host project of a Windows integrator, against the unzipped package. The
# hosts are narrow-character programs (argv, LoadLibraryA), so this copy is
# unzipped under an ASCII name.
set(root ${WORK}/plain/${top})
file(MAKE_DIRECTORY ${WORK}/plain)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP}
                WORKING_DIRECTORY ${WORK}/plain)
set(host ${WORK}/host)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/windows/consumer
                        -B ${host} -G ${GENERATOR}
                        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                        -DCMAKE_PREFIX_PATH=${root}
                        -DEXPECTED_VERSION=${VERSION}
                        -DHOST_SOURCE=${SOURCE_DIR}/install/InstalledHost.cpp
                        -DSIMULATOR_HOST_SOURCE=${SOURCE_DIR}/install/SimulatorHost.cpp
                        -DDLFCN_DIR=${SOURCE_DIR}/win32
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(result EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${host}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the host project against the package: ${result}\n"
                      "${output}\n${errors}")
endif()
file(READ ${host}/plugin-path plugin)
string(FIND "${plugin}" "${root}" inside)
if(NOT inside EQUAL 0)
  message(SEND_ERROR "KvCapture::plugin is ${plugin}, not in ${root}")
endif()
foreach(program host simulator-host)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                          ${RUN} ${host}/${program}.exe ${plugin}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${program} on the package: ${result}\n${output}\n${errors}")
  endif()
endforeach()
