#!/usr/bin/env python3
"""Tick cost of a benchmark run against veskari-sim in lockstep, beside
veskari-bench-server (canned replies) and the loopback floor.

    /usr/bin/python3 bench/sim_tick.py [--ticks 2000] [--rounds 7] [--sim PATH] [--latency MODE]

The algorithm is trivial: each _tick makes one get_state() and one velocity
set-point, so a tick is four remote calls with the run's own get_mission_info
and get_mission_state. Contenders, run in turns, round by round (the order
rotates), each a whole run of --ticks ticks:

  bench server      veskari-bench-server: canned replies, no simulation
  sim, plain        veskari-sim --lockstep 0.02, a world with the two default
                    cameras and no disturbance
  sim, instrument   the same world with wind and gusts, state and picture
                    noise, a varied airframe, six more cameras declared
                    (not read), path recording (always on)
  sim, + depth      the instrumented world, and _tick also reads a 640x480
                    depth picture into numpy

--sim runs another veskari-sim (an older build, to compare) than the build
tree's; --latency passes that mode to it.

The floor is four round trips of the C++ blocking client's get_drone_state
against the bench server (its median). Figures are wall time per tick
(median over rounds of a run's time / ticks) and simulator CPU per tick
(user + system of the simulator process, from /proc, over the same runs).
Printed, never judged by an exit status.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, HERE)
import build_tree  # noqa: E402
import placement  # noqa: E402
from processes import Process, simulator  # noqa: E402
from quiet import stdout_to_devnull  # noqa: E402
from pyclient import PurePythonClient  # noqa: E402

STEP = 0.02


def world(name, ticks, instrumented):
    w = {
        "name": name,
        "bounds": {"min": [-50, -50, 0], "max": [150, 50, 30]},
        "obstacles": [{"type": "cylinder", "center": [20 + 6 * i, (-1) ** i * 4], "radius": 0.4, "height": 8}
                      for i in range(12)],
        # The mission times out after exactly `ticks` polls of STEP seconds.
        "missions": [{"name": "hold", "start": [0, 0, 2], "goal": [140, 0, 2],
                      "time_limit": round(ticks * STEP, 6), "goal_tolerance": 1.0}],
    }
    if instrumented:
        w["disturbances"] = {
            "seed": 1,
            "wind": {"mean": [2.0, 1.0, 0.0], "gust": 1.0, "gust_vertical": 0.2, "gust_time": 3.0},
            "state_noise": {"position": 0.05, "velocity": 0.05, "acceleration": 0.3, "orientation": 0.01,
                            "rate": 0.02, "angular_acceleration": 1.0},
            "image_noise": {"depth": 0.01, "color": 4.0},
            "airframe": {"mass": 0.1, "drag": 0.2},
        }
        w["cameras"] = [
            {"name": "front_depth", "kind": "depth", "resolution": [64, 48]},
            {"name": "front_rgb", "kind": "color", "resolution": [96, 72]},
            {"name": "depth_vga", "kind": "depth", "resolution": [640, 480]},
            {"name": "rgb_vga", "kind": "color", "resolution": [640, 480]},
            {"name": "left", "kind": "depth", "resolution": [160, 120], "orientation_deg": [0, 0, 60]},
            {"name": "right", "kind": "depth", "resolution": [160, 120], "orientation_deg": [0, 0, -60]},
            {"name": "belly", "kind": "segmentation", "resolution": [160, 120], "orientation_deg": [0, 60, 0]},
            {"name": "rear", "kind": "color", "resolution": [160, 120], "orientation_deg": [0, 0, 180]},
        ]
    return w


def bench_server(build):
    def ready(line):
        word, port = line.split()
        assert word == "port", line
        return int(port)
    return Process([os.path.join(build, "bench", "veskari-bench-server")], ready)


def floor_round_trip(build, port, count=20000):
    client = subprocess.Popen([os.path.join(build, "bench", "veskari-bench-blocking-client"), "127.0.0.1", str(port)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    samples = []
    for _ in range(5):
        client.stdin.write("get_drone_state %d\n" % (count // 5))
        client.stdin.flush()
        samples += [int(x) for x in client.stdout.readline().split()[1:]]
    client.stdin.close()
    client.wait()
    return float(numpy.median(samples))


def make_interface(veskari, port, world_name, mission, ticks, picture):
    reference = veskari.VelocityControllerReference()

    class Trivial(veskari.BenchmarkingInterface):
        def _init(self):
            pass

        def _tick(self, vehicle, mission_info):
            vehicle.get_state()
            vehicle.apply_controller_reference(reference)
            if picture:
                image = vehicle.get_image("depth_vga")
                numpy.frombuffer(image, dtype=numpy.uint8).view("<f4").reshape(480, 640)

        def _cleanup(self):
            pass

    interface = Trivial("127.0.0.1", port)
    description = veskari.BenchmarkingDescription()
    description.world_name = world_name
    description.mission_name = mission
    description.trials = 1
    interface.add_benchmarking_description(description)
    return interface


def timed_run(interface, directory):
    with stdout_to_devnull():
        start = time.perf_counter()
        interface.run(directory)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=2000, help="ticks per run")
    parser.add_argument("--rounds", type=int, default=7, help="runs per contender (after one warm-up)")
    parser.add_argument("--quick", action="store_true", help="500 ticks, 3 rounds")
    parser.add_argument("--sim", help="the veskari-sim to run (default: the build tree's)")
    parser.add_argument("--latency", help="--latency MODE for the simulator")
    placement.add_argument(parser)
    args = parser.parse_args()
    print(placement.apply(args), flush=True)
    if args.quick:
        args.ticks, args.rounds = 500, 3

    build = build_tree.build_dir()
    sys.path.insert(0, build_tree.module_dir())
    import veskari

    with tempfile.TemporaryDirectory() as scratch:
        worlds = os.path.join(scratch, "worlds")
        os.mkdir(worlds)
        for name, instrumented in (("plain", False), ("instrument", True)):
            with open(os.path.join(worlds, name + ".json"), "w") as f:
                json.dump(world(name, args.ticks, instrumented), f)

        server = bench_server(build)
        sim = simulator(args.sim or build_tree.sim_binary(), "--lockstep", str(STEP), "--worlds", worlds,
                        *(["--latency", args.latency] if args.latency else []))
        try:
            floor = floor_round_trip(build, server.port)
            # The bench server's missions end after N polls: as many as the simulator's.
            control = PurePythonClient("127.0.0.1", server.port)
            control.call("bench_set_ticks", args.ticks)
            contenders = [
                ("bench server", server, make_interface(veskari, server.port, "BenchWorld", "BenchMission",
                                                        args.ticks, False)),
                ("sim, plain", sim, make_interface(veskari, sim.port, "plain", "hold", args.ticks, False)),
                ("sim, instrumented", sim, make_interface(veskari, sim.port, "instrument", "hold", args.ticks,
                                                          False)),
                ("sim, instrumented + 640x480 depth", sim,
                 make_interface(veskari, sim.port, "instrument", "hold", args.ticks, True)),
            ]
            wall = {name: [] for name, _, _ in contenders}
            cpu = {name: [] for name, _, _ in contenders}
            for r in range(args.rounds + 1):
                shift = r % len(contenders)
                for name, proc, interface in contenders[shift:] + contenders[:shift]:
                    before = proc.cpu_seconds()
                    elapsed = timed_run(interface, os.path.join(scratch, "out"))
                    used = proc.cpu_seconds() - before
                    if r:
                        wall[name].append(elapsed / args.ticks)
                        cpu[name].append(used / args.ticks)
            results = json.load(open(max((os.path.join(scratch, "out", f) for f in os.listdir(
                os.path.join(scratch, "out"))), key=os.path.getmtime)))
            del contenders
            control.close()
        finally:
            server.stop()
            sim.stop()

    print("veskari-sim tick benchmark: %d ticks per run, %d rounds, lockstep %.3f s, %d cores" % (
        args.ticks, args.rounds, STEP, os.cpu_count()))
    print("simulator: %s, latency %s" % (args.sim or build_tree.sim_binary(), args.latency or "none"))
    print("loopback floor: 4 round trips of the C++ blocking client = %.1f us" % (4 * floor / 1000))
    print()
    rows = [("contender", "wall us/tick", "vs floor", "vs bench server", "sim CPU us/tick")]
    base = numpy.median(wall["bench server"])
    for name in wall:
        w = numpy.median(wall[name]) * 1e6
        rows.append((name, "%.1f" % w, "%.2fx" % (w * 1000 / (4 * floor)), "%.2fx" % (w / (base * 1e6)),
                     "-" if name == "bench server" else "%.1f" % (numpy.median(cpu[name]) * 1e6)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for i, row in enumerate(rows):
        print("| " + " | ".join(c.ljust(widths[k]) for k, c in enumerate(row)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    last = results["Benchmarks"][0]["Results"][0]
    print()
    print("last run's trial: %s, %d path points, mass factor %.3f" % (
        last["Metrics"].get("outcome"), len(last["Metrics"].get("path", [])),
        last["Metrics"].get("disturbances", {}).get("mass_factor", float("nan"))))


if __name__ == "__main__":
    main()
