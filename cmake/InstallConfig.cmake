# SPDX-License-Identifier: Apache-2.0
# What a host's build finds in the install tree: a CMake package
# (find_package(KvCapture CONFIG)) and a pkg-config file (kvcapture.pc). Both
# name their paths relative to their own place, so an installed tree can be
# moved or installed with `cmake --install --prefix`.
include(CMakePackageConfigHelpers)

set(KV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KvCapture)

# KvCapture::simulator: the simulator between --push-state,--no-as-needed
# and --pop-state (GNU ld and lld, on Linux and with mingw-w64 alike).
set(KV_NO_AS_NEEDED_BEGIN "-Wl,--push-state,--no-as-needed;")
set(KV_NO_AS_NEEDED_END ";-Wl,--pop-state")
# How hosts load the plug-in, as the package's notes say it.
set(KV_LOAD_CALL dlopen)
if(WIN32)
  set(KV_LOAD_CALL LoadLibrary)
endif()
if(MSVC)
  set(KV_NO_AS_NEEDED_BEGIN "")
  set(KV_NO_AS_NEEDED_END "")
endif()
configure_package_config_file(cmake/KvCaptureConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KvCaptureConfig.cmake
  INSTALL_DESTINATION ${KV_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR KV_SIMULATOR_DIR
            KV_SCENARIO_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KvCaptureConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KvCaptureConfig.cmake
              ${PROJECT_BINARY_DIR}/KvCaptureConfigVersion.cmake
        DESTINATION ${KV_CMAKE_DIR} COMPONENT dev)

# kvcapture.pc: ${pcfiledir} is the folder pkg-config found the file in.
# Configured for /usr (the Debian packages), it says prefix=/usr as the
# system's own .pc files do, so that pkg-config leaves out -I/usr/include;
# that file is not for moving elsewhere.
function(kv_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(kv_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${kv_pc_dir}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kv_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH kv_pc_up ${CMAKE_INSTALL_PREFIX}/${kv_pc_dir}
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" kv_pc_up "${kv_pc_up}")
  set(kv_pc_prefix "\${pcfiledir}/${kv_pc_up}")
endif()
kv_pc_path(kv_pc_includedir ${CMAKE_INSTALL_INCLUDEDIR})
kv_pc_path(kv_pc_libdir ${CMAKE_INSTALL_LIBDIR})
kv_pc_path(kv_pc_simdir ${KV_SIMULATOR_DIR})
kv_pc_path(kv_pc_scenariodir ${KV_SCENARIO_DIR})
configure_file(cmake/kvcapture.pc.in ${PROJECT_BINARY_DIR}/kvcapture.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvcapture.pc DESTINATION ${kv_pc_dir}
        COMPONENT dev)
