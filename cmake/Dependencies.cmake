# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(nlohmann_json 3.9 REQUIRED)

# msgpack-c ships a CMake package, but it insists on Boost. The project builds
# it header-only without Boost, so only the headers are looked up.
find_path(VESKARI_MSGPACK_INCLUDE_DIR msgpack.hpp REQUIRED)
add_library(veskari::msgpack INTERFACE IMPORTED)
set_target_properties(veskari::msgpack PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VESKARI_MSGPACK_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "MSGPACK_NO_BOOST;MSGPACK_DEFAULT_API_VERSION=3")

# Standalone asio: header-only, no CMake package of its own.
find_path(VESKARI_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(veskari::asio INTERFACE IMPORTED)
set_target_properties(veskari::asio PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VESKARI_ASIO_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED")

if(VESKARI_BUILD_MODULE)
  # The module is built for one interpreter: the one the user names with
  # -DPython_EXECUTABLE, by default Debian's own.
  if(NOT DEFINED Python_EXECUTABLE)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter to build the module for")
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
  # CI builds and tests with Debian's pybind11 2.10, the only release it can
  # get (scripts/ci/00-versions.sh prints it). Later 2.x releases keep its
  # public API; 3.0 reworked the internals and the holders and stays out
  # until it is tested.
  find_package(pybind11 2.10...<3 REQUIRED CONFIG)

  # Where cmake --install puts the module, its stub and any Python code that
  # goes with them: the platform site directory of the interpreter the module
  # is built for, so that interpreter imports it with no path set up. That
  # directory is absolute and so ignores the install prefix (DESTDIR still
  # applies); a relative VESKARI_PYTHON_INSTALL_DIR is taken under the prefix.
  set(VESKARI_PYTHON_INSTALL_DIR "" CACHE STRING
      "Where cmake --install puts the module and veskari.pyi (empty: the interpreter's site directory; relative: under the install prefix)")
  if(VESKARI_PYTHON_INSTALL_DIR)
    set(VESKARI_PYTHON_DESTINATION "${VESKARI_PYTHON_INSTALL_DIR}")
  else()
    set(VESKARI_PYTHON_DESTINATION "${Python_SITEARCH}")
  endif()
endif()

if(VESKARI_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# What this tree was built against, for CI's log and for bug reports.
file(STRINGS ${VESKARI_MSGPACK_INCLUDE_DIR}/msgpack/version_master.hpp _veskari_msgpack_version
     REGEX "define MSGPACK_VERSION_(MAJOR|MINOR|REVISION)")
string(REGEX REPLACE "[^0-9;]" "" _veskari_msgpack_version "${_veskari_msgpack_version}")
string(REPLACE ";" "." _veskari_msgpack_version "${_veskari_msgpack_version}")
set(_veskari_versions "${CMAKE_CXX_COMPILER_ID}: ${CMAKE_CXX_COMPILER_VERSION}\n")
string(APPEND _veskari_versions "CMake: ${CMAKE_VERSION}\n")
foreach(package Python pybind11 Eigen3 nlohmann_json GTest)
  if(${package}_VERSION)
    string(APPEND _veskari_versions "${package}: ${${package}_VERSION}\n")
  endif()
endforeach()
string(APPEND _veskari_versions "msgpack-c: ${_veskari_msgpack_version}\n")
file(WRITE ${PROJECT_BINARY_DIR}/dependency-versions.txt "${_veskari_versions}")
