# SPDX-License-Identifier: MIT
# The tools count in 64-bit std::atomic.  A 32-bit board (MIPS32) has no
# 64-bit atomic instructions: there the compiler calls libatomic, which is
# then linked (and is what the tools need on the board beside the C++
# runtime).
include(CheckCXXSourceCompiles)
set(zeldtu_atomic_code "#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> n;
int main() { return static_cast<int>(n.fetch_add(1) + n.load()); }")
check_cxx_source_compiles("${zeldtu_atomic_code}" ZELDTU_ATOMIC64_BUILTIN)
set(ZELDTU_ATOMIC_LIBRARIES "")
if(NOT ZELDTU_ATOMIC64_BUILTIN)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${zeldtu_atomic_code}" ZELDTU_ATOMIC64_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT ZELDTU_ATOMIC64_LIBATOMIC)
    message(FATAL_ERROR "64-bit std::atomic links neither alone nor with libatomic")
  endif()
  set(ZELDTU_ATOMIC_LIBRARIES atomic)
endif()
