#!/usr/bin/env python3
"""What the durable results file costs a run: the save after every trial
against the length of a trial of the example algorithm.

    /usr/bin/python3 bench/durability.py [--build-dir DIR] [--trials N] [--world W]

Starts the reference simulator in lockstep (--lockstep 0.02), runs
examples/avoid_obstacles.py for N trials and times each trial from its
"## Trial" line to the next one (the last one to "## Benchmark Ended"). Then
veskari-bench-results-write saves documents made of that run's own trial
results, in the run's output directory, at the run's length and longer ones.
Prints the figures and the share of a trial that one save after a trial
takes (target: at most 5 % at 1000 trials); nothing is judged by the exit
status. Also shown: the save that ends a description (its text is formatted
and written again, once per description) and a save that writes the whole
document (what a save costs while a reader holds the previous version open).
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, HERE)

import build_tree  # noqa: E402
from processes import simulator  # noqa: E402

TARGET_PERCENT = 5.0
TARGET_TRIALS = 1000


def timed_trials(port, module_dir, out, trials, world):
    """Seconds per trial of the example, from its progress lines."""
    command = [sys.executable, os.path.join(REPO, "examples", "avoid_obstacles.py"), "--port", str(port),
               "--module-dir", module_dir, "--output", out, "--trials", str(trials), "--worlds", world]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    marks = []
    for line in proc.stdout:
        if line.startswith("## Trial: ") or line.startswith("## Benchmark Ended"):
            marks.append(time.monotonic())
    if proc.wait() != 0:
        raise SystemExit("the example failed")
    return [b - a for a, b in zip(marks, marks[1:])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=build_tree.build_dir())
    parser.add_argument("--trials", type=int, default=3)
    parser.add_argument("--world", default="forest")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    sim = simulator(os.path.join(build_dir, "sim", "veskari-sim"), "--lockstep", "0.02")
    try:
        with tempfile.TemporaryDirectory(prefix="veskari-durability-", dir=REPO) as out:
            seconds = timed_trials(sim.port, os.path.join(build_dir, "python"), out, args.trials, args.world)
            [results] = glob.glob(os.path.join(out, "Veskari_*.json"))
            lengths = sorted({args.trials, 100, TARGET_TRIALS})
            saves = subprocess.run(
                [os.path.join(build_dir, "bench", "veskari-bench-results-write"), results, out] +
                [str(n) for n in lengths], check=True, capture_output=True, text=True).stdout
    finally:
        sim.stop()

    trial_ms = statistics.median(seconds) * 1000
    print("example algorithm, %s, lockstep 0.02: %d trials, median %.0f ms per trial (%s)" % (
        args.world, len(seconds), trial_ms, ", ".join("%.0f" % (s * 1000) for s in seconds)))
    print("save after a trial (format it, write what changed, fsync, exchange, fsync the directory),\n"
          "on the disk of %s; median and slowest of 20 in ms, and share of a trial:" % REPO)
    shares = {}
    for line in saves.splitlines():
        fields = line.split()
        figures = dict(zip(fields[::2], fields[1::2]))
        trials, size = int(figures["trials"]), int(figures["bytes"])
        median = float(figures["save_ms_median"])
        shares[trials] = 100 * median / trial_ms
        print("  %5d trials, %9d bytes: median %7.2f ms (formatting %.2f), slowest %7.2f = %6.2f %% of a trial;\n"
              "  %34s ending the description %7.2f ms, whole document %7.2f ms" % (
                  trials, size, median, float(figures["format_ms_median"]), float(figures["save_ms_max"]),
                  shares[trials], "", float(figures["ending_save_ms"]), float(figures["whole_save_ms_median"])))
    share = shares[TARGET_TRIALS]
    print("target: one save after a trial at most %.0f %% of a trial at %d trials: %.2f %% %s" % (
        TARGET_PERCENT, TARGET_TRIALS, share, "met" if share <= TARGET_PERCENT else "NOT met"))

if __name__ == "__main__":
    main()
