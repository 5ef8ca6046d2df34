# The target and the compiler of both gateway toolchain files: 32-bit ARM,
# hard-float EABI, with Debian's arm-linux-gnueabihf cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(gw_cross_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${gw_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${gw_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${gw_cross_triplet})
