#!/usr/bin/env python3
"""Reactive obstacle avoidance from the forward depth camera, benchmarked.

Every tick the algorithm turns the depth picture into obstacle points on the
ground plane, remembers them for a few seconds (the camera sees only 90
degrees ahead), and picks the heading closest to the goal along which a
corridor as wide as the vehicle plus a margin is free. It flies that heading
with a velocity set-point, facing where it goes so that the camera sees the
way, and slows down when the way ahead is short or it still has to turn.

    build/sim/veskari-sim --lockstep 0.02 &
    examples/avoid_obstacles.py --port 41451 --worlds forest,urban_block --trials 3

Needs a running veskari-sim in lockstep (see sim/README.md), so that the
figures do not depend on how fast this machine is, and the built module: pass
--module-dir, or have the build tree (VESKARI_BUILD_DIR, default build/ of the
repository) hold python/veskari*.so.

Many worlds and seeds in parallel, each worker starting its own simulator
(README "Campaigns"; from a source checkout put python/ on PYTHONPATH):

    python3 -m veskari_campaign run --algorithm examples/avoid_obstacles.py:AvoidObstacles \
        --descriptions examples/campaign.json --out campaign
"""
import argparse
import glob
import math
import os
import sys

import numpy

from example_support import image_bytes, import_veskari


# world -> (mission, procedural locations with their radius)
SCENARIOS = {
    "forest": ("cross_forest", [("clearing", 20.0)]),
    "urban_block": ("main_street", [("main_street", 25.0)]),
    "open_field": ("long_hop", [("field_center", 30.0)]),
}

DEPTH_CAMERA = "front_depth"
HFOV = math.pi / 2          # of the simulator's cameras
BODY_RADIUS = 0.25          # m
MARGIN = 0.55               # m kept between body and obstacles
MAX_SPEED = 4.0             # m/s
SENSE_RANGE = 12.0          # m, depth used for avoidance
MEMORY_SECONDS = 4.0
HEADINGS = numpy.radians(numpy.arange(-180, 180, 5)).astype(numpy.float64)


def depth_image(image):
    """Little-endian float32 metres, rows top first; +inf where nothing is hit."""
    return image_bytes(image).view("<f4").reshape(image.height, image.width)


def wrap(angle):
    """To [-pi, pi); works on numbers and numpy arrays alike."""
    return (angle + math.pi) % (2 * math.pi) - math.pi


