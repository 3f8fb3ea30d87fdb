# SPDX-License-Identifier: Apache-2.0
# cpp-httplib for the Windows cross build. Debian's libcpp-httplib-dev is a
# header plus a Linux library built from the rest of it, so the cross build
# takes the single header of the same Debian source package (with Debian's
# patches applied), which scripts/install-deps --windows unpacks. It is
# copied into the build folder: the cross compiler must not search
# /usr/include. Winsock (ws2_32) is a system DLL.
set(KV_HTTPLIB_HEADER /usr/local/src/kvcapture-deps/cpp-httplib/httplib.h
    CACHE FILEPATH "cpp-httplib's single header (Debian's cpp-httplib source)")
if(NOT EXISTS ${KV_HTTPLIB_HEADER})
  message(FATAL_ERROR "No cpp-httplib header at ${KV_HTTPLIB_HEADER}: "
                      "run scripts/install-deps --windows")
endif()
set(kv_httplib_root ${PROJECT_BINARY_DIR}/cpp-httplib/include)
file(COPY ${KV_HTTPLIB_HEADER} DESTINATION ${kv_httplib_root})
add_library(kv_httplib INTERFACE)
target_include_directories(kv_httplib SYSTEM INTERFACE ${kv_httplib_root})
# Windows 8's socket calls and later (cpp-httplib's minimum is Vista).
target_compile_definitions(kv_httplib INTERFACE _WIN32_WINNT=0x0602)
target_link_libraries(kv_httplib INTERFACE ws2_32)
