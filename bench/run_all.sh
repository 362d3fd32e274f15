#!/usr/bin/env bash
# Builds the module and the bench programs (optimised), then runs every
# benchmark and prints one table. Arguments go to run_all.py (e.g. --quick).
#   VESKARI_BUILD_DIR   build directory (tools/build_tree.py; default: build)
#   PYTHON              interpreter the module is built for (default: /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD_DIR=$("$PYTHON" tools/build_tree.py)

if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake --preset default -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if [[ "$build_type" != Release && "$build_type" != RelWithDebInfo ]]; then
  echo "warning: $BUILD_DIR is a '$build_type' build; figures from it are not representative" >&2
fi
cmake --build "$BUILD_DIR" -j2 --target veskari veskari-bench-server veskari-bench-blocking-client
exec "$PYTHON" bench/run_all.py --build-dir "$BUILD_DIR" "$@"
