#!/usr/bin/env bash
# CI stage: a project that adds this one with add_subdirectory gets the module
# and the simulator, and none of our tests or benchmarks (nor GoogleTest as a
# requirement). Configures only.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(host LANGUAGES CXX)
add_subdirectory("$REPO" veskari)
foreach(target veskari veskari-sim veskari_cpp_tests veskari-bench-server)
  if(TARGET \${target})
    message(STATUS "target \${target}")
  endif()
endforeach()
CMAKE
cmake -S "$work" -B "$work/build" -DPython_EXECUTABLE=/usr/bin/python3 >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
targets=$(sed -n 's/^-- target //p' "$work/configure.log" | tr '\n' ' ')
[[ $targets == "veskari veskari-sim " ]] || { echo "40-subproject: targets as a subproject: $targets" >&2; exit 1; }
echo "40-subproject: ok (targets: $targets)"
