# What the packages carry beyond the build's own install rules, and the
# Debian packages themselves (`cpack -G DEB` in the build tree, or
# scripts/package):
#   libkorveth-ulv1      the shared library with its soname link (component runtime)
#   libkorveth-ulv-dev   headers, the .so link, the CMake package, pkg-config (dev)
#   ulvstore             the tool, its man page, bash completion, systemd template (tool)
#   python3-korveth-ulv  the Python module and its stubs (python)
# each stripped, with its debug symbols in a -dbgsym package beside it.
# Packages install under the configured prefix: configure with
# -DCMAKE_INSTALL_PREFIX=/usr for packages that go into /usr.

set(korveth_deb_runtime libkorveth-ulv${PROJECT_VERSION_MAJOR})
set(korveth_deb_dev libkorveth-ulv-dev)
set(korveth_deb_tool ulvstore)
set(korveth_deb_python python3-korveth-ulv)

# The licence, where Debian looks for it: each package's copyright file.
set(korveth_components runtime dev)
if(TARGET ulvstore)
  list(APPEND korveth_components tool)
endif()
if(TARGET korveth_ulv_python)
  list(APPEND korveth_components python)
endif()
foreach(component IN LISTS korveth_components)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${korveth_deb_${component}}
    RENAME copyright COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${korveth_deb_runtime} COMPONENT runtime)

if(TARGET ulvstore)
  # The tool's documents, which its man page names, and the recorder as a
  # systemd service.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tool.md ${PROJECT_SOURCE_DIR}/docs/archive.md
    ${PROJECT_SOURCE_DIR}/docs/format.md ${PROJECT_SOURCE_DIR}/docs/dump-format.md
    DESTINATION ${KORVETH_INSTALL_TOOLDOCDIR} COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/record.conf
    DESTINATION ${KORVETH_INSTALL_TOOLDOCDIR}/examples COMPONENT tool)
  if(NOT WIN32)
    set(KORVETH_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
    set(KORVETH_LIBEXECDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR})
    set(KORVETH_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ulvstore)
    set(KORVETH_DOCDIR ${CMAKE_INSTALL_PREFIX}/${KORVETH_INSTALL_TOOLDOCDIR})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/ulvstore-record@.service.in
      ${PROJECT_BINARY_DIR}/packaging/ulvstore-record@.service @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/ulvstore-record-service.in
      ${PROJECT_BINARY_DIR}/packaging/ulvstore-record-service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/ulvstore-record@.service
      DESTINATION ${KORVETH_INSTALL_UNITDIR} COMPONENT tool)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/ulvstore-record-service
      DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} COMPONENT tool)
  endif()
endif()

if(TARGET korveth_ulv_python)
  # The distribution's metadata, so that importlib.metadata.version() and
  # pip list know the module; without a RECORD, pip leaves it to dpkg.
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/METADATA
    "Metadata-Version: 2.1\nName: korveth_ulv\nVersion: ${PROJECT_VERSION}\n"
    "Summary: ${PROJECT_DESCRIPTION}\nLicense: Apache-2.0\n")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/INSTALLER "dpkg\n")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/METADATA ${PROJECT_BINARY_DIR}/packaging/INSTALLER
    DESTINATION ${KORVETH_INSTALL_PYTHONDIR}/korveth_ulv-${PROJECT_VERSION}.dist-info
    COMPONENT python)
endif()

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korveth-ulv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line; CPack puts a
# summary of its own before it unless this one is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "korveth_ulv maintainers <korveth-ulv@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${korveth_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool and the module depend on the library of this build (their
# Depends on its package come from the components).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/korveth_ulv")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${korveth_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "rolling time-slot store in one file (shared library)\nA store keeps a rolling time window of binary chunks, one per interval,\nin one file of fixed time capacity; readers position at a time and read\nthe chunks back, or cut a range into a new store.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${korveth_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "rolling time-slot store in one file (development files)\nHeaders, the CMake package (find_package(korveth_ulv)) and the\npkg-config file of the korveth_ulv library.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${korveth_deb_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "create, record, read, cut and check time-slot stores\nulvstore records a stream into a rolling store, follows it live, cuts\nclips by time, checks, compacts, dumps and salvages stores, and archives\nthem to S3-compatible object storage; with a systemd template that runs\na recorder as a service.")

if(TARGET korveth_ulv_python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${korveth_deb_python})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  # The module is built for one minor version of the interpreter.
  math(EXPR korveth_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${korveth_python_next})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "rolling time-slot store in one file (Python 3 module)\nThe module korveth_ulv reads, writes, extracts, checks and compacts\nstores, with type stubs.")
endif()

include(CPack)
