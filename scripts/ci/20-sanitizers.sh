#!/usr/bin/env bash
# CI stage: the native tests and the Python suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the native tests (where the RPC layer's
# threads live) under ThreadSanitizer. Slow cases (10 s time-outs) are left to
# the plain run. Any sanitizer report fails the stage.
# Builds with the presets "asan" (build-asan/) and "tsan" (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=${JOBS:-$(nproc)}
ASAN_DIR=build-asan
TSAN_DIR=build-tsan

echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: build"
cmake --preset asan -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build --preset asan -j"$JOBS" --target veskari_cpp_tests veskari

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "--- ASan+UBSan: native tests"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  "$ASAN_DIR/tests/veskari_cpp_tests" --gtest_filter='-*Slow*' --gtest_brief=1

echo "--- ASan+UBSan: Python suite"
# The interpreter is not built with ASan, so the runtime has to come first in
# the process; the interpreter's own allocations are not ours to leak-check.
# The fake simulator's child process inherits the preload, harmlessly.
# pytest captures the descriptors of a test, so reports go to files that are
# shown when anything was reported.
LIBASAN=$(gcc -print-file-name=libasan.so)
LIBUBSAN=$(gcc -print-file-name=libubsan.so)
REPORTS="$ASAN_DIR/sanitizer-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
status=0
LD_PRELOAD="$LIBASAN $LIBUBSAN" \
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path="$PWD/$REPORTS/asan" \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path="$PWD/$REPORTS/ubsan" \
VESKARI_BUILD_DIR="$ASAN_DIR" \
  "$PYTHON" -m pytest tests/python -q -n "$JOBS" -p no:cacheprovider || status=$?
if compgen -G "$REPORTS/*" >/dev/null; then
  cat "$REPORTS"/*
  status=1
fi
((status == 0)) || { echo "ASan/UBSan: Python suite failed"; exit "$status"; }

echo "--- ThreadSanitizer: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$JOBS" --target veskari_cpp_tests

echo "--- TSan: native tests"
# Every fast case runs: the RPC cases are the ones with threads, and the rest
# cost little. second_deadlock_stack helps read lock-order reports.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "$TSAN_DIR/tests/veskari_cpp_tests" --gtest_filter='-*Slow*' --gtest_brief=1
echo "sanitizers: clean"
