# SPDX-License-Identifier: Apache-2.0
# The Python module's tests, each file a ctest test run by Debian's pytest
# (python3-pytest) on the build's kvcapture (PYTHONPATH), which registers the
# scanner_bank fixture through its pytest11 entry point. No byte code is
# written into the source tree.
# Under AddressSanitizer the interpreter is not instrumented: the sanitizer's
# runtime is preloaded into it, with the C++ library after it (the runtime
# finds the C++ library's __cxa_throw only if that is loaded when it starts,
# and python3 itself links none), and leak detection is off, since CPython
# keeps much of what it allocated until the process ends and reports it
# otherwise.
if(NOT TARGET _kvcapture)
  return()
endif()
set(kv_py_env "PYTHONPATH=${KV_PYTHON_BUILD_DIR}" "PYTHONDONTWRITEBYTECODE=1")
if(KV_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE kv_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE kv_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND kv_py_env "LD_PRELOAD=${kv_libasan}:${kv_libstdcxx}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  # The docs' Python blocks run as these tests do (tests/docs/check-docs).
  if(TEST Docs)
    set_tests_properties(Docs PROPERTIES ENVIRONMENT
      "KV_DOCS_PYTHON_PRELOAD=${kv_libasan}:${kv_libstdcxx}")
  endif()
elseif(KV_SANITIZE MATCHES "thread")
  # An uninstrumented interpreter's own threads are beyond what
  # ThreadSanitizer can follow; the module's threads are checked by the
  # C++ suites. Not run there, nor the docs' Python blocks.
  if(TEST Docs)
    set_tests_properties(Docs PROPERTIES ENVIRONMENT "KV_DOCS_PYTHON=off")
  endif()
  return()
endif()
# kv_add_pytest(NAME file [TIMEOUT s])
function(kv_add_pytest name file)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 240)
  endif()
  add_test(NAME ${name}
    COMMAND ${KV_PYTHON3} -m pytest -q -p no:cacheprovider ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "${kv_py_env}")
endfunction()
kv_add_pytest(PythonCaptureTest ${CMAKE_CURRENT_SOURCE_DIR}/python/test_capture.py)
kv_add_pytest(PythonMisuseTest ${CMAKE_CURRENT_SOURCE_DIR}/python/test_misuse.py)
kv_add_pytest(PythonPipelineExample ${PROJECT_SOURCE_DIR}/python/examples/test_pipeline.py)
kv_add_pytest(PythonDocsExample ${CMAKE_CURRENT_SOURCE_DIR}/python/test_docs.py)
