#!/usr/bin/env python3
"""What the durable results file costs a run: the save after every trial
against the length of a trial of the example algorithm.

    /usr/bin/python3 bench/durability.py [--build-dir DIR] [--trials N] [--world W]

Starts the reference simulator in lockstep (--lockstep 0.02), runs
examples/avoid_obstacles.py for N trials and times each trial from its
"## Trial" line to the next one (the last one to "## Benchmark Ended"). Then
veskari-bench-results-write saves documents made of that run's own trial
results, in the run's output directory, at the run's length and longer ones.
Prints the figures and the share of a trial that one save takes (target: at
most 5 %); nothing is judged by the exit status.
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
            lengths = sorted({args.trials, 100, 1000})
            saves = subprocess.run(
                [os.path.join(build_dir, "bench", "veskari-bench-results-write"), results, out] +
                [str(n) for n in lengths], check=True, capture_output=True, text=True).stdout
    finally:
        sim.stop()

    trial_ms = statistics.median(seconds) * 1000
    print("example algorithm, %s, lockstep 0.02: %d trials, median %.0f ms per trial (%s)" % (
        args.world, len(seconds), trial_ms, ", ".join("%.0f" % (s * 1000) for s in seconds)))
    print("save after a trial (serialise, write, fsync, rename, fsync the directory), on the disk of %s:" % REPO)
    share = None
    for line in saves.splitlines():
        fields = line.split()
        trials, size, median, slowest = int(fields[1]), int(fields[3]), float(fields[5]), float(fields[7])
        percent = 100 * median / trial_ms
        if trials == args.trials:
            share = percent
        print("  %5d trials, %9d bytes: median %7.2f ms, slowest %7.2f ms = %6.2f %% of a trial" % (
            trials, size, median, slowest, percent))
    print("target: one save at most %.0f %% of a trial at the run's length: %.2f %% %s" % (
        TARGET_PERCENT, share, "met" if share <= TARGET_PERCENT else "NOT met"))


if __name__ == "__main__":
    main()
