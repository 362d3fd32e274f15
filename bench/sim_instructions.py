#!/usr/bin/env python3
"""Instructions veskari-sim spends per lockstep tick, counted by callgrind: a
figure that does not move with the neighbours' load, for comparing two builds
of the simulator on a shared machine (bench/sim_tick.py gives the times).

    /usr/bin/python3 bench/sim_instructions.py [--sim 'PATH [OPTION ...]' ...]

A tick is the four calls of sim_tick.py's trivial algorithm (get_mission_info,
get_drone_state, a velocity set-point, get_mission_state), sent by the plain
Python client, against sim_tick.py's plain and instrumented worlds. The figure
is the difference between a run of 1200 ticks and one of 200, over 1000, so
that start-up and loading cancel out. Needs valgrind.
"""
import argparse
import json
import os
import shlex
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
sys.path.insert(0, HERE)
import build_tree  # noqa: E402
from processes import Process  # noqa: E402
from pyclient import PurePythonClient  # noqa: E402
from sim_tick import STEP, world  # noqa: E402

SHORT, LONG = 200, 1200


def listening_port(line):
    if not line.startswith("veskari-sim listening on "):
        raise SystemExit("veskari-sim did not start: %r" % line)
    return int(line.rsplit(":", 1)[1])


def instructions(command, worlds, name, ticks, scratch):
    """The simulator's instructions over a whole run of `ticks` ticks."""
    out = os.path.join(scratch, "callgrind.out")
    binary, *options = shlex.split(command)
    sim = Process(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary, "--port", "0",
                   "--lockstep", str(STEP), "--worlds", worlds, *options], listening_port)
    client = PurePythonClient("127.0.0.1", sim.port)
    try:
        client.call("load_world", name)
        client.call("load_mission", "hold")
        client.call("start_mission")
        for _ in range(ticks):
            client.call("get_mission_info")
            client.call("get_drone_state")
            client.call("set_reference_velocity", 0.0, 0.0, 0.0, 0.0)
            if client.call("get_mission_state") != 2:
                raise SystemExit("the mission ended before %d ticks" % ticks)
    finally:
        client.close()
        sim.stop()
    with open(out) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", action="append",
                        help="a veskari-sim binary, then options of its own after spaces (default: the build "
                             "tree's)")
    args = parser.parse_args()
    if not shutil.which("valgrind"):
        raise SystemExit("sim_instructions: valgrind is missing (apt-get install valgrind)")
    with tempfile.TemporaryDirectory() as scratch:
        worlds = os.path.join(scratch, "worlds")
        os.mkdir(worlds)
        for name, instrumented in (("plain", False), ("instrument", True)):
            with open(os.path.join(worlds, name + ".json"), "w") as f:
                json.dump(world(name, 5 * LONG, instrumented), f)
        print("| simulator | world | instructions per tick |")
        print("|---|---|---|")
        for binary in args.sim or [build_tree.sim_binary()]:
            for name in ("plain", "instrument"):
                counts = [instructions(binary, worlds, name, ticks, scratch) for ticks in (SHORT, LONG)]
                print("| %s | %s | %.0f |" % (binary, name, (counts[1] - counts[0]) / (LONG - SHORT)), flush=True)


if __name__ == "__main__":
    main()
