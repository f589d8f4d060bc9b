# SPDX-License-Identifier: MIT
# Cross build for a 32-bit little-endian MIPS board with Debian's
# g++-mipsel-linux-gnu; ctest runs the target's binaries under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(ZELDTU_TARGET_TRIPLE mipsel-linux-gnu)
set(ZELDTU_TARGET_SYSROOT /usr/${ZELDTU_TARGET_TRIPLE})
set(CMAKE_C_COMPILER ${ZELDTU_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELDTU_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${ZELDTU_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The root is the C library's alone: the tools take the build machine's
# nlohmann/json, which is header-only (tools/common/CMakeLists.txt).
set(ZELDTU_JSON_FROM_HOST ON)

# -L gives the emulator the target's dynamic loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${ZELDTU_TARGET_SYSROOT})
