# SPDX-License-Identifier: MIT
# Checks the shared library: its dynamic symbol table defines exactly the
# library's calls and globals, and it needs nothing but the C library.
# Usage: cmake -DLIB=path -DREADELF=readelf [-DMACHINE=MIPS] -P check_library.cmake
set(expected
  data_len head_num len_num mode param proto_state readError serial_read
  zeldtu_counters zeldtu_create zeldtu_destroy zeldtu_dog zeldtu_rceive_data zeldtu_send_data zeldtu_send_withid)

execute_process(COMMAND ${READELF} -W --dyn-syms ${LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${syms}")
set(defined)
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|NOTYPE|TLS|IFUNC) +(GLOBAL|WEAK) +DEFAULT +([0-9]+|ABS) +([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_4})
  endif()
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\n expected: ${expected}\n defined:  ${defined}")
endif()

execute_process(COMMAND ${READELF} -W -d ${LIB} OUTPUT_VARIABLE dyn)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dyn}")
if(NOT needed MATCHES "libc\\.so" OR needed MATCHES ";")
  message(FATAL_ERROR "the library must need the C library alone; it needs: ${needed}")
endif()
string(REGEX MATCH "\\(SONAME\\)[^\n]*" soname "${dyn}")
if(NOT soname MATCHES "\\[libzeldtu\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libzeldtu.so.1: ${soname}")
endif()

if(MACHINE)
  execute_process(COMMAND ${READELF} -h ${LIB} OUTPUT_VARIABLE hdr)
  if(NOT hdr MATCHES "ELF32" OR NOT hdr MATCHES "little endian" OR NOT hdr MATCHES "Machine: +${MACHINE}")
    message(FATAL_ERROR "not an ELF32 little-endian ${MACHINE} library:\n${hdr}")
  endif()
endif()
message(STATUS "${LIB}: ${defined}; ${needed}")
