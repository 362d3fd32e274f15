#!/usr/bin/env python3
"""Drives the simulator directly with veskari.Client: lists the worlds, loads
a world, procedural content and a mission, starts it, sends set-points, and
reads the vehicle's state and a camera picture.

    build/sim/veskari-sim &
    examples/drive_client.py --world forest --mission cross_forest

The simulator started by hand runs in real time, so the vehicle flies while
this script sleeps. Started with --lockstep (as benchmarks start it), time
moves only when someone polls the mission state, which this script does not
do, so there the vehicle stays where it starts.
"""
import argparse
import math
import sys
import time

import numpy

from example_support import image_bytes, import_veskari


def vec(v):
    return "(%s)" % ", ".join("%.2f" % x for x in v.reshape(3))


def save_picture(image, path):
    pixels = image_bytes(image).reshape(image.height, image.width, 3)
    with open(path, "wb") as f:   # binary PPM: readable by most viewers
        f.write(b"P6 %d %d 255\n" % (image.width, image.height))
        f.write(pixels.tobytes())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=41451)
    parser.add_argument("--world", default="forest")
    parser.add_argument("--mission", default="cross_forest")
    parser.add_argument("--location", default="clearing", help="procedural location to fill")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to fly")
    parser.add_argument("--picture", default="front_rgb.ppm", help="where to save a colour picture")
    parser.add_argument("--module-dir", help="directory holding the built veskari module")
    args = parser.parse_args(argv)

    veskari = import_veskari(args.module_dir)
    client = veskari.Client(args.host, args.port)
    print("worlds:", ", ".join(client.get_available_worlds()))

    world = client.load_world(args.world)
    print("world %s: locations %s, missions %s" % (
        world.get_name(), world.get_procedural_locations(), world.get_available_missions()))
    if args.location:
        world.set_procedural_location(args.location, 15.0, args.seed)

    mission = world.load_mission(args.mission)
    info = mission.get_mission_info()
    print("mission %s: from %s to %s, goal heading %.2f" % (
        args.mission, vec(info.start_position), vec(info.end_position), info.goal_heading))

    vehicle = client.get_vehicle()
    print("cameras:", ", ".join(vehicle.get_available_cameras()))
    depth = vehicle.get_image("front_depth")
    metres = image_bytes(depth).view("<f4").reshape(depth.height, depth.width)
    # The centre rows just above the horizon: trunks and walls, not ground.
    ahead = metres[depth.height // 2 - 4:depth.height // 2, depth.width // 2 - 2:depth.width // 2 + 2]
    print("depth %dx%d: nearest thing straight ahead at %.1f m" % (
        depth.width, depth.height, float(numpy.min(ahead))))
    picture = vehicle.get_image("front_rgb")
    save_picture(picture, args.picture)
    print("saved a %dx%d colour picture to %s" % (picture.width, picture.height, args.picture))

    mission.start()
    # Hold the start for a moment, then fly ten metres towards the goal.
    start = info.start_position.reshape(3)
    direction = info.end_position.reshape(3) - start
    direction /= max(float(numpy.linalg.norm(direction)), 1e-6)
    target = veskari.PositionControllerReference()
    target.x, target.y, target.z = (float(c) for c in start + 10.0 * direction)
    target.yaw = math.atan2(direction[1], direction[0])
    vehicle.apply_controller_reference(target)

    t0 = mission.get_mission_info().mission_time
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        time.sleep(0.5)
        state = vehicle.get_state()
        now = mission.get_mission_info().mission_time
        print("t=%5.2f s  position %s  velocity %s  attitude %s" % (
            now, vec(state.position), vec(state.velocity), vec(state.orientation)))
    if mission.get_mission_info().mission_time == t0:
        print("simulated time did not move: the simulator runs in lockstep. "
              "Start it without --lockstep to watch this script fly.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