def rotation(roll, pitch, yaw):
    """Body (x forward, y left, z up) to world, Z-Y-X angles."""
    cr, sr, cp, sp, cy, sy = (math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch),
                              math.cos(yaw), math.sin(yaw))
    return numpy.array([
        [cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
        [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
        [-sp, cp * sr, cp * cr]])


def make_algorithm(veskari):
    class AvoidObstacles(veskari.BenchmarkingInterface):
        def __init__(self, host, port):
            super().__init__(host, port)
            self.rays = None
            self.trial = 0

        def _init(self):
            self.points = numpy.zeros((0, 2))
            self.stamps = numpy.zeros(0)
            self.heading = None
            self.ticks = 0

        def _cleanup(self):
            self.trial += 1

        def _rays(self, width, height):
            # Body-frame ray of every pixel with forward component 1: a
            # pixel's planar depth times its ray is the point it sees.
            if self.rays is None or self.rays[0] != (width, height):
                f = (width / 2.0) / math.tan(HFOV / 2)
                u = (numpy.arange(width) + 0.5 - width / 2.0) / f
                v = (numpy.arange(height) + 0.5 - height / 2.0) / f
                uu, vv = numpy.meshgrid(u, v)
                rays = numpy.stack([numpy.ones_like(uu), -uu, -vv], axis=-1).reshape(-1, 3)
                self.rays = ((width, height), rays)
            return self.rays[1]

        def _sense(self, vehicle, position, angles, now):
            image = vehicle.get_image(DEPTH_CAMERA)
            depth = depth_image(image).reshape(-1).astype(numpy.float64)
            rays = self._rays(image.width, image.height)
            near = numpy.isfinite(depth) & (depth < SENSE_RANGE)
            points = (rays[near] * depth[near, None]) @ rotation(*angles).T + position
            # The ground and what is well above the flight level do not block.
            keep = (points[:, 2] > 0.35) & (points[:, 2] < position[2] + 1.5)
            fresh = points[keep, :2]
            self.points = numpy.concatenate([self.points, fresh])
            self.stamps = numpy.concatenate([self.stamps, numpy.full(len(fresh), now)])
            recent = (now - self.stamps < MEMORY_SECONDS) & \
                (numpy.hypot(*(self.points - position[:2]).T) < SENSE_RANGE + 3)
            self.points, self.stamps = self.points[recent], self.stamps[recent]
            # One point per 20 cm cell is plenty, and keeps the memory small.
            cells = numpy.floor(self.points / 0.2).astype(numpy.int64)
            keys = (cells[:, 0] << 32) + cells[:, 1]
            _, first = numpy.unique(keys[::-1], return_index=True)
            index = len(cells) - 1 - first   # the newest point of each cell
            self.points, self.stamps = self.points[index], self.stamps[index]

        def _free_distance(self, position):
            """How far each candidate heading is free for a corridor of the
            vehicle's width plus margin."""
            rel = self.points - position[:2]
            ch, sh = numpy.cos(HEADINGS)[:, None], numpy.sin(HEADINGS)[:, None]
            along = rel[:, 0] * ch + rel[:, 1] * sh
            lateral = numpy.abs(rel[:, 1] * ch - rel[:, 0] * sh)
            blocked = (along > 0) & (lateral < BODY_RADIUS + MARGIN)
            return numpy.where(blocked, along, SENSE_RANGE).min(axis=1, initial=SENSE_RANGE)

        def _tick(self, vehicle, mission_info):
            self.ticks += 1
            state = vehicle.get_state()
            position = state.position.reshape(3).astype(numpy.float64)
            roll, pitch, yaw = (float(a) for a in state.orientation.reshape(3))
            goal = mission_info.end_position.reshape(3).astype(numpy.float64)
            self._sense(vehicle, position, (roll, pitch, yaw), mission_info.mission_time)

            to_goal = goal - position
            goal_distance = math.hypot(to_goal[0], to_goal[1])
            goal_heading = math.atan2(to_goal[1], to_goal[0])
            free = self._free_distance(position)
            need = min(goal_distance, 4.0)
            previous = yaw if self.heading is None else self.heading
            cost = numpy.abs(wrap(HEADINGS - goal_heading)) + \
                0.3 * numpy.abs(wrap(HEADINGS - previous))
            feasible = free >= need
            if feasible.any():
                best = int(numpy.argmin(numpy.where(feasible, cost, numpy.inf)))
            else:
                best = int(numpy.argmax(free - 0.1 * cost))
            heading = float(HEADINGS[best])
            self.heading = heading

            speed = min(MAX_SPEED, 0.7 * max(0.0, free[best] - 1.0), 0.8 * goal_distance + 0.3)
            if abs(wrap(heading - yaw)) > 0.6:
                speed = min(speed, 0.4)   # turn first: the camera only sees ahead
            vx, vy = speed * math.cos(heading), speed * math.sin(heading)

            # Too close to something already: back away from the nearest point.
            if len(self.points):
                rel = position[:2] - self.points
                dist = numpy.hypot(rel[:, 0], rel[:, 1])
                i = int(numpy.argmin(dist))
                if dist[i] < BODY_RADIUS + 0.35:
                    vx, vy = 0.8 * rel[i] / max(dist[i], 1e-3)

            reference = veskari.VelocityControllerReference()
            reference.vx = vx
            reference.vy = vy
            reference.vz = max(-1.0, min(1.0, 1.0 * to_goal[2]))
            reference.yaw = heading
            vehicle.apply_controller_reference(reference)

    return AvoidObstacles


_classes = {}


def __getattr__(name):
    """`AvoidObstacles` at module level, for campaigns that import the
    algorithm by reference (examples/avoid_obstacles.py:AvoidObstacles):
    built once, on the veskari module the importing interpreter finds."""
    if name == "AvoidObstacles":
        if name not in _classes:
            _classes[name] = make_algorithm(import_veskari(None))
        return _classes[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def newest_results(output):
    files = glob.glob(os.path.join(output, "Veskari_*.json"))
    return max(files, key=os.path.getmtime) if files else None


def main(argv=None, make=make_algorithm, default_trials=3, description=__doc__):
    """The examples' command line: the worlds and seeds of SCENARIOS flown by
    the algorithm class that `make` builds on the veskari module."""
    parser = argparse.ArgumentParser(description=description.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=41451)
    parser.add_argument("--output", default="results", help="directory for the results file")
    parser.add_argument("--trials", type=int, default=default_trials, help="trials per world and seed")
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
    algorithm = make(veskari)(args.host, args.port)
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
