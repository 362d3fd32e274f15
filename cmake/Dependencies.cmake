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
  find_package(pybind11 2.10 REQUIRED CONFIG)
endif()

if(VESKARI_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
