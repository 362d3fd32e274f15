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
    from avoid_obstacles import main as fly_scenarios  # the examples' one command line
    return fly_scenarios(argv, make_algorithm, default_trials=2, description=__doc__)


if __name__ == "__main__":
    sys.exit(main())
