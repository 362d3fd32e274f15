#!/usr/bin/env python3
"""The flight controller's envelope on every airframe, and each airframe's
motor step response beside its published time constant.

    /usr/bin/python3 bench/flight_envelope.py [--ticks 400] [--sim PATH]

Flies every pattern of the hostile table (sim/tests/flight_patterns.py) for
--ticks lockstep ticks of 20 ms from 3 m, then asks for a still hover, and
prints the peak tilt (rad), the altitude lost below the start (m) and the
time the hover took to settle (s; speed under 0.1 m/s and tilt under
0.02 rad from then on). The motor step: throttle 0.2 then 0.8 (and back) on
all four motors, in 1 ms lockstep; the rotors' speed is read off the
vertical acceleration (thrust goes as speed squared, the air drag over those
few tens of milliseconds is neglected), and the time to 63.2 % of the step
is printed beside the preset's published time constant. Printed, never
judged by an exit status.
"""
import argparse
import math
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "sim", "tests"))
import flight_patterns  # noqa: E402
import simclient  # noqa: E402

PUBLISHED_TAU = {"quad_1kg": (0.03, 0.03), "micro_27g": (0.07, 0.07), "camera_1500g": (0.0125, 0.025)}


def envelope(sim, folder, ticks):
    proc = simclient.SimProcess("--worlds", folder)
    try:
        c = proc.client()
        print("%-13s %-20s %9s %9s %9s  %s" % ("airframe", "pattern", "tilt rad", "loss m", "settle s", "outcome"))
        for airframe in flight_patterns.AIRFRAMES:
            worst = [0.0, -math.inf, 0.0]
            for pattern in flight_patterns.PATTERNS:
                r = flight_patterns.fly(c, airframe, pattern, ticks=ticks)
                settle = r["settle_time"]
                loss = r["altitude_loss"] if pattern[2] else None
                print("%-13s %-20s %9.3f %9s %9s  %s" % (
                    airframe, pattern[0], r["peak_tilt"], "%.3f" % loss if loss is not None else "-",
                    "%.2f" % settle if settle is not None else "never", r["outcome"] or "flying"))
                worst[0] = max(worst[0], r["peak_tilt"])
                if loss is not None:
                    worst[1] = max(worst[1], loss)
                worst[2] = max(worst[2], settle if settle is not None else math.inf)
            print("%-13s %-20s %9.3f %9.3f %9.2f" % (airframe, "worst", *worst))
        c.close()
    finally:
        proc.stop()


def step_time(c, airframe, before, after, hold=0.4, window=0.3):
    c.call("load_world", "envelope_" + airframe)
    c.call("load_mission", "hold")
    c.call("start_mission")
    c.call("set_reference_thrust", before, before, before, before)
    for _ in range(int(hold / 0.001)):
        c.call("get_mission_state")
    start = math.sqrt(max(c.call("get_drone_state")[8] + 9.81, 0.0))
    speeds = []
    c.call("set_reference_thrust", after, after, after, after)
    for _ in range(int(window / 0.001)):
        c.call("get_mission_state")
        az = c.call("get_drone_state")[8]
        speeds.append(math.sqrt(max(az + 9.81, 0.0)))
    mark = start + (1 - math.exp(-1)) * (speeds[-1] - start)
    for k, s in enumerate(speeds):
        if (s >= mark) if after > before else (s <= mark):
            return (k + 1) * 0.001
    return math.nan


def motor_steps(folder):
    proc = simclient.SimProcess("--worlds", folder, "--lockstep", "0.001")
    try:
        c = proc.client()
        print()
        print("%-13s %12s %12s %12s %12s" % ("airframe", "up: measured", "published", "down: meas.", "published"))
        for airframe in flight_patterns.AIRFRAMES:
            up = step_time(c, airframe, 0.2, 0.8)
            down = step_time(c, airframe, 0.8, 0.2)
            pub = PUBLISHED_TAU[airframe]
            print("%-13s %10.1f ms %9.1f ms %10.1f ms %9.1f ms" % (airframe, up * 1e3, pub[0] * 1e3, down * 1e3,
                                                                  pub[1] * 1e3))
        c.close()
    finally:
        proc.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ticks", type=int, default=400)
    parser.add_argument("--sim", help="veskari-sim to run (default: the build tree's)")
    args = parser.parse_args()
    if args.sim:
        simclient.SIM_BINARY = args.sim
    with tempfile.TemporaryDirectory(prefix="veskari-envelope-") as folder:
        flight_patterns.write_worlds(folder)
        envelope(args.sim, folder, args.ticks)
        motor_steps(folder)


if __name__ == "__main__":
    main()
