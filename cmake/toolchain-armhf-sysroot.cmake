# Cross build for the gateway against a sysroot of the gateway's own system
# (the gateway SDK's, or one unpacked from the armhf packages of its
# distribution, as scripts/test-sysroot does), with Debian's
# arm-linux-gnueabihf cross compiler:
#
#   cmake -S . -B build/gateway --toolchain cmake/toolchain-armhf-sysroot.cmake \
#         -DCMAKE_SYSROOT=/path/to/sysroot -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
#
# Everything the programs are built against comes from the sysroot: the C
# library, libcurl, the platform libraries (libtolvark, libqlibc,
# libqlibcext), their headers and link-time files. From the compiler come
# only its own runtime (libgcc, libstdc++, linked into the programs) and the
# C++ headers. A vendor's toolchain file that sets CMAKE_SYSROOT serves in
# the same way; this file shows what it must arrange.
include("${CMAKE_CURRENT_LIST_DIR}/armhf-compiler.cmake")

if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "toolchain-armhf-sysroot.cmake: give the gateway's sysroot with -DCMAKE_SYSROOT=<folder>")
endif()
if(NOT IS_DIRECTORY "${CMAKE_SYSROOT}/usr/include")
  message(FATAL_ERROR "CMAKE_SYSROOT ${CMAKE_SYSROOT} has no usr/include: not a sysroot")
endif()

# Libraries, headers and package files from the sysroot only, programs
# (tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${gw_cross_triplet}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Debian's cross compiler keeps a C library of its own beside it
# (/usr/arm-linux-gnueabihf/include and lib, relative to the compiler, so
# --sysroot does not move them), searched before the sysroot's. So:
# - headers: none of the standard folders (-nostdinc), then the compiler's
#   C++ headers and its own include folder, then the sysroot's, in the order
#   that #include_next in the C++ headers expects;
# - link: the sysroot's start files (-B) and library folders (-L) come before
#   the compiler's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gw_gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gw_gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gw_cxx_include "${gw_gcc_include}/../../../../../${gw_cross_triplet}/include/c++/${gw_gcc_version}"
                       ABSOLUTE)
if(NOT EXISTS "${gw_cxx_include}/cstdlib")
  message(FATAL_ERROR "toolchain-armhf-sysroot.cmake: no C++ headers of ${CMAKE_CXX_COMPILER} in ${gw_cxx_include}")
endif()
set(gw_sysroot_includes "-isystem ${gw_gcc_include} -isystem ${CMAKE_SYSROOT}/usr/include/${gw_cross_triplet}"
                        "-isystem ${CMAKE_SYSROOT}/usr/include")
set(gw_cxx_includes "-isystem ${gw_cxx_include} -isystem ${gw_cxx_include}/${gw_cross_triplet}"
                    "-isystem ${gw_cxx_include}/backward")
list(JOIN gw_sysroot_includes " " gw_sysroot_includes)
list(JOIN gw_cxx_includes " " gw_cxx_includes)
set(gw_sysroot_c_flags "-nostdinc ${gw_sysroot_includes}")
set(gw_sysroot_cxx_flags "-nostdinc ${gw_cxx_includes} ${gw_sysroot_includes}")
set(gw_sysroot_link_flags "")
foreach(dir IN ITEMS "usr/lib/${gw_cross_triplet}" "lib/${gw_cross_triplet}" usr/lib lib)
  if(IS_DIRECTORY "${CMAKE_SYSROOT}/${dir}")
    string(APPEND gw_sysroot_link_flags " -B${CMAKE_SYSROOT}/${dir}/ -L${CMAKE_SYSROOT}/${dir}")
  endif()
endforeach()

# Added to what the build is given (a preset's or the command line's flags
# would otherwise replace *_FLAGS_INIT), once: CMake reads this file more
# than once, and try_compile() projects get the flags already added.
if(NOT CMAKE_CXX_FLAGS MATCHES "-nostdinc")
  string(APPEND CMAKE_C_FLAGS " ${gw_sysroot_c_flags}")
  string(APPEND CMAKE_CXX_FLAGS " ${gw_sysroot_cxx_flags}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS "${gw_sysroot_link_flags}")
  endforeach()
endif()
