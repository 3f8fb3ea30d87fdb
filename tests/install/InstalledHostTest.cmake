# SPDX-License-Identifier: Apache-2.0
# Installs the project into a scratch prefix, then builds the host in
# InstalledHost.cpp against it twice, as integrators do: once as a CMake
# project with find_package(KvCapture), once with the flags of
# `pkg-config --cflags kvcapture`. Each host runs on the plug-in that its way
# of finding names; the CMake project also builds a test of its own that links
# the installed simulator and sees the plug-in report a scanner.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... -DCXX=... -DGENERATOR=...
#         -DPKG_CONFIG=... -DVERSION=... -P InstalledHostTest.cmake
# With -DPREFIX=<prefix> in place of BUILD_DIR the hosts are built against
# what is installed there (the Debian packages: PREFIX=/usr).
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
endfunction()
# pkg-config VAR args...: its output, stripped, in VAR.
function(pkg_config var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
                          PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir}
                          ${PKG_CONFIG} ${ARGN} kvcapture
                  RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result)
    message(FATAL_ERROR "pkg-config ${ARGN} kvcapture failed:\n${errors}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

set(host_source ${SOURCE_DIR}/InstalledHost.cpp)
file(REMOVE_RECURSE ${WORK})
if(DEFINED PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK}/prefix)
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  # The headers in a folder of their own, nothing loose in include/.
  file(GLOB loose_headers ${prefix}/include/*.h)
  if(loose_headers OR NOT EXISTS ${prefix}/include/kvcapture/KvCaptureBase.h)
    message(FATAL_ERROR "headers belong in include/kvcapture/: ${loose_headers}")
  endif()
endif()

# find_package, as a CMake project.
run("configuring the find_package host"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/find-package -B ${WORK}/find-package
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    -DHOST_SOURCE=${host_source} -DEXPECTED_VERSION=${VERSION}
    -DSIMULATOR_HOST_SOURCE=${SOURCE_DIR}/SimulatorHost.cpp)
run("building the find_package host" ${CMAKE_COMMAND} --build ${WORK}/find-package)
file(READ ${WORK}/find-package/plugin-path plugin)
run("the find_package host on ${plugin}" ${WORK}/find-package/host ${plugin})
run("the host's test on the installed simulator"
    ${WORK}/find-package/simulator-host ${plugin})

# pkg-config, with nothing but the scratch install on its path.
file(GLOB pc_file ${prefix}/lib/pkgconfig/kvcapture.pc
                  ${prefix}/lib/*/pkgconfig/kvcapture.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no kvcapture.pc under ${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
pkg_config(cflags --cflags)
pkg_config(modversion --modversion)
pkg_config(plugindir --variable=plugindir)
pkg_config(plugin --variable=plugin)
pkg_config(simulator --variable=simulator)
if(NOT modversion STREQUAL VERSION OR NOT plugin STREQUAL "${plugindir}/libKvCaptureSuprema.so"
   OR NOT EXISTS "${plugin}" OR NOT EXISTS "${simulator}")
  message(FATAL_ERROR "kvcapture.pc: version ${modversion}, plug-in ${plugin} "
                      "in ${plugindir}, simulator ${simulator}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run("building the pkg-config host"
    ${CXX} -std=c++17 -Wall -Wextra -Werror ${cflags}
    "-DKV_EXPECTED_VERSION=\"${modversion}\"" ${host_source}
    -o ${WORK}/pkg-config-host -ldl)
run("the pkg-config host on ${plugin}" ${WORK}/pkg-config-host ${plugin})
