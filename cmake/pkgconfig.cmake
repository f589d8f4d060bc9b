# SPDX-License-Identifier: MIT
# Writes zeldtu.pc for the prefix being installed to, from the install script
# (which sets PC_IN, PC_OUT, LIBDIR, INCLUDEDIR, PROJECT_VERSION and has the
# install's own CMAKE_INSTALL_PREFIX), so that `--prefix` gives a file that points at where
# the library went, and a staged install (DESTDIR, as firmware builds make
# it) one that names the board's own paths for pkg-config's sysroot to lead.
function(zeldtu_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(ZELDTU_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
zeldtu_pc_dir(ZELDTU_PC_LIBDIR "${LIBDIR}")
zeldtu_pc_dir(ZELDTU_PC_INCLUDEDIR "${INCLUDEDIR}")
configure_file("${PC_IN}" "${PC_OUT}" @ONLY)
