# SPDX-License-Identifier: MIT
# What `cmake --install` lays out: the header, the library with its SONAME
# links, a pkg-config file and a CMake package giving zeldtu::zeldtu.
include(CMakePackageConfigHelpers)

set_target_properties(zeldtu PROPERTIES PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/zeldtu.h)
install(TARGETS zeldtu EXPORT zeldtuTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZELDTU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeldtu)
install(EXPORT zeldtuTargets NAMESPACE zeldtu:: DESTINATION ${ZELDTU_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zeldtuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zeldtuConfig.cmake INSTALL_DESTINATION ${ZELDTU_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zeldtuConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zeldtuConfig.cmake ${PROJECT_BINARY_DIR}/zeldtuConfigVersion.cmake
  DESTINATION ${ZELDTU_CMAKE_DIR})

# The pkg-config file is written when installing, for the prefix installed to.
install(CODE "set(PROJECT_VERSION ${PROJECT_VERSION})
  set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PC_IN \"${CMAKE_CURRENT_LIST_DIR}/zeldtu.pc.in\")
  set(PC_OUT \"${PROJECT_BINARY_DIR}/zeldtu.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/pkgconfig.cmake\")")
install(FILES ${PROJECT_BINARY_DIR}/zeldtu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library's manual page, and one for each call's name that leads to it.
set(ZELDTU_MAN ${PROJECT_SOURCE_DIR}/tools/man)
install(FILES ${ZELDTU_MAN}/zeldtu.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
foreach(call zeldtu_create zeldtu_destroy zeldtu_send_data zeldtu_send_withid zeldtu_rceive_data serial_read
             zeldtu_dog zeldtu_counters)
  file(WRITE ${PROJECT_BINARY_DIR}/man3/${call}.3 ".so man3/zeldtu.3\n")
  install(FILES ${PROJECT_BINARY_DIR}/man3/${call}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()
