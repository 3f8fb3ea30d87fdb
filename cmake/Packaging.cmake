# SPDX-License-Identifier: Apache-2.0
# Debian packages, one per install component:
#   kvcapture-plugin  the plug-in alone
#   kvcapture-dev     <kvcapture/KvCaptureBase.h>, <kvcapture/KvCaptureVersion.h>,
#                     the CMake package and kvcapture.pc
#   kvcapture-tools   kvcapture, synth-print, ufsrec-scenario and their man
#                     pages, the simulator with <kvcapture/ufsim.h>, its
#                     scenarios and kvcapture-scenario(5), the recording SDK
#   python3-kvcapture the Python module kvcapture (python/CMakeLists.txt)
# and their debug symbols in kvcapture-plugin-dbgsym, kvcapture-tools-dbgsym
# and python3-kvcapture-dbgsym.
# Configure with the "package" preset (prefix /usr, Debian's build flags),
# build, then run `cpack --preset package` (or `cpack -G DEB` in the build
# folder).
set(KV_PACKAGE_MAINTAINER "KvCapture developers <kvcapture@example.org>"
    CACHE STRING "Maintainer of the Debian packages: Name <address>")

# The release's number is in three places that must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kv_changelog_top
     LIMIT_COUNT 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md kv_news_release
     REGEX "^## ${PROJECT_VERSION}$")
if(NOT kv_changelog_top MATCHES "^kvcapture \\(${PROJECT_VERSION}\\) " OR
   NOT kv_news_release)
  message(FATAL_ERROR "Release ${PROJECT_VERSION} needs an entry at the top of "
                      "packaging/changelog and a \"## ${PROJECT_VERSION}\" "
                      "section in NEWS.md")
endif()

set(kv_components plugin dev)
if(KV_BUILD_SIMULATOR)
  list(APPEND kv_components tools)
endif()
if(TARGET _kvcapture)
  list(APPEND kv_components python)
endif()
# The package of each component, which names its doc folder.
foreach(component plugin dev tools)
  set(kv_package_of_${component} kvcapture-${component})
endforeach()
set(kv_package_of_python python3-kvcapture)

# Every package carries the copyright file, the changelog, NEWS and the
# READMEs that concern it, compressed as Debian's tools do it (gzip -9n: no
# name, no time stamp, so that the files are the same on every architecture).
find_program(KV_GZIP gzip)
set(kv_doc ${PROJECT_BINARY_DIR}/package-doc)
# kv_package_doc(component source [name]): source, as name.gz when gzip is
# found (plain on Windows), in the component's doc folder.
set(kv_doc_outputs "")
function(kv_package_doc component source)
  get_filename_component(name ${source} NAME)
  if(ARGC GREATER 2)
    set(name ${ARGV2})
  endif()
  set(destination ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kv_package_of_${component}})
  if(NOT KV_GZIP OR WIN32)
    install(FILES ${source} DESTINATION ${destination} RENAME ${name}
            COMPONENT ${component})
    return()
  endif()
  set(output ${kv_doc}/${component}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kv_doc}/${component}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${kv_doc}/${component}/${name}
    COMMAND ${KV_GZIP} -9nf ${kv_doc}/${component}/${name}
    DEPENDS ${source}
    VERBATIM)
  set(kv_doc_outputs ${kv_doc_outputs} ${output} PARENT_SCOPE)
  install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()
foreach(component IN LISTS kv_components)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kv_package_of_${component}}
          COMPONENT ${component})
  kv_package_doc(${component} ${PROJECT_SOURCE_DIR}/packaging/changelog)
  kv_package_doc(${component} ${PROJECT_SOURCE_DIR}/NEWS.md)
  kv_package_doc(${component} ${PROJECT_SOURCE_DIR}/README.md)
endforeach()
# The udev rule template for real scanners, with the plug-in.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-kvcapture-scanner.rules
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvcapture-plugin/examples
          COMPONENT plugin)
