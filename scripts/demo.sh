#!/usr/bin/env bash
# The demo: installs what is missing, builds the module and the reference
# simulator, starts the simulator on a free port, runs the example obstacle
# avoidance benchmark on two worlds, and prints the report. The results file
# and the chart stay in demo-output/.
#
#   scripts/demo.sh
#
# Environment: VESKARI_BUILD_DIR (default build), DEMO_OUTPUT (default
# demo-output), DEMO_TRIALS (trials per world and seed, default 2),
# DEMO_SEEDS (default 1,2), DEMO_WORLDS (default forest,urban_block).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${VESKARI_BUILD_DIR:-build}
OUTPUT=${DEMO_OUTPUT:-demo-output}
TRIALS=${DEMO_TRIALS:-2}
SEEDS=${DEMO_SEEDS:-1,2}
WORLDS=${DEMO_WORLDS:-forest,urban_block}
PYTHON=/usr/bin/python3

bash scripts/install-deps.sh

echo "== building in $BUILD_DIR"
cmake --preset default -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" -DVESKARI_BUILD_MODULE=ON \
  -DVESKARI_BUILD_SIM=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target veskari veskari-sim

mkdir -p "$OUTPUT"
SIM_LOG=$(mktemp)
SIM_PID=""
cleanup() {
  if [[ -n "$SIM_PID" ]]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -f "$SIM_LOG"
}
trap cleanup EXIT

echo "== starting the simulator"
"$BUILD_DIR/sim/veskari-sim" --port 0 --lockstep 0.02 >"$SIM_LOG" &
SIM_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/^veskari-sim listening on .*:\([0-9]\+\)$/\1/p' "$SIM_LOG")
  [[ -n "$PORT" ]] && break
  kill -0 "$SIM_PID" 2>/dev/null || { echo "the simulator did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$PORT" ]] || { echo "the simulator did not report its port" >&2; exit 1; }
echo "veskari-sim on port $PORT (lockstep)"

echo "== running examples/avoid_obstacles.py: $WORLDS, seeds $SEEDS, $TRIALS trial(s) each"
START=$(date +%s)
"$PYTHON" examples/avoid_obstacles.py --port "$PORT" --module-dir "$BUILD_DIR/python" \
  --output "$OUTPUT" --trials "$TRIALS" --worlds "$WORLDS" --seeds "$SEEDS"
echo "benchmark took $(( $(date +%s) - START )) s"

RESULTS=$(ls -t "$OUTPUT"/Veskari_*.json | head -n 1)
echo "== report for $RESULTS"
"$PYTHON" tools/report.py "$RESULTS" --chart "$OUTPUT/report.png"
