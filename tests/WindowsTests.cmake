# SPDX-License-Identifier: Apache-2.0
# The Windows build's tests, run under wine by ctest through the toolchain's
# emulator (scripts/wine-run): platform, loader and binding, threads, end to
# end, allocation, the SDK variants, the host ABI and the PE tables, and a
# short stress run. GoogleTest is cross-built from Debian's sources. A test
# finds DLLs in its own folder and then in the folders wine-run is given
# (--dll-path, or KV_DLL_PATH), which it turns into WINEPATH: ctest's
# ENVIRONMENT would split a WINEPATH list on its ';'.
set(KV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources to cross-build (Debian's googletest package)")
if(NOT EXISTS ${KV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KV_GOOGLETEST_SOURCE}: "
                      "apt-get install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)
include(GoogleTest)

# dlopen and friends over the Windows loader, for tests written against
# <dlfcn.h>.
add_library(kv_test_dlfcn STATIC win32/dlfcn.cpp)
target_include_directories(kv_test_dlfcn PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/win32)

# kv_dll_path(TARGET folder): the program finds DLLs in folder, after its
# own. Set on its emulator, so that listing its tests sees the folder too.
function(kv_dll_path target folder)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_CROSSCOMPILING_EMULATOR};--dll-path;${folder}")
endfunction()

# kv_add_test(NAME SOURCES ... [LIBS ...] [LIBRARY_PATH dir] [TIMEOUT s])
function(kv_add_test name)
  cmake_parse_arguments(ARG "" "LIBRARY_PATH;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE gtest gtest_main gmock kv_test_dlfcn
                        ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  kv_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_LIBRARY_PATH)
    kv_dll_path(${name} ${ARG_LIBRARY_PATH})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

add_subdirectory(fixtures)
set(kv_fixture_paths
  KV_FIXTURE_SOME="$<TARGET_FILE:kv_fixture_some>"
  KV_FIXTURE_NONE="$<TARGET_FILE:kv_fixture_none>")
kv_add_test(PlatformTest SOURCES PlatformTest.cpp LIBS kv_core
            LIBRARY_PATH ${CMAKE_CURRENT_BINARY_DIR}/fixtures/some)
kv_add_test(PDLLTest SOURCES PDLLTest.cpp LIBS kv_core)
kv_add_test(SupremaInterTest SOURCES SupremaInterTest.cpp LIBS kv_core)
foreach(test PlatformTest PDLLTest SupremaInterTest)
  target_compile_definitions(${test} PRIVATE ${kv_fixture_paths})
  add_dependencies(${test} kv_fixture_some kv_fixture_none)
endforeach()
kv_add_test(ThreadTest SOURCES ThreadTest.cpp LIBS kv_core)
target_link_options(ThreadTest PRIVATE
  -Wl,--wrap=pthread_create,--wrap=pthread_join,--wrap=pthread_cancel,--wrap=pthread_detach)

kv_add_test(KvCaptureSupremaTest
  SOURCES KvCaptureSupremaTest.cpp
  LIBS ufsim Threads::Threads
  LIBRARY_PATH ${KV_SIM_DIR}
  TIMEOUT 180)
target_compile_definitions(KvCaptureSupremaTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(KvCaptureSupremaTest KvCaptureSuprema)

kv_add_test(KvCaptureSupremaAllocTest
  SOURCES KvCaptureSupremaAllocTest.cpp
  LIBS kv_core ufsim
  LIBRARY_PATH ${KV_SIM_DIR}
  TIMEOUT 60)
target_compile_definitions(KvCaptureSupremaAllocTest PRIVATE KV_PLUGIN_PATH="")
# Holds the host thread back right after it started the monitor, on request.
target_link_options(KvCaptureSupremaAllocTest PRIVATE -Wl,--wrap=pthread_create)

add_executable(KvCaptureVariantsTest KvCaptureVariantsTest.cpp)
target_link_libraries(KvCaptureVariantsTest PRIVATE gtest gtest_main
                      kv_test_dlfcn Threads::Threads)
target_include_directories(KvCaptureVariantsTest PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(KvCaptureVariantsTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>"
  KV_SIM_PATH="$<TARGET_FILE:ufsim>")
add_dependencies(KvCaptureVariantsTest KvCaptureSuprema ufsim ufsim_no_init
                 ufsim_no_fingeron ufsim_no_abort)
kv_warnings(KvCaptureVariantsTest)
foreach(variant IN ITEMS
    "MissingLibrary|${CMAKE_CURRENT_BINARY_DIR}/no-sdk"
    "WithoutInit|${KV_SIM_NO_INIT_DIR}"
    "WithoutFingerOn|${KV_SIM_NO_FINGERON_DIR}"
    "WithoutAbort|${KV_SIM_NO_ABORT_DIR}")
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 name)
  list(GET parts 1 dir)
  add_test(NAME KvCaptureVariantsTest.${name}
           COMMAND KvCaptureVariantsTest --gtest_filter=VariantTest.${name}*)
  set_tests_properties(KvCaptureVariantsTest.${name} PROPERTIES
    TIMEOUT 60 ENVIRONMENT "KV_DLL_PATH=${dir}")
endforeach()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/no-sdk)

kv_add_test(StressTest
  SOURCES StressTest.cpp
  LIBS ufsim Threads::Threads
  LIBRARY_PATH ${KV_SIM_DIR}
  TIMEOUT 600)
target_compile_definitions(StressTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(StressTest KvCaptureSuprema)

# The DLLs' PE tables, read on the build machine with the toolchain's objdump.
find_program(KV_OBJDUMP NAMES ${KV_MINGW_TRIPLET}-objdump objdump REQUIRED)
add_test(NAME PeTablesTest
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KV_OBJDUMP}
                 -DPLUGIN=$<TARGET_FILE:KvCaptureSuprema>
                 "-DPLUGIN_OBJECTS=$<TARGET_OBJECTS:kv_core>;$<TARGET_OBJECTS:KvCaptureSuprema>"
                 -DSIMULATOR=$<TARGET_FILE:ufsim>
                 -DNO_INIT=$<TARGET_FILE:ufsim_no_init>
                 -DNO_FINGERON=$<TARGET_FILE:ufsim_no_fingeron>
                 -DNO_ABORT=$<TARGET_FILE:ufsim_no_abort>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/PeTablesTest.cmake)
set_tests_properties(PeTablesTest PROPERTIES TIMEOUT 60)

# The version resources, read back with GetFileVersionInfo: the shipped DLLs
# and programs, and a test program (every program gets one).
add_executable(version-info windows/VersionInfo.cpp)
target_link_libraries(version-info PRIVATE version)
kv_warnings(version-info)
set(kv_versioned
  $<TARGET_FILE:KvCaptureSuprema> "KvCapture fingerprint-scanner capture plug-in"
  $<TARGET_FILE:ufsim> "KvCapture scanner simulator, a stand-in scanner SDK"
  $<TARGET_FILE:synth-print> "KvCapture synthetic fingerprint writer"
  $<TARGET_FILE:version-info> "KvCapture version-info")
if(TARGET kvcapture)
  list(APPEND kv_versioned $<TARGET_FILE:kvcapture> "KvCapture capture tool")
endif()
add_test(NAME VersionResourceTest
         COMMAND version-info ${PROJECT_VERSION} ${kv_versioned})
set_tests_properties(VersionResourceTest PROPERTIES TIMEOUT 60)

# MSVC's linker (lld-link, its drop-in) links a host against the
# simulator's UFScannerC.lib.
find_program(KV_LLD_LINK lld-link)
find_program(KV_CLANG clang)
if(KV_LLD_LINK AND KV_CLANG)
  add_test(NAME MsvcImportLibraryTest
           COMMAND ${CMAKE_COMMAND} -DCLANG=${KV_CLANG} -DLLD_LINK=${KV_LLD_LINK}
                   -DOBJDUMP=${KV_OBJDUMP} -DBITS=${CMAKE_SIZEOF_VOID_P}
                   -DLIB=${KV_SIM_DIR}/UFScannerC.lib
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/msvc-import
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/MsvcImportLibraryTest.cmake)
  set_tests_properties(MsvcImportLibraryTest PROPERTIES TIMEOUT 60)
endif()

# A host that calls the DLL exactly as MSVC-compiled code does.
kv_add_test(WindowsAbiTest SOURCES WindowsAbiTest.cpp LIBS ufsim
            LIBRARY_PATH ${KV_SIM_DIR})
target_compile_definitions(WindowsAbiTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(WindowsAbiTest KvCaptureSuprema)

# The tests' own host threads against a thread that ends before it is
# detached: the seam holds it in its exit and holds pthread_detach back.
kv_add_test(DetachedThreadTest SOURCES windows/DetachedThreadTest.cpp
            LIBS Threads::Threads TIMEOUT 60)
target_link_options(DetachedThreadTest PRIVATE
  -Wl,--wrap=pthread_create,--wrap=pthread_detach)
# PluginHost.h names the plug-in; this test loads none.
target_compile_definitions(DetachedThreadTest PRIVATE KV_PLUGIN_PATH="")

# The PNG writer without libpng, and the private files, on Windows.
kv_add_test(PngZlibTest SOURCES windows/PngZlibTest.cpp LIBS kv_png)
find_package(ZLIB REQUIRED)
target_link_libraries(PngZlibTest PRIVATE ZLIB::ZLIB)

# The one conversion of UTF-8 paths for the wide calls (files/FilePath.h).
kv_add_test(FilePathTest SOURCES windows/FilePathTest.cpp LIBS kv_png)
# Private files where a device, a pipe or a folder stands.
kv_add_test(PrivateFileTest SOURCES windows/PrivateFileTest.cpp LIBS kv_png)

# kvcapture.exe's main path, under wine.
if(TARGET kvcapture)
  add_test(NAME KvcaptureWineTest
           COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DPROGRAM=$<TARGET_FILE:kvcapture>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kvcapture-wine
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcaptureWineTest.cmake)
  set_tests_properties(KvcaptureWineTest PROPERTIES TIMEOUT 180)
  # German, Japanese and long paths: install folders, --out, scenario
  # files, --replay and --record.
  add_test(NAME KvcapturePathsWineTest
           COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kvcapture-paths
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcapturePathsWineTest.cmake)
  set_tests_properties(KvcapturePathsWineTest PROPERTIES TIMEOUT 300)
  # Closing the console window mid-run.
  add_executable(console-close windows/ConsoleClose.cpp)
  target_compile_options(console-close PRIVATE -municode)
  target_link_options(console-close PRIVATE -municode)
  kv_warnings(console-close)
  add_test(NAME KvcaptureConsoleCloseWineTest
           COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DHELPER=$<TARGET_FILE:console-close>
                   -DPROGRAM=$<TARGET_FILE:kvcapture>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kvcapture-console-close
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcaptureConsoleCloseWineTest.cmake)
  set_tests_properties(KvcaptureConsoleCloseWineTest PROPERTIES TIMEOUT 240)
  # An SDK that is found but lacks a DLL of its own: what kvcapture says.
  add_test(NAME KvcaptureSdkFailureWineTest
           COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DPROGRAM=$<TARGET_FILE:kvcapture>
                   -DSDK=$<TARGET_FILE:KvSearchNeedsDep>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kvcapture-sdk-failure
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcaptureSdkFailureWineTest.cmake)
  set_tests_properties(KvcaptureSdkFailureWineTest PROPERTIES TIMEOUT 120)
  # Logging off or shutting down mid-run: the session's end messages.
  add_test(NAME KvcaptureSessionEndWineTest
           COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DHELPER=$<TARGET_FILE:console-close>
                   -DPROGRAM=$<TARGET_FILE:kvcapture>
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kvcapture-session-end
                   -DHOW=--session-end
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcaptureConsoleCloseWineTest.cmake)
  set_tests_properties(KvcaptureSessionEndWineTest PROPERTIES TIMEOUT 240)
  # --serve under wine, asked with curl from the Linux side.
  add_test(NAME KvcaptureServeWineTest
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/KvcaptureServeWineTest.sh
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kvcapture>
                   ${CMAKE_CURRENT_BINARY_DIR}/kvcapture-serve-wine)
  set_tests_properties(KvcaptureServeWineTest PROPERTIES TIMEOUT 180)
endif()

# The ZIP that cpack writes, unzipped and run.
add_test(NAME PackageZipWineTest
         COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                 -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/package-zip
                 -DOBJDUMP=${KV_OBJDUMP} -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                 -DGENERATOR=${CMAKE_GENERATOR}
                 -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                 -DVERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/PackageZipWineTest.cmake)
set_tests_properties(PackageZipWineTest PROPERTIES TIMEOUT 300)

# The exit status of a program that crashes, and of ones that exit 3 and 0,
# through the emulator.
add_executable(exit-status windows/ExitStatus.cpp)
kv_warnings(exit-status)
add_test(NAME WineExitStatusTest
         COMMAND ${CMAKE_COMMAND} -DRUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                 -DPROGRAM=$<TARGET_FILE:exit-status>
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/exit-status
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/WineExitStatusTest.cmake)
set_tests_properties(WineExitStatusTest PROPERTIES TIMEOUT 300)

# The other half of the standard search: a DLL in the program's own folder.
# A copy of PlatformTest beside the "some" fixture finds it with no path set.
add_custom_command(TARGET PlatformTest POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:PlatformTest>
          ${CMAKE_CURRENT_BINARY_DIR}/fixtures/some/PlatformTestBeside.exe)
add_test(NAME PlatformTest.LoadLibraryFindsTheDllInTheProgramsFolder
         COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
                 ${CMAKE_CURRENT_BINARY_DIR}/fixtures/some/PlatformTestBeside.exe
                 --gtest_filter=PlatformTest.LoadLibraryFindsBareNames*)
set_tests_properties(PlatformTest.LoadLibraryFindsTheDllInTheProgramsFolder
                     PROPERTIES TIMEOUT 60 FAIL_REGULAR_EXPRESSION "0 tests")

# The SDK's search by bare name: KvSearchProbe.dll plays the plug-in from a
# folder of its own, beside a planted DLL for the current folder.
add_library(KvSearchProbe MODULE windows/SearchProbe.cpp)
target_link_libraries(KvSearchProbe PRIVATE kv_core)
set_target_properties(KvSearchProbe PROPERTIES PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/search-probe)
add_library(KvSearchPlanted MODULE windows/PlantedDll.cpp)
set_target_properties(KvSearchPlanted PROPERTIES PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/search-probe/planted)
# A stand-in SDK that imports a DLL of its own, for where that one is found.
add_library(KvSearchDep SHARED windows/SearchDependency.cpp)
set_target_properties(KvSearchDep PROPERTIES PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/search-probe/deps)
add_library(KvSearchNeedsDep SHARED windows/SearchDependency.cpp)
target_compile_definitions(KvSearchNeedsDep PRIVATE KV_NEEDS_DEP)
target_link_libraries(KvSearchNeedsDep PRIVATE KvSearchDep)
set_target_properties(KvSearchNeedsDep PROPERTIES PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/search-probe/deps)
kv_add_test(SdkSearchTest SOURCES windows/SdkSearchTest.cpp)
add_dependencies(SdkSearchTest KvSearchProbe KvSearchPlanted kv_fixture_some
                 KvSearchDep KvSearchNeedsDep)

# A host whose UI thread calls the plug-in and takes its callbacks through
# SendMessage to a window.
kv_add_test(UiHostTest SOURCES windows/UiHostTest.cpp LIBS ufsim user32
            LIBRARY_PATH ${KV_SIM_DIR} TIMEOUT 120)
target_compile_definitions(UiHostTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(UiHostTest KvCaptureSuprema)

# Unloading the plug-in while its threads run.
kv_add_test(UnloadTest SOURCES UnloadTest.cpp LIBS ufsim
            LIBRARY_PATH ${KV_SIM_DIR})
target_compile_definitions(UnloadTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(UnloadTest KvCaptureSuprema)

# 32-bit: the end-to-end tests again against the simulator built __stdcall,
# with decorated export names, in place of the __cdecl one.
if(KV_SIM_STDCALL_DIR)
  add_test(NAME CaptureTestAgainstStdcallSdk
           COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --dll-path ${KV_SIM_STDCALL_DIR}
                   $<TARGET_FILE:KvCaptureSupremaTest>)
  set_tests_properties(CaptureTestAgainstStdcallSdk PROPERTIES TIMEOUT 300
                       PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9]"
                       FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  add_dependencies(KvCaptureSupremaTest ufsim_stdcall)
endif()

# 32-bit: SDK calls through either calling convention and decorated names.
if(TARGET kv_fixture_stdcall)
  kv_add_test(StdcallSdkTest SOURCES windows/StdcallSdkTest.cpp LIBS kv_core)
  target_compile_definitions(StdcallSdkTest PRIVATE
    KV_FIXTURE_SOME="$<TARGET_FILE:kv_fixture_some>"
    KV_FIXTURE_STDCALL="$<TARGET_FILE:kv_fixture_stdcall>"
    KV_FIXTURE_STDCALL_MSVC="$<TARGET_FILE:kv_fixture_stdcall_msvc>")
  add_dependencies(StdcallSdkTest kv_fixture_some kv_fixture_stdcall
                   kv_fixture_stdcall_msvc)
endif()

# A window procedure that runs inside a waiting call and calls the plug-in.
kv_add_test(NestedCallTest
  SOURCES windows/NestedCallTest.cpp windows/ManagerSize.cpp LIBS ufsim user32
            LIBRARY_PATH ${KV_SIM_DIR} TIMEOUT 120)
target_compile_definitions(NestedCallTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>")
add_dependencies(NestedCallTest KvCaptureSuprema)

# A new manager built at the address of one destroyed from its own callback.
kv_add_test(WaitGraphTest SOURCES WaitGraphTest.cpp LIBS kv_core ufsim
            LIBRARY_PATH ${KV_SIM_DIR} TIMEOUT 120)
target_compile_definitions(WaitGraphTest PRIVATE KV_PLUGIN_PATH="")

# Handles a host keeps after loading, using and unloading the DLLs.
kv_add_test(UnloadHandlesTest SOURCES windows/UnloadHandlesTest.cpp
            LIBRARY_PATH ${KV_SIM_DIR} TIMEOUT 300)
target_compile_definitions(UnloadHandlesTest PRIVATE
  KV_PLUGIN_PATH="$<TARGET_FILE:KvCaptureSuprema>" KV_SIM_DIR="${KV_SIM_DIR}")
add_dependencies(UnloadHandlesTest KvCaptureSuprema ufsim)
