# SPDX-License-Identifier: Apache-2.0
# kvcapture.exe's main path under wine: --simulate --count 2 on the bundled
# demo scenario (two scanners) ends with 0 and leaves four 320x480 8-bit grey
# PNGs and an index page naming each of them.
# cmake -DRUN=wine-run -DPROGRAM=kvcapture.exe -DWORK=folder -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(out ${WORK}/captures)
execute_process(COMMAND ${RUN} ${PROGRAM} --simulate --count 2 --out ${out}
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kvcapture ended with ${result}\n${output}\n${errors}")
endif()

file(GLOB images RELATIVE ${out} ${out}/*.png)
list(SORT images)
set(expected Supr012345-0001.png Supr012345-0002.png Supr067890-0001.png
             Supr067890-0002.png)
if(NOT images STREQUAL "${expected}")
  message(FATAL_ERROR "images in ${out}: '${images}', not '${expected}'\n${output}")
endif()
foreach(image IN LISTS images)
  # Signature, then IHDR: 320 x 480, 8 bits, grey (colour type 0).
  file(READ ${out}/${image} head LIMIT 26 HEX)
  if(NOT head STREQUAL "89504e470d0a1a0a0000000d4948445200000140000001e00800")
    message(FATAL_ERROR "${image} does not start as a 320x480 grey PNG: ${head}")
  endif()
endforeach()
file(READ ${out}/index.html page)
foreach(image IN LISTS images)
  string(FIND "${page}" "${image}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html does not show ${image}")
  endif()
endforeach()
