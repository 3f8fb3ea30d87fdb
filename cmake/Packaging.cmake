# SPDX-License-Identifier: Apache-2.0
# What the Debian packages (debian/, built with dpkg-buildpackage) take from
# the install tree besides the programs and libraries: each package's NEWS
# and READMEs in /usr/share/doc/<package>/, one folder per install
# component:
#   kvcapture-plugin  the plug-in alone, and the udev rule template
#   kvcapture-dev     <kvcapture/KvCaptureBase.h>, <kvcapture/KvCaptureVersion.h>,
#                     the CMake package and kvcapture.pc
#   kvcapture-tools   kvcapture, synth-print, ufsrec-scenario and their man
#                     pages, the simulator with <kvcapture/ufsim.h>, its
#                     scenarios and kvcapture-scenario(5), the recording SDK
# (debian/<package>.install says which files go where; debhelper adds the
# copyright file and the changelog, and compresses.)

# The release's number is in three places that must agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog kv_changelog_top
     LIMIT_COUNT 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md kv_news_release
     REGEX "^## ${PROJECT_VERSION}$")
if(NOT kv_changelog_top MATCHES "^kvcapture \\(${PROJECT_VERSION}\\) " OR
   NOT kv_news_release)
  message(FATAL_ERROR "Release ${PROJECT_VERSION} needs an entry at the top of "
                      "debian/changelog and a \"## ${PROJECT_VERSION}\" "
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

# The READMEs link to each other and to files of the source tree by
# relative paths. Installed, each is rewritten for the folder it lands in
# (cmake/InstalledDoc.cmake): a link to a README installed beside it points
# at that file's installed name, and one to a file that is not installed
# becomes its path in the sources as text, so that no link is dead.
set(kv_doc ${PROJECT_BINARY_DIR}/package-doc)
set(kv_doc_outputs "")
# kv_package_doc(component source name): source in the component's doc
# folder as name; kv_doc_<component> lists "source-path=name" of the
# component's READMEs, the links that stay links.
function(kv_package_doc component source name)
  set(output ${kv_doc}/${component}/${name})
  kv_rewritten_doc(${source} ${output} "${kv_doc_${component}}")
  set(kv_doc_outputs ${kv_doc_outputs} ${output} PARENT_SCOPE)
  install(FILES ${output}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kv_package_of_${component}}
          COMPONENT ${component})
endfunction()
foreach(component IN LISTS kv_components)
  set(kv_doc_${component} README.md=README.md NEWS.md=NEWS.md)
endforeach()
# The guides of docs/, each with the package whose readers need it.
list(APPEND kv_doc_dev docs/host.md=host.md docs/architecture.md=architecture.md)
list(APPEND kv_doc_plugin docs/packaging.md=packaging.md)
if(KV_BUILD_SIMULATOR)
  list(APPEND kv_doc_tools docs/scenarios.md=scenarios.md
       docs/synthetic-prints.md=synthetic-prints.md)
  if(KV_BUILD_TOOLS)
    list(APPEND kv_doc_tools docs/live-page.md=live-page.md
         docs/recording.md=recording.md)
  endif()
endif()
if(KV_BUILD_SIMULATOR)
  list(APPEND kv_doc_tools simulator/README.md=README.simulator.md)
  if(KV_BUILD_TOOLS)
    list(APPEND kv_doc_tools tools/README.md=README.tools.md)
  endif()
  if(TARGET ufsrec)
    list(APPEND kv_doc_tools recorder/README.md=README.recorder.md)
  endif()
endif()
if(TARGET _kvcapture)
  list(APPEND kv_doc_python docs/python.md=README.python.md)
endif()
foreach(component IN LISTS kv_components)
  foreach(entry IN LISTS kv_doc_${component})
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 name)
    kv_package_doc(${component} ${source} ${name})
  endforeach()
endforeach()
add_custom_target(kv_package_doc ALL DEPENDS ${kv_doc_outputs})

# The udev rule template for real scanners, with the plug-in.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-kvcapture-scanner.rules
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvcapture-plugin/examples
          COMPONENT plugin)
endif()
