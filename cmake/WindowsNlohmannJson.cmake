# SPDX-License-Identifier: Apache-2.0
# nlohmann-json for the Windows cross build, the way CLI11 is found there: the
# header-only library's headers are copied into the build folder (Debian's
# package points at /usr/include, which a cross compiler must not search) and
# find_package(nlohmann_json) is pointed at a small package file there.
set(KV_NLOHMANN_HEADERS /usr/include/nlohmann CACHE PATH
    "nlohmann-json's headers (Debian's nlohmann-json3-dev)")
if(NOT EXISTS ${KV_NLOHMANN_HEADERS}/json.hpp)
  message(FATAL_ERROR "No nlohmann-json headers in ${KV_NLOHMANN_HEADERS}: "
                      "apt-get install nlohmann-json3-dev")
endif()
set(kv_nlohmann_root ${PROJECT_BINARY_DIR}/nlohmann-json)
file(COPY ${KV_NLOHMANN_HEADERS} DESTINATION ${kv_nlohmann_root}/include)
file(WRITE ${kv_nlohmann_root}/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${kv_nlohmann_root}/include\")
endif()
")
file(WRITE ${kv_nlohmann_root}/nlohmann_jsonConfigVersion.cmake
"set(PACKAGE_VERSION 3)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
set(nlohmann_json_DIR ${kv_nlohmann_root} CACHE PATH
    "nlohmann-json's package file" FORCE)
