# The gateway SDK's own platform libraries, found in GW_PLATFORM_SDK_SYSROOT
# and imported under the stand-ins' target names, so the programs link them
# unchanged. They are not installed: on the gateway they already lie in the
# lib/ folder beside the programs' bin/. Included by platform/CMakeLists.txt.
if(GW_BUILD_TESTS)
  message(FATAL_ERROR "GW_PLATFORM_SDK_SYSROOT links the gateway's own platform libraries; the tests "
                      "rely on the stand-ins' behaviour and cannot run on them: add -DGW_BUILD_TESTS=OFF")
endif()

set(gw_sdk_library_dirs usr/lib lib "usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
                        "lib/${CMAKE_LIBRARY_ARCHITECTURE}")

# gw_import_sdk_library(NAME SONAME [NEEDS...]): the imported target NAME for
# lib<NAME>.so (or, on a gateway image without the link-time name, SONAME),
# linked together with the other platform libraries it needs.
function(gw_import_sdk_library name soname)
  find_library(GW_SDK_${name}_LIBRARY NAMES ${name} ${soname}
               PATHS "${GW_PLATFORM_SDK_SYSROOT}" PATH_SUFFIXES ${gw_sdk_library_dirs}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT GW_SDK_${name}_LIBRARY)
    message(FATAL_ERROR "GW_PLATFORM_SDK_SYSROOT: no lib${name}.so or ${soname} in "
                        "${GW_PLATFORM_SDK_SYSROOT} (looked in ${gw_sdk_library_dirs})")
  endif()
  message(STATUS "Platform library ${soname} from the SDK: ${GW_SDK_${name}_LIBRARY}")
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${GW_SDK_${name}_LIBRARY}")
  target_link_libraries(${name} INTERFACE platform_headers ${ARGN})
  # What the SDK's libraries need in turn is found in the sysroot at link time.
  foreach(dir IN LISTS gw_sdk_library_dirs)
    if(IS_DIRECTORY "${GW_PLATFORM_SDK_SYSROOT}/${dir}")
      target_link_options(${name} INTERFACE "LINKER:-rpath-link,${GW_PLATFORM_SDK_SYSROOT}/${dir}")
    endif()
  endforeach()
endfunction()

gw_import_sdk_library(tolvark libtolvark.so.1)
gw_import_sdk_library(qlibc libqlibc.so.2)
gw_import_sdk_library(qlibcext libqlibcext.so.2 qlibc)
