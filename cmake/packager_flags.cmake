# SPDX-License-Identifier: MIT
# Flags given from outside (CMAKE_<LANG>_FLAGS, as a distribution or a
# firmware build passes its CFLAGS) that name an optimisation level keep it:
# the level CMake's defaults for the build type would add after it (-O3 for
# Release) is left out.  Build-type flags the caller set are the caller's
# and stay as they are.
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS MATCHES "(^| )-O")
    continue()
  endif()
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    string(STRIP "${CMAKE_${lang}_FLAGS_${config}}" flags)
    string(STRIP "${CMAKE_${lang}_FLAGS_${config}_INIT}" defaults)
    if(flags STREQUAL defaults)
      string(REGEX REPLACE "(^| )-O[0-9sgz]*" "" flags "${flags}")
      set(CMAKE_${lang}_FLAGS_${config} "${flags}")
    endif()
  endforeach()
endforeach()
