# SPDX-License-Identifier: MIT
# Cross build for a 32-bit little-endian MIPS board whose firmware runs on
# musl: Debian's mipsel cross compiler against Debian's musl for mipsel
# (musl-dev:mipsel and musl:mipsel, unpacked, not installed; see
# cmake/fetch-board-debs.sh).  ZELDTU_MUSL_ROOT is where they were unpacked
# (default build/debs/root).  musl brings no C++ runtime, so this builds the
# library and what needs nothing but the C library; ctest runs the target's
# programs under qemu-mipsel with musl's own loader.
#
# For a board SDK's own musl compiler, set CMAKE_C_COMPILER and
# CMAKE_CXX_COMPILER to it and ZELDTU_MUSL_ROOT to its sysroot, laid out as
# Debian lays musl out (usr/include/mipsel-linux-musl, usr/lib/mipsel-linux-musl).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ZELDTU_MUSL ON)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELDTU_MUSL_ROOT)

if(NOT ZELDTU_MUSL_ROOT)
  get_filename_component(ZELDTU_MUSL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../build/debs/root ABSOLUTE)
endif()
set(musl_inc ${ZELDTU_MUSL_ROOT}/usr/include/mipsel-linux-musl)
set(musl_lib ${ZELDTU_MUSL_ROOT}/usr/lib/mipsel-linux-musl)
if(NOT EXISTS ${musl_lib}/musl-gcc.specs)
  message(FATAL_ERROR "musl for mipsel is not unpacked in ${ZELDTU_MUSL_ROOT}: run cmake/fetch-board-debs.sh")
endif()

# The C++ compiler is only ever used to compile: nothing is linked against a
# C++ runtime, which musl has not.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# musl's own compiler specs, pointed at where it was unpacked: its headers
# instead of glibc's, its start files, its loader.
file(READ ${musl_lib}/musl-gcc.specs specs)
string(REPLACE /usr/include/mipsel-linux-musl ${musl_inc} specs "${specs}")
string(REPLACE /usr/lib/mipsel-linux-musl ${musl_lib} specs "${specs}")
# The shared C library (in musl's run-time package) before the static one.
string(REPLACE "-L${musl_lib}" "-L${ZELDTU_MUSL_ROOT}/lib/mipsel-linux-musl -L${musl_lib}" specs "${specs}")
set(specs_file ${CMAKE_BINARY_DIR}/musl-gcc.specs)
file(WRITE ${specs_file} "${specs}")

# The C++ the library uses is header-only; libstdc++'s headers go before
# musl's, and one glibc macro they test is given.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" gcc_major "${gcc_major}")
set(cxx_inc /usr/mipsel-linux-gnu/include/c++/${gcc_major})
set(CMAKE_C_FLAGS_INIT "-specs=${specs_file}")
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${specs_file} -isystem ${cxx_inc} -isystem ${cxx_inc}/mipsel-linux-gnu -include ${CMAKE_CURRENT_LIST_DIR}/musl-glibc-compat.h")

set(CMAKE_FIND_ROOT_PATH ${ZELDTU_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L gives the emulator musl's loader (/lib/ld-musl-mipsel.so.1).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${ZELDTU_MUSL_ROOT})