endif()
if(KV_BUILD_SIMULATOR)
  kv_package_doc(tools ${PROJECT_SOURCE_DIR}/simulator/README.md
                 README.simulator.md)
  if(KV_BUILD_TOOLS)
    kv_package_doc(tools ${PROJECT_SOURCE_DIR}/tools/README.md README.tools.md)
  endif()
  if(TARGET ufsrec)
    kv_package_doc(tools ${PROJECT_SOURCE_DIR}/recorder/README.md
                   README.recorder.md)
  endif()
endif()
if(TARGET _kvcapture)
  kv_package_doc(python ${PROJECT_SOURCE_DIR}/docs/python.md README.python.md)
endif()
add_custom_target(kv_package_doc ALL DEPENDS ${kv_doc_outputs})

# The package's notes on lintian's warnings that it has by design.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME kvcapture-plugin COMPONENT plugin)
endif()

set(CPACK_PACKAGE_NAME kvcapture)
set(CPACK_PACKAGE_VENDOR "The KvCapture developers")
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${kv_components})
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME kvcapture-plugin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
# The plug-in sits in a folder of the dynamic loader: refresh its cache.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "fingerprint-scanner capture plug-in for recognition hosts
libKvCaptureSuprema.so is a plug-in that a host fingerprint-recognition
library loads with dlopen to capture fingerprint images from USB scanners.
It loads the scanner vendor's SDK, UFScannerC.dll, by file name, reports
scanners as they are plugged in and pulled out, runs one capture loop per
scanner and streams finger events and images to the host through callbacks.
.
This package holds the plug-in; kvcapture-dev has the headers of its
interface.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kvcapture-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "capture tool and scanner simulator for the KvCapture plug-in
kvcapture loads the capture plug-in as a recognition host does, logs every
scanner and finger event, and saves each capture as a PNG file with an
index page beside them; fingerprint images are biometric data, and the
folder and files it writes are readable by their owner alone.
.
With --simulate it runs on the bundled scanner simulator, a stand-in
UFScannerC.dll that behaves like a bank of optical scanners and serves
synthetic fingerprints, with its scenarios and the header kvcapture/ufsim.h
for tests that drive it. synth-print writes synthetic fingerprints to
files.")

# The module is built for Debian's CPython 3.11 (its ABI tag is in the file
# name), and drives the simulator of kvcapture-tools.
set(CPACK_COMPONENT_PYTHON_DEPENDS plugin tools)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kvcapture)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python module to capture fingerprints through the KvCapture plug-in
The module kvcapture loads the capture plug-in as a recognition host does
and hands its finger events and images to Python, each image a numpy
array; kvcapture.simulator drives the bundled scanner simulator (attach
and pull scanners, place fingers, fail SDK calls, read the call log), and
a pytest plugin gives every test a fresh bank of simulated scanners
(the fixture scanner_bank). Fingerprint images are biometric data.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME kvcapture-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "development files for hosts of the KvCapture capture plug-in
The headers of the plug-in's interface, kvcapture/KvCaptureBase.h and
kvcapture/KvCaptureVersion.h, the CMake package, for
find_package(KvCapture CONFIG), and the pkg-config file kvcapture.pc. Both
give a host's build the header folder and the paths of the installed
plug-in and scanner simulator, for the host to load them with dlopen.")

# cpack reads this when it runs: a Debian package's files belong under /usr.
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackChecks.cmake.in
               ${PROJECT_BINARY_DIR}/CPackChecks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackChecks.cmake)
# What CPack's DEB generator cannot say, done to the packages it wrote:
# Multi-Arch: same for the plug-in and its -dev and -dbgsym packages, and no
# maintainer scripts calling ldconfig (packaging/triggers does that).
set(KV_MULTIARCH_SAME_PACKAGES kvcapture-plugin kvcapture-dev
    kvcapture-plugin-dbgsym)
configure_file(${PROJECT_SOURCE_DIR}/cmake/DebianFixup.cmake.in
               ${PROJECT_BINARY_DIR}/DebianFixup.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/DebianFixup.cmake)
include(CPack)
