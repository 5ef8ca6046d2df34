# The gateway's own platform libraries, found in its sysroot (CMAKE_SYSROOT,
# set by the toolchain file, which keeps every search inside the sysroot) and
# imported under the stand-ins' target names, so the programs link them
# unchanged. They are not installed: on the gateway they already lie in the
# lib/ folder beside the programs' bin/. Included by platform/CMakeLists.txt.
if(BUILD_TESTING)
  message(FATAL_ERROR "CMAKE_SYSROOT links the gateway's own platform libraries; the tests rely on the "
                      "stand-ins' behaviour and cannot run on them: add -DBUILD_TESTING=OFF")
endif()
file(REAL_PATH "${CMAKE_SYSROOT}" gw_sysroot)

# gw_import_sdk_library(NAME SONAME [NEEDS...]): the imported target NAME for
# lib<NAME>.so (or, on a gateway image without the link-time name, SONAME),
# linked together with the other platform libraries it needs.
function(gw_import_sdk_library name soname)
  find_library(GW_SDK_${name}_LIBRARY NAMES ${name} ${soname})
  if(NOT GW_SDK_${name}_LIBRARY)
    message(FATAL_ERROR "no lib${name}.so or ${soname} in the sysroot ${CMAKE_SYSROOT}")
  endif()
  file(REAL_PATH "${GW_SDK_${name}_LIBRARY}" real)
  string(FIND "${real}" "${gw_sysroot}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${soname} was found outside the sysroot ${CMAKE_SYSROOT}: ${GW_SDK_${name}_LIBRARY}; "
                        "the toolchain file must set CMAKE_FIND_ROOT_PATH_MODE_LIBRARY to ONLY")
  endif()
  message(STATUS "Platform library ${soname} from the sysroot: ${GW_SDK_${name}_LIBRARY}")
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${GW_SDK_${name}_LIBRARY}")
  target_link_libraries(${name} INTERFACE platform_headers ${ARGN})
  # What the library needs in turn is found beside it at link time.
  get_filename_component(dir "${GW_SDK_${name}_LIBRARY}" DIRECTORY)
  target_link_options(${name} INTERFACE "LINKER:-rpath-link,${dir}")
endfunction()

gw_import_sdk_library(tolvark libtolvark.so.1)
gw_import_sdk_library(qlibc libqlibc.so.2)
gw_import_sdk_library(qlibcext libqlibcext.so.2 qlibc)
