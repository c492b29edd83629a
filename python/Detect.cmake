# Finds what the Python module needs: the system's Python 3 (interpreter and
# development files) and pybind11. Sets korveth_python_found, the default of
# KORVETH_BUILD_PYTHON.
#
# The module is built for the system's interpreter, the one the
# distribution's pybind11 and pytest serve, so an interpreter earlier on PATH
# (a pyenv shim, a virtualenv) does not change what is built or tested. Pass
# -DPython3_EXECUTABLE=... to build for another one.
set(korveth_python_found OFF)
if(CMAKE_CROSSCOMPILING)
  return()
endif()
# A module built with sanitizers cannot load into an interpreter built
# without them.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()
find_package(Python3 3.7 QUIET COMPONENTS Interpreter Development.Module)
if(Python3_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(korveth_python_found ON)
  endif()
endif()
