# Cross-builds for 64-bit Windows with the mingw-w64 compilers, and runs the
# built programs under Wine.
#
#   cmake -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/mingw-w64-x86_64.cmake
#
# (or `cmake --preset windows`). The -posix compilers are used because the
# win32 thread model has no std::mutex, which the logger and GoogleTest need.
# The C and C++ runtimes are linked statically into every module, so the DLL
# and the programs run without libstdc++/libgcc/libwinpthread DLLs beside
# them.
#
# Packages come from the build host where they can: find_package(GTest)
# builds the GoogleTest sources (Debian's /usr/src/googletest) for the target
# as part of the build, and header-only packages (CLI11, nlohmann_json) are
# taken from the host's packages with only their own headers on the include
# path (see cross-packages.cmake beside this file).
#
# Programs run through CMAKE_CROSSCOMPILING_EMULATOR: wine with WINEDEBUG=-all
# and WINEPREFIX set to KORVETH_WINEPREFIX (default: $WINEPREFIX when set at
# configure time, else a prefix in the build tree).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVETH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVETH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVETH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVETH_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KORVETH_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${KORVETH_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${KORVETH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes: one self-contained module each.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows has no rpath: the DLL and every program go into one folder, so the
# programs find the DLL beside them.
if(NOT CMAKE_IN_TRY_COMPILE AND NOT DEFINED CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

# Run the built programs (tests, test discovery) under Wine.
find_program(KORVETH_WINE NAMES wine wine64)
if(KORVETH_WINE)
  if(NOT DEFINED KORVETH_WINEPREFIX)
    if(DEFINED ENV{WINEPREFIX})
      set(_korveth_prefix "$ENV{WINEPREFIX}")
    else()
      set(_korveth_prefix "${CMAKE_BINARY_DIR}/wineprefix")
    endif()
    set(KORVETH_WINEPREFIX "${_korveth_prefix}" CACHE PATH "Wine prefix the built programs run in")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env "WINEPREFIX=${KORVETH_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml="
      ${KORVETH_WINE})
endif()

# The provider of those packages. A dependency provider can only be
# installed from a top-level include.
set(_korveth_provider ${CMAKE_CURRENT_LIST_DIR}/cross-packages.cmake)
if(NOT _korveth_provider IN_LIST CMAKE_PROJECT_TOP_LEVEL_INCLUDES)
  list(APPEND CMAKE_PROJECT_TOP_LEVEL_INCLUDES ${_korveth_provider})
endif()
