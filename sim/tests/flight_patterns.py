"""Hostile but legal command patterns for the flight controller, and a flight
that records what the vehicle did under one. Shared by sim/tests/test_flight.py
and bench/flight_envelope.py.

Every pattern is a set-point procedure and a function of the tick number and
a seeded random.Random giving its four values; `level` patterns ask for no
vertical speed, so they must hold their altitude."""
import json
import math
import random

TICK = 0.02          # s, the lockstep step the flights use
START = (0.0, 0.0, 3.0)
TILT_LIMIT = 0.7     # rad, sim/README.md's limits table
TILT_TOLERANCE = 0.05
AIRFRAMES = ("quad_1kg", "micro_27g", "camera_1500g")


def _jitter(i, rng):
    # A potential field: the direction and the heading move a little every tick.
    heading = 0.02 * i + rng.uniform(-0.4, 0.4)
    speed = 4.0 + rng.uniform(-1.5, 1.5)
    return (speed * math.cos(heading), speed * math.sin(heading), 0.0, heading + rng.uniform(-0.3, 0.3))


PATTERNS = [
    # name, procedure, level, values(i, rng)
    ("steps", "set_reference_velocity", True,
     lambda i, rng: [(6, 0, 0, 0), (0, 6, 0, 1.5), (-6, -6, 0, -2.5), (0, 0, 0, 3.0)][(i // 60) % 4]),
    ("reversals", "set_reference_velocity", True,
     lambda i, rng: ((10.0 if (i // 25) % 2 else -10.0), 0.0, 0.0, 0.0)),
    ("reversal_every_tick", "set_reference_velocity", True,
     lambda i, rng: ((8.0 if i % 2 else -8.0), (8.0 if (i // 2) % 2 else -8.0), 0.0, 0.0)),
    ("field_jitter", "set_reference_velocity", True, _jitter),
    ("yaw_every_tick", "set_reference_velocity", True,
     lambda i, rng: (0.0, 0.0, 0.0, rng.uniform(-math.pi, math.pi))),
    ("yaw_flip_every_tick", "set_reference_velocity", True,
     lambda i, rng: (3.0, 0.0, 0.0, math.pi if i % 2 else 0.0)),
    ("full_tilt_turn", "set_reference_velocity", True,
     lambda i, rng: (10 * math.cos(1.5 * i * TICK), 10 * math.sin(1.5 * i * TICK), 0.0, 1.5 * i * TICK)),
    ("saturated_climb", "set_reference_velocity", False,
     lambda i, rng: (10.0 * (-1) ** (i // 50), 0.0, 3.0 if (i // 100) % 2 == 0 else -3.0, 0.0)),
    ("position_jumps", "set_reference_position", False,
     lambda i, rng: (rng.uniform(-40, 40), rng.uniform(-40, 40), rng.uniform(2, 8), rng.uniform(-4, 4))),
    ("attitude_jitter", "set_reference_attitude", False,
     lambda i, rng: (rng.uniform(-1.5, 1.5), rng.uniform(-1.5, 1.5), rng.uniform(-4, 4), 3.0)),
]


def world(airframe, wind=None):
    """A wide open world that flies `airframe` from START."""
    w = {"name": "envelope_" + airframe, "airframe": airframe,
         "bounds": {"min": [-2000, -2000, 0], "max": [2000, 2000, 200]},
         "missions": [{"name": "hold", "start": list(START), "goal": [1900, 1900, 100],
                       "start_heading": 0.0, "time_limit": 600, "goal_tolerance": 1.0}]}
    if wind:
        w["disturbances"] = {"seed": 3, "wind": wind}
    return w


def write_worlds(folder, wind=None):
    for airframe in AIRFRAMES:
        with open("%s/envelope_%s.json" % (folder, airframe), "w") as f:
            json.dump(world(airframe, wind), f)


def tilt(orientation):
    return math.acos(max(-1.0, min(1.0, math.cos(orientation[0]) * math.cos(orientation[1]))))


def fly(c, airframe, pattern, ticks=400, settle=250, seed=1):
    """Flies `pattern` for `ticks` lockstep ticks, then asks for a still
    hover; returns the peak tilt, the altitude lost below the start, the
    time the hover took to settle (speed under 0.1 m/s and tilt under
    0.02 rad from then on; None if never), the outcome and the trace."""
    name, procedure, level, values = pattern
    assert c.call("load_world", "envelope_" + airframe) is True
    assert c.call("load_mission", "hold") is True
    c.call("start_mission")
    rng = random.Random(seed)
    trace = []
    state = None
    for i in range(ticks + settle):
        if i < ticks:
            c.call(procedure, *values(i, rng))
        elif i == ticks:
            c.call("set_reference_velocity", 0.0, 0.0, 0.0, 0.0)
        state = c.call("get_mission_state")
        s = c.call("get_drone_state")
        trace.append(tuple(s))
        if state != 2:
            break
    m = json.loads(c.call("get_metric_results"))
    tilts = [tilt(s[9:11]) for s in trace]
    calm = [math.hypot(*s[3:6]) < 0.1 and t < 0.02 for s, t in zip(trace, tilts)]
    settled = None
    if len(trace) == ticks + settle and calm[-1]:
        last_moving = max([k for k in range(ticks, len(calm)) if not calm[k]], default=ticks - 1)
        settled = (last_moving + 1 - ticks) * TICK
    return {"peak_tilt": max(tilts), "altitude_loss": START[2] - min(s[2] for s in trace[:ticks]),
            "settle_time": settled, "outcome": m["outcome"], "state": state, "trace": trace, "metrics": m,
            "rates": [s[12:15] for s in trace]}
