#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets of tests/fuzz with clang (ASan and
# UBSan included) and runs each for a bounded time, starting from the
# committed seeds. A crash, a sanitizer report, a leak or a slow input fails
# the stage; the input is left under build-fuzz/artifacts/ to become a
# regression test.
#   FUZZ_SECONDS   seconds per target (default 30)
# Builds with the preset "fuzz" (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-fuzz
SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}
JOBS=${JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
targets=()
for source in tests/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build --preset fuzz -j"$JOBS" --target "${targets[@]}"

mkdir -p "$BUILD/artifacts"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "${targets[@]}"; do
  echo "--- $target (${SECONDS_PER_TARGET} s)"
  corpus="$BUILD/corpus/$target"
  seeds="tests/fuzz/corpus/$target"
  mkdir -p "$corpus" "$seeds"
  log="$BUILD/$target.log"
  if ! "$BUILD/tests/fuzz/$target" "$corpus" "$seeds" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target: FAILED; inputs in $BUILD/artifacts/"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" || tail -n 5 "$log"
done
echo "fuzz: clean"
