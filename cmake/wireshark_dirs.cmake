# SPDX-License-Identifier: MIT
# Where the dissector, its configuration profile and the capture interface
# are installed.  The Lua plugins folder and the profiles folder are where
# Wireshark has long looked.  The extcap folder moved (Wireshark 4.6 looks in
# <prefix>/libexec/wireshark/extcap, older ones in <libdir>/wireshark/extcap):
# it is taken from the installed Wireshark's pkg-config file (its extcapdir
# where it names one, else its prefix, libdir and version), when that
# Wireshark is installed under the prefix installed to; otherwise, and where
# there is no pkg-config file, <libdir>/wireshark/extcap under the prefix.
# Wireshark is looked for only with the dissector: firmware builds say
# ZELDTU_DISSECTOR=OFF and never run pkg-config.
set(ZELDTU_WIRESHARK_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins CACHE PATH
    "Where the Wireshark dissector is installed (Wireshark's global Lua plugins folder)")
set(ZELDTU_WIRESHARK_PROFILEDIR ${CMAKE_INSTALL_DATADIR}/wireshark/profiles CACHE PATH
    "Where the dissector's configuration profile is installed (Wireshark's global profiles folder)")

set(zeldtu_extcapdir ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap)
set(zeldtu_extcapdir_from "the fixed folder: no Wireshark pkg-config file")
if(ZELDTU_DISSECTOR AND NOT DEFINED ZELDTU_WIRESHARK_EXTCAPDIR)
  find_package(PkgConfig QUIET)
endif()
if(PKG_CONFIG_FOUND AND ZELDTU_DISSECTOR AND NOT DEFINED ZELDTU_WIRESHARK_EXTCAPDIR)
  pkg_check_modules(ZELDTU_WIRESHARK QUIET wireshark)
  if(ZELDTU_WIRESHARK_FOUND)
    pkg_get_variable(ws_prefix wireshark prefix)
    pkg_get_variable(ws_libdir wireshark libdir)
    pkg_get_variable(ws_extcapdir wireshark extcapdir)
    if(NOT ws_extcapdir)
      if(ZELDTU_WIRESHARK_VERSION VERSION_GREATER_EQUAL 4.6)
        set(ws_extcapdir ${ws_prefix}/libexec/wireshark/extcap)
      else()
        set(ws_extcapdir ${ws_libdir}/wireshark/extcap)
      endif()
    endif()
    get_filename_component(ws_prefix "${ws_prefix}" ABSOLUTE)
    get_filename_component(our_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    if(ws_prefix STREQUAL our_prefix)
      file(RELATIVE_PATH zeldtu_extcapdir ${our_prefix} ${ws_extcapdir})
      set(zeldtu_extcapdir_from "Wireshark ${ZELDTU_WIRESHARK_VERSION}'s, from its pkg-config file")
    else()
      set(zeldtu_extcapdir_from "the fixed folder: Wireshark is installed under ${ws_prefix}, not under ${our_prefix}")
    endif()
  endif()
endif()
set(ZELDTU_WIRESHARK_EXTCAPDIR ${zeldtu_extcapdir} CACHE PATH
    "Where Wireshark's capture programs (extcap) are installed")
if(ZELDTU_DISSECTOR)
  message(STATUS "Wireshark's extcap folder: ${ZELDTU_WIRESHARK_EXTCAPDIR} (${zeldtu_extcapdir_from})")
endif()
