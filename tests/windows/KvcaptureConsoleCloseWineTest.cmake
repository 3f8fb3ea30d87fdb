# SPDX-License-Identifier: Apache-2.0
# Closing kvcapture's console window in the middle of a run, under wine
# (console-close sends the close event as the console does, and fails when
# the handler gave the process back to Windows before the run had ended):
# the run still stops its captures, finalizes, saves what it had, writes
# index.html naming every image and prints its summary, and ends with
# 128 + SIGINT, as for Ctrl-C, a run with --seconds being cut short.
# With -DHOW=--session-end the session ends instead (logoff, shutdown):
# WM_QUERYENDSESSION and WM_ENDSESSION to the program's windows, once
# called off, then for real.
# cmake -DRUN=wine-run -DHELPER=console-close.exe -DPROGRAM=kvcapture.exe
#       -DWORK=folder [-DHOW=--session-end] -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(out ${WORK}/Abdrücke)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                        ${RUN} ${HELPER} ${HOW} ${out}
                        ${PROGRAM} --simulate --seconds 120 --out ${out}
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 200)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "console-close ended with ${result}\n${output}\n${errors}")
endif()
if(NOT output MATCHES "program exit code 130")
  message(FATAL_ERROR "kvcapture did not end with 130\n${output}\n${errors}")
endif()
if(NOT output MATCHES "Stopped[^\n]*images? in")
  message(FATAL_ERROR "no summary of the run\n${output}\n${errors}")
endif()
file(GLOB images RELATIVE ${out} ${out}/*.png)
file(GLOB leftovers RELATIVE ${out} ${out}/.*.??????)
if(NOT images OR leftovers)
  message(FATAL_ERROR "images: '${images}', unfinished files: '${leftovers}'\n${output}")
endif()
file(READ ${out}/index.html page)
foreach(image IN LISTS images)
  string(FIND "${page}" "${image}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html does not show ${image}\n${output}")
  endif()
endforeach()
