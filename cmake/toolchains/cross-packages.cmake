# Dependency provider for cross builds: answers find_package for what the
# build host's Debian packages provide in a form the target cannot use as is.
#
# - GTest: GoogleTest and GoogleMock are built from their sources
#   (KORVETH_GTEST_SOURCE_DIR, by default the sources Debian's googletest
#   package installs) with the target's compilers, as static libraries inside
#   this build, as the targets GTest::gtest, GTest::gtest_main, GTest::gmock
#   and GTest::gmock_main. Without the sources the request falls through to
#   the ordinary search.
# - Header-only packages (KORVETH_HOST_HEADER_ONLY, as package=folder under
#   /usr/include): the host's package configuration is loaded, version checks
#   and all, and its targets are pointed at a folder holding only that
#   package's headers, so the host's /usr/include never reaches the target's
#   compiler.
#
# Installed by the mingw-w64 toolchain file through
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES.
include_guard(GLOBAL)

set(KORVETH_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources built for the target")
set(KORVETH_HOST_HEADER_ONLY "CLI11=CLI;nlohmann_json=nlohmann"
    CACHE STRING "Header-only packages taken from the build host (package=folder under /usr/include)")

macro(korveth_provide_gtest)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "Build GoogleMock" FORCE)
    add_subdirectory(${KORVETH_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    foreach(_korveth_gtest_target gtest gtest_main gmock gmock_main)
      # The project's own warning flags (and -Werror) are not for these.
      set_property(TARGET ${_korveth_gtest_target} PROPERTY COMPILE_OPTIONS "")
      if(NOT TARGET GTest::${_korveth_gtest_target})  # newer sources make these aliases
        add_library(GTest::${_korveth_gtest_target} ALIAS ${_korveth_gtest_target})
      endif()
    endforeach()
  endif()
  set(GTest_FOUND TRUE)
  set(GTEST_FOUND TRUE)
endmacro()

# Loads the host's configuration of header-only `package` (find_package
# arguments in ARGN) and confines its targets to the folder `folder`.
macro(korveth_provide_header_only package folder)
  set(_korveth_saved_mode ${CMAKE_FIND_ROOT_PATH_MODE_PACKAGE})
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  find_package(${package} ${ARGN} BYPASS_PROVIDER PATHS /usr)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ${_korveth_saved_mode})
  if(${package}_FOUND)
    set(_korveth_headers ${CMAKE_BINARY_DIR}/_deps/host-headers/${package})
    if(NOT EXISTS ${_korveth_headers}/${folder})
      file(MAKE_DIRECTORY ${_korveth_headers})
      file(CREATE_LINK /usr/include/${folder} ${_korveth_headers}/${folder} SYMBOLIC)
    endif()
    get_property(_korveth_targets DIRECTORY PROPERTY IMPORTED_TARGETS)
    foreach(_korveth_target ${_korveth_targets})
      if(_korveth_target MATCHES "^${package}::")
        set_property(TARGET ${_korveth_target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                                                        ${_korveth_headers})
      endif()
    endforeach()
  endif()
endmacro()

macro(korveth_cross_packages method package)
  if("${package}" STREQUAL "GTest" AND EXISTS "${KORVETH_GTEST_SOURCE_DIR}/CMakeLists.txt")
    korveth_provide_gtest()
  else()
    foreach(_korveth_entry ${KORVETH_HOST_HEADER_ONLY})
      string(REPLACE "=" ";" _korveth_pair "${_korveth_entry}")
      list(GET _korveth_pair 0 _korveth_name)
      list(GET _korveth_pair 1 _korveth_folder)
      if("${package}" STREQUAL "${_korveth_name}" AND EXISTS /usr/include/${_korveth_folder})
        korveth_provide_header_only(${package} ${_korveth_folder} ${ARGN})
        break()
      endif()
    endforeach()
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER korveth_cross_packages SUPPORTED_METHODS FIND_PACKAGE)
