# SPDX-License-Identifier: Apache-2.0
# Builds and runs the host examples of docs/host.md as they stand there, so that
# they cannot drift from what works: the host (the ```cpp block), its CMake
# project (the ```cmake block, with the test that links KvCapture::simulator
# and calls no ufsim_ function), and the shell commands that build and run it
# with pkg-config and from the build tree (the ```sh blocks that run
# ./host). Each run must capture an image from the simulator.
#   cmake -DSOURCE=<repository> -DWORK=<scratch folder> -DCXX=... -DGENERATOR=...
#         -DPKG_CONFIG=... (-DBUILD_DIR=<build> | -DPREFIX=<installed prefix>)
#         -P ReadmeExamples.cmake
# With BUILD_DIR the build is installed into a scratch prefix first, and the
# build-tree command runs on BUILD_DIR; with PREFIX the installed tree (the
# Debian packages: PREFIX=/usr) is used as it is.
cmake_policy(VERSION 3.25)
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
# run_host(what dir command...): run, then check that an image came.
function(run_host what dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out
                  TIMEOUT 90)
  if(result OR NOT out MATCHES ": image [0-9]+x[0-9]+")
    message(FATAL_ERROR "${what} (${result}) captured no image:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The page's fenced blocks, by language. Read whole and cut with
# string(FIND), since C++ code is full of the semicolons that CMake lists
# split at.
file(READ ${SOURCE}/docs/host.md readme)
set(cpp_blocks 0)
set(cmake_blocks 0)
set(sh_blocks 0)
while(TRUE)
  string(FIND "${readme}" "\n```" open)
  if(open EQUAL -1)
    break()
  endif()
  math(EXPR open "${open} + 4")
  string(SUBSTRING "${readme}" ${open} -1 readme)
  string(FIND "${readme}" "\n" eol)
  string(SUBSTRING "${readme}" 0 ${eol} lang)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${readme}" ${eol} -1 readme)
  string(FIND "${readme}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "docs/host.md: a ``` block is not closed")
  endif()
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${readme}" 0 ${close} block)
  math(EXPR close "${close} + 3")
  string(SUBSTRING "${readme}" ${close} -1 readme)
  if(lang STREQUAL "cpp" AND block MATCHES "int main")
    math(EXPR cpp_blocks "${cpp_blocks} + 1")
    set(host_source "${block}")
  elseif(lang STREQUAL "cmake" AND block MATCHES "find_package\\(KvCapture")
    math(EXPR cmake_blocks "${cmake_blocks} + 1")
    set(cmake_block "${block}")
  elseif(lang STREQUAL "sh" AND block MATCHES "\\./host")
    math(EXPR sh_blocks "${sh_blocks} + 1")
    if(block MATCHES "pkg-config")
      set(pkg_config_block "${block}")
    elseif(block MATCHES "build/default")
      set(build_tree_block "${block}")
    else()
      message(FATAL_ERROR "docs/host.md: a host command this test does not "
                          "know how to run:\n${block}")
    endif()
  endif()
endwhile()
if(NOT cpp_blocks EQUAL 1 OR NOT cmake_blocks EQUAL 1 OR NOT sh_blocks EQUAL 2
   OR NOT DEFINED pkg_config_block OR NOT DEFINED build_tree_block)
  message(FATAL_ERROR "docs/host.md: expected one host (```cpp), one CMake "
                      "project (```cmake) and two host commands (```sh), "
                      "found ${cpp_blocks}, ${cmake_blocks}, ${sh_blocks}")
endif()

if(DEFINED BUILD_DIR)
  set(prefix ${WORK}/prefix)
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  file(GLOB_RECURSE pc_file ${prefix}/kvcapture.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(pc_env PKG_CONFIG_PATH=${pc_dir} PKG_CONFIG_LIBDIR=${pc_dir})
else()
  set(prefix ${PREFIX})
  set(pc_env "")
endif()

# The CMake project: docs/host.md's lines after the usual first two.
set(project ${WORK}/cmake)
file(WRITE ${project}/host.cpp "${host_source}")
file(WRITE ${project}/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\nproject(ReadmeHost CXX)\n${cmake_block}")
run("configuring docs/host.md's CMake project"
    ${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run("building docs/host.md's CMake project" ${CMAKE_COMMAND} --build ${project}/build)
# Its test: the simulator is found because the test executable needs it,
# not through the library path.
run("docs/host.md's CMake test (KvCapture::simulator, no ufsim_ call)"
    ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD
    ${CMAKE_CTEST_COMMAND} --test-dir ${project}/build --output-on-failure
    --timeout 90)
if(NOT run_output MATCHES "100% tests passed")
  message(FATAL_ERROR "docs/host.md's CMake test did not pass:\n${run_output}")
endif()

# pkg-config: docs/host.md's commands in a shell, in a folder with host.cpp.
set(shell_dir ${WORK}/pkg-config)
file(WRITE ${shell_dir}/host.cpp "${host_source}")
run_host("docs/host.md's pkg-config commands" ${shell_dir}
         ${CMAKE_COMMAND} -E env ${pc_env} --unset=LD_LIBRARY_PATH
         sh -ec "${pkg_config_block}")

# The build tree's simulator, with the host just built.
if(DEFINED BUILD_DIR)
  string(REPLACE "build/default/" "${BUILD_DIR}/" command "${build_tree_block}")
  string(REPLACE "simulator/scenarios/" "${SOURCE}/simulator/scenarios/"
         command "${command}")
  run_host("docs/host.md's build-tree command" ${shell_dir} sh -ec "${command}")
endif()
