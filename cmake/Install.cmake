# Installation: the shared library with its SONAME links, the public headers,
# the ulvstore tool, a CMake package (find_package(korveth_ulv CONFIG) gives
# korveth::ulv) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KORVETH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/korveth_ulv
    CACHE STRING "Where the CMake package of korveth_ulv is installed, relative to the prefix")

install(TARGETS korveth_ulv EXPORT korveth_ulvTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korveth
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

install(EXPORT korveth_ulvTargets
  NAMESPACE korveth::
  FILE korveth_ulvTargets.cmake
  DESTINATION ${KORVETH_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korveth_ulvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korveth_ulvConfig.cmake
  INSTALL_DESTINATION ${KORVETH_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korveth_ulvConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/korveth_ulvConfig.cmake
  ${PROJECT_BINARY_DIR}/korveth_ulvConfigVersion.cmake
  DESTINATION ${KORVETH_INSTALL_CMAKEDIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere stays right.
set(korveth_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${korveth_pkgconfig_dir}")
  set(KORVETH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH korveth_pc_up "/prefix/${korveth_pkgconfig_dir}" "/prefix")
  set(KORVETH_PC_PREFIX "\${pcfiledir}/${korveth_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korveth_ulv.pc.in
  ${PROJECT_BINARY_DIR}/korveth_ulv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korveth_ulv.pc
  DESTINATION ${korveth_pkgconfig_dir} COMPONENT dev)

if(TARGET ulvstore)
  install(TARGETS ulvstore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
