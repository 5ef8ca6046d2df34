# Cross build for the gateway (32-bit ARM, hard-float EABI) with Debian's
# arm-linux-gnueabihf cross compiler. The armhf libraries come from Debian
# through multiarch (dpkg --add-architecture armhf; scripts/install-deps-armhf)
# and lie in /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf.
# Test programs run here under qemu-arm, which only a build with tests needs.
include("${CMAKE_CURRENT_LIST_DIR}/armhf-compiler.cmake")

# Libraries, headers and package files only from the target's folders: the
# cross runtime's root, and / for the multiarch folders of the armhf packages
# (searched by architecture first). Programs (tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH "/usr/${gw_cross_triplet}" "/")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the armhf package files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${gw_cross_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and gtest_discover_tests start the armhf test programs through this.
# The programs load the armhf runtime that multiarch installed (libc6:armhf,
# libstdc++6:armhf) from the machine's own root, "-L /". Not the cross
# compiler's copy in /usr/arm-linux-gnueabihf: its dynamic loader may come
# from another glibc release than the multiarch libc.so.6 that the loader
# then finds, and such a pair crashes in the first pthread_create.
# The emulator is required where the tests are built (BUILD_TESTING, on
# unless turned off); a build of the programs alone configures without it.
# The compiler checks' own projects (try_compile) never run what they build.
get_property(gw_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(gw_in_try_compile OR (DEFINED BUILD_TESTING AND NOT BUILD_TESTING)
   OR (DEFINED GW_BUILD_TESTS AND NOT GW_BUILD_TESTS))
  find_program(GW_QEMU_ARM qemu-arm)
else()
  find_program(GW_QEMU_ARM qemu-arm REQUIRED)
endif()
if(GW_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${GW_QEMU_ARM};-L;/")
endif()
