#!/usr/bin/env bash
# Builds the project and runs every test: the native GoogleTest suite through
# ctest, then the Python suite and the simulator's own tests with pytest.
#   scripts/test.sh          fast tests only
#   scripts/test.sh --slow   also the cases that wait out the 10 s time-outs
set -euo pipefail
cd "$(dirname "$0")/.."
SLOW=0
[[ "${1:-}" == "--slow" ]] && SLOW=1
BUILD_DIR=${VESKARI_BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}

cmake -S . -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

if ((SLOW)); then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j4 --no-tests=error
  VESKARI_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest tests/python sim/tests -q -n 2
  # The slow cases mostly sleep through time-outs, so many run side by side.
  VESKARI_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest tests/python -q -n 12 --run-slow -m slow
else
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 -LE slow --no-tests=error
  VESKARI_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest tests/python sim/tests -q -n 2
fi
