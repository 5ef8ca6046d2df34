# Install components, the programs and the stand-ins (gw_add_program,
# gw_add_stand_in), the C++ runtime of the gateway build, and the packages.
# Included by the top CMakeLists.txt before its subdirectories, which define
# the programs with these functions; the top CMakeLists.txt configures the
# packages at its end (gw_configure_cpack).
#
# Components:
#   programs   bin/, the manual pages, the README and the examples: what goes
#              onto a gateway (the packages hold this component only)
#   stand-ins  lib/ with our stand-ins of the platform libraries, for host use
#              and the tests; never onto a gateway, whose lib/ holds the real
#              libraries
include_guard(GLOBAL)

# The platform libraries of a gateway SDK come from its sysroot, with the C
# library and libcurl: CMAKE_SYSROOT (platform/sdk.cmake).
if(GW_PLATFORM_SDK_SYSROOT)
  message(FATAL_ERROR "GW_PLATFORM_SDK_SYSROOT is replaced by CMAKE_SYSROOT, from which the C library and "
                      "libcurl come too (cmake/toolchain-armhf-sysroot.cmake, or the SDK's toolchain file)")
endif()

# A plain `cmake --install` of the gateway (cross) build installs the programs
# only; the stand-ins are then installed by name (--component stand-ins).
if(CMAKE_CROSSCOMPILING)
  set(gw_install_stand_ins_default OFF)
else()
  set(gw_install_stand_ins_default ON)
endif()
option(GW_INSTALL_STAND_INS "A plain cmake --install also installs the platform stand-ins"
       ${gw_install_stand_ins_default})
# Used by gw_add_stand_in's install() rule.
set(gw_stand_ins_exclude "")
if(NOT GW_INSTALL_STAND_INS)
  set(gw_stand_ins_exclude EXCLUDE_FROM_ALL)
endif()

# The gateway's firmware is C: it may ship no libstdc++.so.6 or libgcc_s.so.1.
# The gateway build links both into the programs, and into the stand-ins, so
# that they too need nothing the real platform libraries would not.
option(GW_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc statically into the programs and the stand-ins"
       ${CMAKE_CROSSCOMPILING})

# The programs are compiled with debug information in every build (it does
# not change the code): the packages hold them stripped and keep it in an
# archive of its own. Only the programs' own objects: the tests' would cost
# build time for nothing.
option(GW_DEBUG_INFO "Compile the programs with debug information (the packages keep it apart)" ON)

# Where the packages put the programs: the gateway keeps its software under
# /opt/lora (etc/ holds the settings and defaults, lib/ the platform
# libraries), and the programs look for the platform libraries in ../lib.
set(GW_PACKAGE_PREFIX "/opt/lora" CACHE PATH "Install prefix of the packages (bin/ beside the platform's lib/)")
set(GW_PACKAGE_MAINTAINER "Gateway provisioning maintainers <provisioning@gateway.example.org>"
    CACHE STRING "Maintainer field of the .deb package")

set(gw_doc_dir "share/doc/${PROJECT_NAME}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${gw_doc_dir}" COMPONENT programs)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${gw_doc_dir}/examples" COMPONENT programs)

# The platform libraries our stand-ins take the place of.
set(gw_stand_in_libraries tolvark qlibc qlibcext)

# gw_add_program(NAME SOURCES source... LIBRARIES library...): the program
# NAME, linked with the LIBRARIES, installed into bin/ of the programs
# component and packaged. It is compiled with debug information
# (GW_DEBUG_INFO), and so are the static libraries of this build among its
# LIBRARIES: name there every library whose code the program holds. Every
# symbol is bound when the program starts, so that a platform library that
# lacks a function fails the start, not a run halfway through; the gateway
# build links the C++ runtime in (GW_STATIC_CXX_RUNTIME).
function(gw_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(GW_DEBUG_INFO)
    target_compile_options(${name} PRIVATE -g)
    foreach(library IN LISTS arg_LIBRARIES)
      if(TARGET ${library})
        get_target_property(type ${library} TYPE)
        get_target_property(imported ${library} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          target_compile_options(${library} PRIVATE -g)
        endif()
      endif()
    endforeach()
  endif()
  target_link_options(${name} PRIVATE "LINKER:-z,now")
  if(GW_STATIC_CXX_RUNTIME)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION bin COMPONENT programs)
  set_property(GLOBAL APPEND PROPERTY GW_PROGRAMS ${name})
endfunction()

# gw_add_stand_in(NAME SOURCES source...): our stand-in of the platform
# library NAME, a shared library installed into lib/ of the stand-ins
# component. Where the programs link the C++ runtime in, so does the
# stand-in, keeping the runtime's symbols inside instead of exporting them
# to the programs that load it: it then needs nothing the real platform
# library would not.
function(gw_add_stand_in name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  add_library(${name} SHARED ${arg_SOURCES})
  if(GW_STATIC_CXX_RUNTIME)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc "LINKER:--exclude-libs,ALL")
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION lib NAMELINK_SKIP COMPONENT stand-ins ${gw_stand_ins_exclude})
endfunction()

