# SPDX-License-Identifier: Apache-2.0
# Reads the PE tables of the Windows DLLs with the cross toolchain's objdump:
#   KvCaptureSuprema.dll exports exactly getVesks and getVesksEx, under their
#     plain names, and imports from Windows' own DLLs alone (the C++ runtime
#     and winpthreads are linked in);
#   the plug-in's own code has no static initializer (loading the DLL runs
#     nothing of ours; the linked-in C++ runtime has initializers of its own);
#   the simulator's UFScannerC.dll exports the twelve SDK entry points, each
#     variant lacks the one it leaves out, and they import system DLLs alone.
# cmake -DOBJDUMP=... -DPLUGIN=... -DPLUGIN_OBJECTS=a;b -DSIMULATOR=...
#       -DNO_INIT=... -DNO_FINGERON=... -DNO_ABORT=... -P PeTablesTest.cmake
cmake_policy(VERSION 3.25)

# Every failed check is reported (SEND_ERROR) and fails the test.
macro(fail)
  message(SEND_ERROR ${ARGN})
endmacro()

# Lower-case names of the DLLs a PE file imports; its exported names.
function(pe_tables file imports_var exports_var)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed (${result})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  set(imports "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" name)
    list(APPEND imports ${name})
  endforeach()
  # The names follow "[Ordinal/Name Pointer] Table" as "[   n] name" lines.
  set(exports "")
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at GREATER -1)
    string(SUBSTRING "${dump}" ${at} -1 tail)
    string(REGEX REPLACE "\n\n.*" "" tail "${tail}")
    string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${tail}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "\\[ *[0-9]+\\] " "" name "${entry}")
      string(STRIP "${name}" name)
      list(APPEND exports ${name})
    endforeach()
  endif()
  list(SORT exports)
  set(${imports_var} "${imports}" PARENT_SCOPE)
  set(${exports_var} "${exports}" PARENT_SCOPE)
endfunction()

# Only Windows' own DLLs: kernel32, the C runtime (msvcrt, or the UCRT's
# api-ms-win-crt-* forwarders), and other api-ms-win-* sets.
function(check_system_imports file imports)
  foreach(name IN LISTS imports)
    if(NOT name MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
      fail("${file} imports ${name}, which is not a Windows system DLL")
    endif()
  endforeach()
  if(NOT "kernel32.dll" IN_LIST imports)
    fail("${file}: no import of KERNEL32.dll found; imports: ${imports}")
  endif()
endfunction()

pe_tables(${PLUGIN} imports exports)
if(NOT exports STREQUAL "getVesks;getVesksEx")
  string(JOIN ", " shown ${exports})
  fail("${PLUGIN} exports '${shown}', not exactly getVesks, getVesksEx")
endif()
check_system_imports(${PLUGIN} "${imports}")

foreach(object IN LISTS PLUGIN_OBJECTS)
  if(object MATCHES "\\.res$")
    continue()  # the version resource: data, no code
  endif()
  execute_process(COMMAND ${OBJDUMP} -t ${object} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("${OBJDUMP} -t ${object} failed (${result})")
  elseif(NOT symbols MATCHES "\\.text")
    fail("${object} has no symbol table to look at")
  elseif(symbols MATCHES "_GLOBAL__sub_I[A-Za-z0-9_.]*")
    fail("${object} has a static initializer: ${CMAKE_MATCH_0}")
  endif()
endforeach()

set(sdk UFS_AbortCapturing UFS_CaptureSingleImage UFS_ClearCaptureImageBuffer
    UFS_GetCaptureImageBuffer UFS_GetCaptureImageBufferInfo UFS_GetScannerHandle
    UFS_GetScannerID UFS_GetScannerNumber UFS_Init UFS_IsFingerOn
    UFS_SetParameter UFS_Uninit)
foreach(variant IN ITEMS "SIMULATOR|" "NO_INIT|UFS_Init"
                         "NO_FINGERON|UFS_IsFingerOn" "NO_ABORT|UFS_AbortCapturing")
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 which)
  list(LENGTH parts n)
  set(missing "")
  if(n GREATER 1)
    list(GET parts 1 missing)
  endif()
  set(file ${${which}})
  pe_tables(${file} imports exports)
  check_system_imports(${file} "${imports}")
  foreach(name IN LISTS sdk)
    if(name STREQUAL missing)
      if(name IN_LIST exports)
        fail("${file} exports ${name}, which this variant leaves out")
      endif()
    elseif(NOT name IN_LIST exports)
      fail("${file} does not export ${name}")
    endif()
  endforeach()
  foreach(name IN LISTS exports)
    if(NOT name MATCHES "^(UFS_|ufsim_)")
      fail("${file} exports ${name}, which is neither UFS_ nor ufsim_")
    endif()
  endforeach()
endforeach()

