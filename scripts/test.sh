#!/usr/bin/env bash
# Builds the project (preset "default") and runs every test: the native
# GoogleTest suite through ctest, then the Python suite and the simulator's
# own tests with pytest. Installs the Debian packages it needs first.
#   scripts/test.sh          fast tests only
#   scripts/test.sh --slow   also the cases that wait out the 10 s time-outs
# VESKARI_BUILD_DIR moves the tree (tools/build_tree.py has the rule).
set -euo pipefail
cd "$(dirname "$0")/.."
SLOW=0
[[ "${1:-}" == "--slow" ]] && SLOW=1
PYTHON=${PYTHON:-/usr/bin/python3}

bash scripts/install-deps.sh
BUILD_DIR=$("$PYTHON" tools/build_tree.py)
export VESKARI_BUILD_DIR=$BUILD_DIR

cmake --preset default -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

# Any non-zero status fails the script, pytest's 5 (collected nothing) too.
if ((SLOW)); then
  ctest --preset all --test-dir "$BUILD_DIR" -j4
  "$PYTHON" -m pytest tests/python sim/tests -q -n 2
  # The slow cases mostly sleep through time-outs, so many run side by side.
  "$PYTHON" -m pytest tests/python -q -n 12 --run-slow -m slow
else
  ctest --preset default --test-dir "$BUILD_DIR" -j2
  "$PYTHON" -m pytest tests/python sim/tests -q -n 2
fi
