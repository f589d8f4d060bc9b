# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then builds and runs a small C
# program against it, once through pkg-config and once through find_package.
# -DBUILD=dir -DWORK=dir -DCC=compiler -DLIBDIR=dir [-DCC_FLAGS=flags] [-DEMULATOR=list]
#   [-DTOOLCHAIN=file | -DCROSS_SYSTEM=name]   (a cross build's, with or without a toolchain file)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed: ${cmd}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# The library directory as configured (Debian's is lib/<triplet>), under
# the prefix installed to.
if(IS_ABSOLUTE "${LIBDIR}")
  message(FATAL_ERROR "the library directory ${LIBDIR} is absolute: an install elsewhere cannot be checked")
endif()
set(libdir ${prefix}/${LIBDIR})
foreach(f ${prefix}/include/zeldtu.h ${libdir}/libzeldtu.so ${libdir}/libzeldtu.so.1 ${libdir}/pkgconfig/zeldtu.pc
          ${libdir}/cmake/zeldtu/zeldtuConfig.cmake ${prefix}/share/man/man3/zeldtu.3
          ${prefix}/share/man/man3/zeldtu_rceive_data.3)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The program runs against the installed library, not the build tree's.
if(EMULATOR)
  set(launch ${EMULATOR} -E LD_LIBRARY_PATH=${libdir})
else()
  set(launch ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})
endif()

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs zeldtu)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cc_flags UNIX_COMMAND "${CC_FLAGS}")
run(${CC} ${cc_flags} ${CMAKE_CURRENT_LIST_DIR}/consumer.c ${flags} -o ${WORK}/consumer_pc)
run(${launch} ${WORK}/consumer_pc)
message(STATUS "pkg-config: ${last_output}")

set(tc)
if(TOOLCHAIN)
  set(tc -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
elseif(CROSS_SYSTEM)
  set(tc -DCMAKE_SYSTEM_NAME=${CROSS_SYSTEM} -DCMAKE_C_COMPILER=${CC})
endif()
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/cm ${tc} -Dzeldtu_DIR=${libdir}/cmake/zeldtu)
run(${CMAKE_COMMAND} --build ${WORK}/cm)
run(${launch} ${WORK}/cm/consumer)
message(STATUS "find_package: ${last_output}")
