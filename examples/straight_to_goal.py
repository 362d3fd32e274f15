#!/usr/bin/env python3
"""A deliberately naive algorithm: fly straight at the goal and ignore
every obstacle. The baseline that examples/avoid_obstacles.py is compared
with in the demo's report: whatever it completes, the world made easy.

    build/sim/veskari-sim --lockstep 0.02 &
    examples/straight_to_goal.py --port 41451 --worlds forest,open_field --trials 2

As a campaign (README "Campaigns"):

    python3 -m veskari_campaign run --algorithm examples/straight_to_goal.py:StraightToGoal \\
        --descriptions examples/campaign.json --out campaigns/straight_to_goal
"""
import argparse
import math
import sys

from example_support import import_veskari

SPEED = 4.0       # m/s, the example's top speed, so only the path differs


def make_algorithm(veskari):
    class StraightToGoal(veskari.BenchmarkingInterface):
        def _init(self):
            pass

        def _cleanup(self):
            pass

        def _tick(self, vehicle, mission_info):
            position = vehicle.get_state().position.reshape(3)
            goal = mission_info.end_position.reshape(3)
            dx, dy, dz = (float(goal[i] - position[i]) for i in range(3))
            distance = math.sqrt(dx * dx + dy * dy + dz * dz)
            # Slow down over the last metres instead of overshooting the goal.
            scale = min(SPEED, 0.8 * distance + 0.3) / max(distance, 1e-6)
            reference = veskari.VelocityControllerReference()
            reference.vx = dx * scale
            reference.vy = dy * scale
            reference.vz = dz * scale
            reference.yaw = math.atan2(dy, dx)
            vehicle.apply_controller_reference(reference)

    return StraightToGoal


_classes = {}


def __getattr__(name):
    """`StraightToGoal` at module level, for campaigns that import it by
    reference: built once, on the veskari module the importer finds."""
    if name == "StraightToGoal":
        if name not in _classes:
            _classes[name] = make_algorithm(import_veskari(None))
        return _classes[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def main(argv=None):
    from avoid_obstacles import SCENARIOS, newest_results
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=41451)
    parser.add_argument("--output", default="results", help="directory for the results file")
    parser.add_argument("--trials", type=int, default=2, help="trials per world and seed")
    parser.add_argument("--worlds", default="forest",
                        help="comma-separated, from: " + ", ".join(sorted(SCENARIOS)))
    parser.add_argument("--seeds", default="1", help="comma-separated procedural seeds")
    parser.add_argument("--module-dir", help="directory holding the built veskari module")
    args = parser.parse_args(argv)
    worlds = [w for w in args.worlds.split(",") if w]
    unknown = [w for w in worlds if w not in SCENARIOS]
    if unknown:
        parser.error("unknown world(s): " + ", ".join(unknown))
    try:
        seeds = [int(s) for s in args.seeds.split(",") if s]
    except ValueError:
        parser.error("seeds must be integers")

    veskari = import_veskari(args.module_dir)
    algorithm = make_algorithm(veskari)(args.host, args.port)
    for world in worlds:
        mission, locations = SCENARIOS[world]
        for seed in seeds:
            description = veskari.BenchmarkingDescription()
            description.world_name = world
            description.mission_name = mission
            description.trials = args.trials
            entries = []
            for location, radius in locations:
                entry = veskari.ProceduralGenerationDescription()
                entry.procedural_location = location
                entry.radius = radius
                entry.seed = seed
                entries.append(entry)
            description.procedural_descriptions = entries
            algorithm.add_benchmarking_description(description)
    algorithm.run(args.output)
    results = newest_results(args.output)
    if results:
        print("results:", results, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
