#!/usr/bin/env bash
# The demo: installs what is missing, builds the module and the reference
# simulator, runs the example obstacle-avoidance algorithm and a deliberately
# naive one (straight at the goal) as two campaigns over the same worlds and
# seeds, then the example algorithm again with 0.15 s of compute latency (what
# thinking time costs), and compares them in one report: a table here, and an
# HTML page with the figures and the map of every flight in demo-output/report/.
#
#   scripts/demo.sh
#
# Environment: VESKARI_BUILD_DIR (tools/build_tree.py), DEMO_OUTPUT (default
# demo-output; its campaigns/ and report/ are made anew each time),
# DEMO_DESCRIPTIONS (default examples/demo.json: three worlds x six seeds).
set -euo pipefail
cd "$(dirname "$0")/.."

OUTPUT=${DEMO_OUTPUT:-demo-output}
DESCRIPTIONS=${DEMO_DESCRIPTIONS:-examples/demo.json}
PYTHON=/usr/bin/python3

bash scripts/install-deps.sh
BUILD_DIR=$("$PYTHON" tools/build_tree.py)

echo "== building in $BUILD_DIR"
cmake --preset default -B "$BUILD_DIR" -DPython_EXECUTABLE="$PYTHON" -DVESKARI_BUILD_MODULE=ON \
  -DVESKARI_BUILD_SIM=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target veskari veskari-sim

export VESKARI_BUILD_DIR=$BUILD_DIR
export VESKARI_SIM=$BUILD_DIR/sim/veskari-sim
export PYTHONPATH=python:$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}
rm -rf "$OUTPUT/campaigns" "$OUTPUT/report"
mkdir -p "$OUTPUT/campaigns"

START=$(date +%s)
for algorithm in examples/avoid_obstacles.py:AvoidObstacles examples/straight_to_goal.py:StraightToGoal; do
  name=$(basename "${algorithm%%:*}" .py)
  echo "== campaign $name: $DESCRIPTIONS, each world and seed in lockstep"
  "$PYTHON" -m veskari_campaign run --algorithm "$algorithm" --descriptions "$DESCRIPTIONS" \
    --out "$OUTPUT/campaigns/$name"
done
# The same algorithm with its set-points taking effect 0.15 s of simulated time
# after the state they answer: the world no longer waits while it thinks.
echo "== campaign avoid_obstacles_latency_0.15s: the same, with a fixed compute latency of 0.15 s"
"$PYTHON" -m veskari_campaign run --algorithm examples/avoid_obstacles.py:AvoidObstacles \
  --descriptions "$DESCRIPTIONS" --out "$OUTPUT/campaigns/avoid_obstacles_latency_0.15s" \
  --latency fixed:0.15
CAMPAIGNS=("$OUTPUT/campaigns/avoid_obstacles" "$OUTPUT/campaigns/straight_to_goal"
           "$OUTPUT/campaigns/avoid_obstacles_latency_0.15s")
echo "campaigns took $(( $(date +%s) - START )) s"

echo "== every planned trial, as pandas reads trials.csv (one row each: algorithm, seed, outcome, ...)"
"$PYTHON" - "$OUTPUT/campaigns"/*/trials.csv <<'EOF_PY'
import os
import sys
import pandas
# One campaign per folder: the algorithm's class alone does not tell the latency run apart.
trials = pandas.concat([pandas.read_csv(path).assign(campaign=os.path.basename(os.path.dirname(path)))
                        for path in sys.argv[1:]], ignore_index=True)
print(trials.groupby(["campaign", "world_name"])["outcome"].value_counts().unstack(fill_value=0)
      .to_string())
EOF_PY

echo "== report"
"$PYTHON" -m veskari_campaign report "${CAMPAIGNS[@]}" --out "$OUTPUT/report"
echo
echo "Open $OUTPUT/report/index.html in a browser: rates with their intervals, flight quality"
echo "(SPL, clearance, jerk, energy), the paired comparison, the latency sweep, and a map of"
echo "every failed flight first ($OUTPUT/report/map-*.png), coloured by outcome."
