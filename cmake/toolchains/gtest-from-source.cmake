# Dependency provider for cross builds: find_package(GTest) builds GoogleTest
# and GoogleMock from their sources (KORVETH_GTEST_SOURCE_DIR, by default the
# sources Debian's googletest package installs) with the target's compilers,
# as static libraries inside this build, and answers with the targets
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
#
# Installed by the mingw-w64 toolchain file through
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES. When the sources are missing, the request
# falls through to the ordinary search.
include_guard(GLOBAL)

set(KORVETH_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources built for the target")

macro(korveth_provide_gtest method package)
  if("${package}" STREQUAL "GTest" AND EXISTS "${KORVETH_GTEST_SOURCE_DIR}/CMakeLists.txt")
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
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER korveth_provide_gtest SUPPORTED_METHODS FIND_PACKAGE)
