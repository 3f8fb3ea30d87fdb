# SPDX-License-Identifier: Apache-2.0
# Installs the project into a scratch prefix, builds a host against the
# installed header alone and runs it on the installed plug-in.
#   cmake -DBUILD_DIR=... -DSOURCE=... -DWORK=... -DCXX=... -P InstalledHostTest.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix
                RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "install failed: ${result}")
endif()
file(GLOB plugin ${WORK}/prefix/lib*/libKvCaptureSuprema.so)
if(NOT plugin)
  message(FATAL_ERROR "no libKvCaptureSuprema.so under ${WORK}/prefix")
endif()
execute_process(COMMAND ${CXX} -std=c++17 -Wall -Wextra -Werror
                        -I${WORK}/prefix/include ${SOURCE} -o ${WORK}/host -ldl
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(result)
  message(FATAL_ERROR "the host does not build against the installed header:\n${errors}")
endif()
execute_process(COMMAND ${WORK}/host ${plugin} RESULT_VARIABLE result ERROR_VARIABLE errors)
if(result)
  message(FATAL_ERROR "the host's checks failed:\n${errors}")
endif()
