# SPDX-License-Identifier: Apache-2.0
# A README as installed in a package's doc folder, its relative links
# rewritten (run by cmake/Packaging.cmake):
#   cmake -DSOURCE_DIR=<sources> -DINPUT=<path in the sources>
#         -DOUTPUT=<file> -DINSTALLED=<path>=<name>,... -P InstalledDoc.cmake
# INSTALLED lists the files installed in the same folder, by their path in
# the sources and their installed name. A link (or image) to one of them
# points at the installed name, its #anchor kept; one to any other file
# becomes the link's text followed by the path in the sources as code,
# since that file is not installed. Links with a scheme (https:, mailto:)
# and to an #anchor of the same file stay as they are. The docs test's
# marker lines are left out.
cmake_policy(VERSION 3.25)
file(READ ${SOURCE_DIR}/${INPUT} text)
# The docs test's notes on its blocks are for the sources, not for readers.
string(REGEX REPLACE "<!-- docs-test:[^\n]*-->\n" "" text "${text}")
get_filename_component(input_dir ${INPUT} DIRECTORY)
string(REPLACE "," ";" installed "${INSTALLED}")

# [text](target) and ![alt](target); the text may run over lines.
string(REGEX MATCHALL "!?\\[[^]]*\\]\\([^) \n]+\\)" links "${text}")
list(REMOVE_DUPLICATES links)
foreach(link IN LISTS links)
  string(REGEX MATCH "^(!?)\\[([^]]*)\\]\\(([^)#]*)(#[^)]*)?\\)$" _ "${link}")
  set(image "${CMAKE_MATCH_1}")
  set(label "${CMAKE_MATCH_2}")
  set(target "${CMAKE_MATCH_3}")
  set(anchor "${CMAKE_MATCH_4}")
  if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
    continue()
  endif()
  # The path in the sources, from the README's own folder.
  cmake_path(APPEND input_dir "${target}" OUTPUT_VARIABLE path)
  cmake_path(NORMAL_PATH path)
  set(name "")
  foreach(entry IN LISTS installed)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 from)
    if(from STREQUAL path)
      list(GET entry 1 name)
    endif()
  endforeach()
  # A link named by its own path (as linked, or from the top of the
  # sources) is named by the installed one.
  string(REPLACE "`" "" bare "${label}")
  set(named_by_path OFF)
  if(bare STREQUAL target OR bare STREQUAL path)
    set(named_by_path ON)
  endif()
  if(name AND named_by_path)
    set(replacement "[${name}](${name}${anchor})")
  elseif(name)
    set(replacement "${image}[${label}](${name}${anchor})")
  elseif(named_by_path)
    set(replacement "`${path}` in the sources")
  elseif(image)
    set(replacement "${label} (the image `${path}` in the sources)")
  else()
    set(replacement "${label} (`${path}` in the sources)")
  endif()
  string(REPLACE "${link}" "${replacement}" text "${text}")
endforeach()
file(WRITE ${OUTPUT} "${text}")