# The Debian architecture of the build's target.
function(gw_debian_architecture out)
  find_program(GW_DPKG_ARCHITECTURE dpkg-architecture)
  find_program(GW_DPKG dpkg)
  set(arch "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND GW_DPKG_ARCHITECTURE)
    execute_process(COMMAND "${GW_DPKG_ARCHITECTURE}" "-t${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  elseif(NOT CMAKE_CROSSCOMPILING AND GW_DPKG)
    execute_process(COMMAND "${GW_DPKG}" --print-architecture OUTPUT_VARIABLE arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${out} "${arch}" PARENT_SCOPE)
endfunction()

# gw_configure_cpack(): the packages of the programs that gw_add_program()
# defined. Called at the end of the top CMakeLists.txt, once every target is.
function(gw_configure_cpack)
  get_property(programs GLOBAL PROPERTY GW_PROGRAMS)
  set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  # Lines of at most 80 characters (the .deb's long description shows them
  # as they are).
  string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
         "nodelist-upload registers end devices in bulk with the network server"
         "that runs on the gateway, through its HTTP API."
         "station-id-sync derives the gateway EUI from the Ethernet hardware"
         "address, stores it in the defaults file and patches it into the network"
         "server's gateway table.")
  set(CPACK_PACKAGE_CONTACT "${GW_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${GW_PACKAGE_ARCHITECTURE}")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${GW_PACKAGE_PREFIX}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES OFF)  # stripped by package_debug.cmake, which keeps the debug information

  # The programs component alone, as one package without a component suffix.
  set(CPACK_COMPONENTS_ALL programs)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")

  set(CPACK_GENERATOR TGZ)
  find_program(GW_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(GW_DPKG_DEB dpkg-deb)
  # Not for a build against a sysroot: dpkg-shlibdeps would read this
  # machine's package database, not the gateway system's.
  if(GW_DPKG_SHLIBDEPS AND GW_DPKG_DEB AND NOT CMAKE_SYSROOT)
    list(APPEND CPACK_GENERATOR DEB)
  endif()

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME "${PROJECT_NAME}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${GW_PACKAGE_ARCHITECTURE}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GW_PACKAGE_MAINTAINER}")
  # Depends comes from dpkg-shlibdeps, from the programs' NEEDED entries and
  # the shlibs/symbols files of the packages that hold those libraries: libc6
  # and libcurl4 (for armhf, the :armhf packages that scripts/install-deps-armhf
  # installs). The platform libraries belong to the gateway's firmware, not to
  # any Debian package: dpkg-shlibdeps finds them in the private folder below
  # (the stand-ins of this build, or the sysroot's own libraries), and CPack
  # then runs it with --ignore-missing-info, so they add no dependency.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(private_dirs "")
  foreach(library IN LISTS gw_stand_in_libraries)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      if(imported)
        get_target_property(location ${library} IMPORTED_LOCATION)
        get_filename_component(dir "${location}" DIRECTORY)
      else()
        get_target_property(dir ${library} BINARY_DIR)
      endif()
      list(APPEND private_dirs "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES private_dirs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${private_dirs}")

  # For package_debug.cmake (CPack passes every CPACK_ variable on).
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_debug.cmake")
  set(CPACK_GW_OBJCOPY "${CMAKE_OBJCOPY}")
  set(CPACK_GW_STRIP "${CMAKE_STRIP}")
  set(CPACK_GW_PROGRAMS "${programs}")
  set(CPACK_GW_DEBIAN_DIR "${PROJECT_SOURCE_DIR}/cmake/debian")
  include(CPack)
endfunction()

gw_debian_architecture(gw_deb_arch)
if(NOT gw_deb_arch)
  set(gw_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(GW_PACKAGE_ARCHITECTURE "${gw_deb_arch}" CACHE STRING "Debian architecture of the packages")
