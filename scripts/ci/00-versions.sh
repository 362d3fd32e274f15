#!/usr/bin/env bash
# CI stage: what the suite just ran against. Only these versions are tested:
# Debian's packages, pybind11 among them (find_package in
# cmake/Dependencies.cmake accepts the 2.x releases from 2.10 on).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=$("${PYTHON:-/usr/bin/python3}" tools/build_tree.py)
versions=$BUILD_DIR/dependency-versions.txt
[[ -f $versions ]] || { echo "no $versions: configure with cmake --preset default first" >&2; exit 1; }
echo "tested with (from $versions):"
sed 's/^/  /' "$versions"
grep -q '^pybind11: ' "$versions" || { echo "no pybind11 version in $versions" >&2; exit 1; }
