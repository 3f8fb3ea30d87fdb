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
#   README.md, LICENSE, NEWS.md, THIRD-PARTY-NOTICES.txt, licenses/
#   doc/              the guides and READMEs, their links leading inside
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
install(FILES LICENSE packaging/windows/THIRD-PARTY-NOTICES.txt
        DESTINATION . COMPONENT plugin)

# The documents: README.md and NEWS.md at the top, the guides of docs/ and
# the READMEs of kvcapture and the simulator in doc/, the pictures in
# doc/images/. Their links are rewritten for where they land
# (cmake/InstalledDoc.cmake): one to a shipped file leads to it in the ZIP,
# one to a file the ZIP lacks (a source file, the recorder's README) becomes
# its path in the sources as text. kv_zip_docs lists "source=place in the
# ZIP"; PackageZipWineTest follows every link of the unzipped documents.
set(kv_zip_docs README.md=README.md NEWS.md=NEWS.md
    tools/README.md=doc/kvcapture.md simulator/README.md=doc/simulator.md)
file(GLOB kv_guides RELATIVE ${PROJECT_SOURCE_DIR}/docs
     ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(guide IN LISTS kv_guides)
  list(APPEND kv_zip_docs docs/${guide}=doc/${guide})
endforeach()
file(GLOB kv_images RELATIVE ${PROJECT_SOURCE_DIR}/docs/images
     ${PROJECT_SOURCE_DIR}/docs/images/*.png)
set(kv_zip_files "")  # shipped as they are, linked to
foreach(image IN LISTS kv_images)
  list(APPEND kv_zip_files docs/images/${image}=doc/images/${image})
  install(FILES docs/images/${image} DESTINATION doc/images COMPONENT plugin)
endforeach()
set(kv_zip_doc ${PROJECT_BINARY_DIR}/package-zip-doc)
set(kv_zip_doc_outputs "")
foreach(doc IN LISTS kv_zip_docs)
  string(REPLACE "=" ";" doc "${doc}")
  list(GET doc 0 source)
  list(GET doc 1 place)
  get_filename_component(folder "${place}" DIRECTORY)
  # Every shipped file by its path from this one's folder.
  set(map "")
  foreach(other IN LISTS kv_zip_docs kv_zip_files)
    string(REPLACE "=" ";" other "${other}")
    list(GET other 0 other_source)
    list(GET other 1 other_place)
    file(RELATIVE_PATH relative "/zip/${folder}" "/zip/${other_place}")
    list(APPEND map "${other_source}=${relative}")
  endforeach()
  set(output ${kv_zip_doc}/${place})
  kv_rewritten_doc(${source} ${output} "${map}")
  list(APPEND kv_zip_doc_outputs ${output})
  if(NOT folder)
    set(folder .)
  endif()
  install(FILES ${output} DESTINATION ${folder} COMPONENT plugin)
endforeach()
add_custom_target(kv_zip_doc ALL DEPENDS ${kv_zip_doc_outputs})

# The debug information, apart from the shipped files: objcopy copies it
# from each DLL and program into <file>.debug beside it and links that to
# the file (.gnu_debuglink, with its CRC), and the ZIP gets the files
# stripped. gdb (and any debugger that reads .gnu_debuglink) finds the
# .debug file beside the DLL or program, or in its folder's .debug/.
find_program(KV_OBJCOPY NAMES ${KV_MINGW_TRIPLET}-objcopy objcopy REQUIRED)
set(kv_debug_targets "KvCaptureSuprema|${CMAKE_INSTALL_LIBDIR}")
if(TARGET ufsim)
  list(APPEND kv_debug_targets "ufsim|${KV_SIMULATOR_DIR}")
endif()
foreach(program kvcapture synth-print)
  if(TARGET ${program})
    list(APPEND kv_debug_targets "${program}|${CMAKE_INSTALL_BINDIR}")
  endif()
endforeach()
set(kv_debug_files "")
foreach(entry IN LISTS kv_debug_targets)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 destination)
  # Touched last, so that the .debug file is newer than the file it was
  # linked into, and made again only when that is linked again.
  set(file $<TARGET_FILE:${target}>)
  add_custom_command(OUTPUT ${target}.debug-stamp
    COMMAND ${KV_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${KV_OBJCOPY} --remove-section=.gnu_debuglink
            --add-gnu-debuglink=${file}.debug ${file}
    COMMAND ${CMAKE_COMMAND} -E touch ${file}.debug ${target}.debug-stamp
    DEPENDS ${target}
    VERBATIM)
  list(APPEND kv_debug_files ${target}.debug-stamp)
  install(FILES ${file}.debug DESTINATION ${destination} COMPONENT debug)
endforeach()
add_custom_target(kv_debug_files ALL DEPENDS ${kv_debug_files})

# Two ZIPs per architecture: kvcapture-<version>-windows-<arch>.zip, what
# users install, and kvcapture-<version>-windows-<arch>-debug.zip, the
# .debug files in the same folders, to unzip over it for debugging.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kvcapture)
set(CPACK_PACKAGE_VENDOR "The KvCapture developers")
set(CPACK_PACKAGE_FILE_NAME
    kvcapture-${PROJECT_VERSION}-windows-${kv_windows_arch})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL plugin dev tools debug)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
include(CPack)
cpack_add_component_group(release)
cpack_add_component_group(debug)
foreach(component plugin dev tools)
  cpack_add_component(${component} GROUP release)
endforeach()
cpack_add_component(debug GROUP debug)
