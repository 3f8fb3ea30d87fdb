# SPDX-License-Identifier: Apache-2.0
# A host compiled for the MSVC ABI (clang --target=<arch>-pc-windows-msvc)
# and linked by lld-link, the drop-in for MSVC's link.exe, against the
# simulator's UFScannerC.lib alone: the link resolves the simulator's
# entry points by their MSVC names (on x86 the C names with a leading
# underscore), and the program imports them from UFScannerC.dll.
# cmake -DCLANG=clang -DLLD_LINK=lld-link -DOBJDUMP=objdump -DBITS=8|4
#       -DLIB=UFScannerC.lib -DWORK=folder -P MsvcImportLibraryTest.cmake
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(BITS EQUAL 8)
  set(target x86_64-pc-windows-msvc)
  set(machine x64)
else()
  set(target i686-pc-windows-msvc)
  set(machine x86)
endif()
if(NOT EXISTS ${LIB})
  message(FATAL_ERROR "no import library ${LIB}")
endif()
# No headers and no C runtime: the entry point calls the SDK's functions as
# ufsim.h declares them (the C calling convention) and ufsim_ one.
file(WRITE ${WORK}/host.c [=[
__declspec(dllimport) int UFS_Init(void);
__declspec(dllimport) int UFS_GetScannerNumber(int* number);
__declspec(dllimport) int UFS_Uninit(void);
int start(void) {
  int number = 0;
  UFS_Init();
  UFS_GetScannerNumber(&number);
  return UFS_Uninit() + number;
}
]=])
execute_process(COMMAND ${CLANG} --target=${target} -c ${WORK}/host.c
                        -o ${WORK}/host.obj
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang for ${target}: ${errors}")
endif()
execute_process(COMMAND ${LLD_LINK} /nologo /machine:${machine} /entry:start
                        /subsystem:console /nodefaultlib /out:${WORK}/host.exe
                        ${WORK}/host.obj ${LIB}
                RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lld-link against ${LIB}: ${output}${errors}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${WORK}/host.exe OUTPUT_VARIABLE dump)
foreach(want "DLL Name: UFScannerC.dll" "UFS_Init" "UFS_GetScannerNumber"
             "UFS_Uninit")
  string(FIND "${dump}" "${want}" at)
  if(at LESS 0)
    message(SEND_ERROR "the linked host's imports lack ${want}")
  endif()
endforeach()
message(STATUS "an MSVC-ABI host links ${LIB} and imports UFScannerC.dll")
