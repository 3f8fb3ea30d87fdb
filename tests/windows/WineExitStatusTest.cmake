# SPDX-License-Identifier: Apache-2.0
# How a Windows program's end reaches ctest through the emulator: a normal
# exit passes its status through unchanged, and an unhandled exception (an
# access violation) ends the process with the exception's code, of which a
# Unix exit status keeps the low byte (0xC0000005: 5), never as a success.
# Each case runs once with the output going to pipes (the emulator holds it
# back until the program has ended) and once going to files (it runs the
# program in its place).
# cmake -DRUN=wine-run -DPROGRAM=exit-status.exe -DWORK=folder -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(case IN ITEMS "0|0" "3|3" "crash|5")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 argument)
  list(GET parts 1 expected)
  foreach(output IN ITEMS pipe file)
    if(output STREQUAL "pipe")
      execute_process(COMMAND ${RUN} ${PROGRAM} ${argument}
                      RESULT_VARIABLE result OUTPUT_VARIABLE out
                      ERROR_VARIABLE err TIMEOUT 60)
    else()
      execute_process(COMMAND ${RUN} ${PROGRAM} ${argument}
                      RESULT_VARIABLE result
                      OUTPUT_FILE ${WORK}/out-${argument}
                      ERROR_FILE ${WORK}/err-${argument} TIMEOUT 60)
      file(READ ${WORK}/out-${argument} out)
      file(READ ${WORK}/err-${argument} err)
    endif()
    # A time-out leaves a message in place of a number.
    if(NOT result STREQUAL "${expected}")
      string(APPEND failures
        "exit-status ${argument} (output to a ${output}): status '${result}',"
        " expected ${expected}\n${out}${err}\n")
    elseif(argument STREQUAL "crash" AND NOT err MATCHES "Unhandled page fault")
      string(APPEND failures
        "exit-status crash (output to a ${output}): wine did not report the"
        " access violation\n${out}${err}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
