#!/usr/bin/env python3
"""What a lockstep benchmark tick against veskari-sim costs when it also reads
a 640 x 480 depth picture into numpy.

    /usr/bin/python3 bench/sim_pictures.py [--trials N] [--size WxH]

Starts veskari-sim --lockstep 0.02 on a free port over a temporary folder
holding the forest world with its front_depth camera made 640 x 480, and runs
two algorithms through the module's BenchmarkingInterface, trial by trial in
turn, both flying the same straight line with a position set-point:

  plain    get_state() and a set-point: with the run's own get_mission_state
           and get_mission_info, four remote calls a tick
  picture  the same, plus get_image("front_depth") into a float32 numpy array
           through the buffer protocol (no copy)

A tick's cost is the wall time from one _tick call to the next, so it holds
everything the run does between them. The difference of the medians is what
the picture adds: render, transfer, decoding, numpy. Also printed: get_image
to numpy timed alone, and the CPU time per tick of this process and of the
simulator (from /proc/PID/stat). The two take turns in lockstep, so their sum
is what a tick costs on a machine where nothing else runs: on a loaded one
the wall times grow with the load, the CPU times much less. The figures are
printed, never judged.
"""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import build_tree  # noqa: E402
import placement  # noqa: E402
from processes import simulator  # noqa: E402
from quiet import stdout_to_devnull  # noqa: E402

now = time.perf_counter_ns


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=3, help="trials of each algorithm")
    parser.add_argument("--size", default="640x480", help="depth picture size, WxH")
    placement.add_argument(parser)
    args = parser.parse_args()
    print(placement.apply(args), flush=True)
    width, height = (int(v) for v in args.size.split("x"))

    sys.path.insert(0, build_tree.module_dir())
    import veskari

    with open(os.path.join(REPO, "sim", "worlds", "forest.json")) as f:
        world = json.load(f)
    world["cameras"] = [{"name": "front_depth", "kind": "depth", "resolution": [width, height]},
                        {"name": "front_rgb", "kind": "color", "resolution": [96, 72]}]

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "forest.json"), "w") as f:
            json.dump(world, f)
        sim = simulator(build_tree.sim_binary(), "--lockstep", "0.02", "--worlds", folder)
        try:
            figures = measure(veskari, sim, args.trials, folder)
        finally:
            sim.stop()

    print("veskari-sim pictures: forest, lockstep 0.02 s, %d x %d depth, %d trials of each; "
          "ms per tick" % (width, height, args.trials))
    print("%-34s %8s %8s %10s %10s %10s" % ("", "median", "p90", "client CPU", "sim CPU", "CPU sum"))
    for name, label in (("plain", "tick: state + set-point"),
                        ("picture", "tick: + depth picture to numpy")):
        ticks, client, server = figures[name]
        print("%-34s %8.3f %8.3f %10.3f %10.3f %10.3f" % (label, percentile(ticks, 0.5), percentile(ticks, 0.9),
                                                         client, server, client + server))
    print("%-34s %8.3f" % ("picture adds (difference of medians)",
                           percentile(figures["picture"][0], 0.5) - percentile(figures["plain"][0], 0.5)))
    grabs = figures["grab"]
    print("%-34s %8.3f %8.3f" % ("get_image to numpy, alone", percentile(grabs, 0.5), percentile(grabs, 0.9)))


def measure(veskari, sim, trials, folder):
    class Flight(veskari.BenchmarkingInterface):
        picture = False

        def _init(self):
            self.last = None

        def _tick(self, vehicle, mission_info):
            start = now()
            if self.last is not None:
                self.ticks.append((start - self.last) / 1e6)
            self.last = start
            if self.picture:
                image = vehicle.get_image("front_depth")
                depth = numpy.frombuffer(image, dtype=numpy.uint8).view("<f4").reshape(image.height, image.width)
                self.grabs.append((now() - start) / 1e6)
                assert depth.shape == (image.height, image.width)
            vehicle.get_state()
            reference = veskari.PositionControllerReference()
            reference.x, reference.y, reference.z, reference.yaw = 80.0, 0.0, 2.0, 0.0
            vehicle.apply_controller_reference(reference)

        def _cleanup(self):
            pass

    flights = {}
    for name in ("plain", "picture"):
        flight = Flight("127.0.0.1", sim.port)
        flight.picture = name == "picture"
        flight.ticks, flight.grabs, flight.cpu, flight.own, flight.count = [], [], 0.0, 0.0, 0
        description = veskari.BenchmarkingDescription()
        description.world_name = "forest"
        description.mission_name = "cross_forest"
        description.trials = 1
        flight.add_benchmarking_description(description)
        flights[name] = flight
    for trial in range(trials + 1):
        for name, flight in flights.items():
            before_ticks, before_cpu, before_own = len(flight.ticks), sim.cpu_seconds(), time.process_time()
            with stdout_to_devnull():
                flight.run(folder)
            if trial == 0:  # warm-up
                del flight.ticks[before_ticks:]
                flight.grabs.clear()
                continue
            flight.cpu += sim.cpu_seconds() - before_cpu
            flight.own += time.process_time() - before_own
            flight.count += len(flight.ticks) - before_ticks
    figures = {"grab": flights["picture"].grabs}
    for name, f in flights.items():
        figures[name] = (f.ticks, 1e3 * f.own / max(1, f.count), 1e3 * f.cpu / max(1, f.count))
    return figures


if __name__ == "__main__":
    main()
