# SPDX-License-Identifier: Apache-2.0
# A version resource (product name, file description, version, copyright;
# what Explorer's Details tab and GetFileVersionInfo show) in every DLL and
# program of the Windows build, the tests' too. Included at the end of the
# top-level CMakeLists.txt, once every target exists. A target's
# description is its KV_DESCRIPTION property, set where it is defined;
# targets without one are described by their name.
define_property(TARGET PROPERTY KV_DESCRIPTION
  BRIEF_DOCS "The FileDescription of the target's Windows version resource")

function(kv_version_resources dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(kv_rc_type VFT_APP)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set(kv_rc_type VFT_DLL)
    else()
      continue()
    endif()
    get_target_property(kv_rc_description ${target} KV_DESCRIPTION)
    if(NOT kv_rc_description)
      set(kv_rc_description "KvCapture ${target}")
    endif()
    get_target_property(kv_rc_name ${target} OUTPUT_NAME)
    if(NOT kv_rc_name)
      set(kv_rc_name ${target})
    endif()
    get_target_property(suffix ${target} SUFFIX)
    if(NOT suffix)
      if(kv_rc_type STREQUAL "VFT_APP")
        set(suffix .exe)
      else()
        set(suffix .dll)
      endif()
    endif()
    set(kv_rc_file ${kv_rc_name}${suffix})
    set(rc ${PROJECT_BINARY_DIR}/version-resources/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionResource.rc.in ${rc}
                   @ONLY)
    target_sources(${target} PRIVATE ${rc})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kv_version_resources(${subdir})
  endforeach()
endfunction()
kv_version_resources(${PROJECT_SOURCE_DIR})
