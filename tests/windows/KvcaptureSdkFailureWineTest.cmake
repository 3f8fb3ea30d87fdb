# SPDX-License-Identifier: Apache-2.0
# kvcapture.exe when the scanner SDK is found but does not load, under wine:
# a stand-in UFScannerC.dll on PATH whose own dependency is nowhere. The run
# fails, and says which file did not load and what it lacks.
# cmake -DRUN=wine-run -DPROGRAM=kvcapture.exe -DSDK=KvSearchNeedsDep.dll
#       -DWORK=folder -P ...
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/sdk)
file(COPY_FILE ${SDK} ${WORK}/sdk/UFScannerC.dll)
execute_process(COMMAND ${CMAKE_COMMAND} -E env KV_DLL_PATH=${WORK}/sdk
                        ${RUN} ${PROGRAM} --seconds 1 --out ${WORK}/out
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 120)
if(result EQUAL 0)
  message(FATAL_ERROR "kvcapture ran without its SDK\n${output}\n${errors}")
endif()
foreach(said "ERR_LIBRARY_LOAD" "UFScannerC.dll did not load"
             "needs KvSearchDep.dll")
  string(FIND "${output}${errors}" "${said}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "kvcapture did not say '${said}'\n${output}\n${errors}")
  endif()
endforeach()
