"""Behaviour of the reference simulator (veskari-sim), spoken to over a plain
socket with msgpack: no veskari module needed."""
import json
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import msgpack
import pytest

from simclient import (COMPLETED, FAILED, REPO, RUNNING, SIM_BINARY, RpcClient, SimProcess, build_tree,
                       depth_image, metrics)

pytestmark = pytest.mark.skipif(
    not os.access(SIM_BINARY, os.X_OK),
    reason="veskari-sim is not built at %s (set VESKARI_BUILD_DIR)" % SIM_BINARY)


# Catalogue and replies ------------------------------------------------------

def test_catalogue_lists_and_refusals(client):
    worlds = client.call("get_available_worlds")
    assert {"forest", "urban_block", "open_field"} <= set(worlds)
    assert client.call("load_world", "no_such_world") is False
    assert client.call("load_world", "forest") is True
    assert client.call("get_current_world") == "forest"
    assert client.call("get_procedural_locations") == ["clearing", "north_edge", "wind", "sensor_noise", "airframe"]
    assert client.call("load_mission", "no_such_mission") is False
    assert client.call("get_mission_state") == 0
    assert client.call("load_mission", "cross_forest") is True
    assert client.call("get_mission_state") == 1
    assert set(client.call("get_camera_names")) == {"front_depth", "front_rgb"}


def test_mission_info_encoding(client):
    client.prepare("forest", "cross_forest")
    client.next_id += 1
    client.send(msgpack.packb([0, client.next_id, "get_mission_info", []]))
    raw = b""
    while len(raw) < 4 + 7 * 5 + 9:
        raw += client.sock.recv(4096)
    info = msgpack.unpackb(raw)[3]
    assert info[:7] == [0.0, 0.0, 2.0, 80.0, 0.0, 2.0, 0.0]
    # Seven float 32 values, then the mission time as float 64.
    assert raw.count(b"\xca") >= 7 and raw[-9] == 0xcb
    assert all(isinstance(v, float) for v in info)


def test_mission_time_advances_only_while_running(client):
    client.prepare("open_field", "short_hop")
    client.poll(5)
    assert client.call("get_mission_info")[7] == 0.0
    client.call("start_mission")
    client.poll(50)
    assert client.call("get_mission_info")[7] == pytest.approx(1.0)
    client.call("cancel_task")
    assert client.call("get_mission_state") == FAILED
    client.poll(10)
    assert client.call("get_mission_info")[7] == pytest.approx(1.0)


def test_images_have_documented_layout(client):
    client.prepare("open_field", "short_hop")
    w, h, data = depth_image(client)
    assert (w, h, len(data)) == (64, 48, 64 * 48 * 4)
    depth = struct.unpack("<%df" % (w * h), data)
    top, bottom = depth[:w], depth[-w:]
    assert all(math.isinf(d) for d in top)          # open sky
    assert all(0 < d < 5 for d in bottom)           # ground just below, 2 m up
    w, h, data = client.call("get_image", "front_rgb")
    assert len(data) == w * h * 3


def test_metrics_are_json_text(client):
    client.prepare("forest", "cross_forest")
    m = metrics(client)
    for key in ("flight_time", "path_length", "closest_clearance", "collision_count",
                "final_distance_to_goal"):
        assert key in m
    assert m["final_distance_to_goal"] == pytest.approx(80.0)


# Procedural placement ------------------------------------------------------

def scene_signature(c, world, mission, location, radius, seed):
    c.prepare(world, mission, [(location, radius, seed)])
    count = metrics(c)["procedural_obstacles"]
    return count, depth_image(c)[2], c.call("get_image", "front_rgb")[2]


def test_procedural_placement_is_fixed_by_seed(server):
    a, b = server.client(), server.client()
    first = scene_signature(a, "forest", "cross_forest", "clearing", 20.0, 7)
    # Another connection, other content in between: same seed, same scene.
    scene_signature(b, "forest", "cross_forest", "clearing", 20.0, 8)
    assert scene_signature(b, "forest", "cross_forest", "clearing", 20.0, 7) == first
    assert scene_signature(a, "forest", "cross_forest", "clearing", 20.0, 8)[1] != first[1]
    # And in a fresh process.
    other = SimProcess()
    try:
        assert scene_signature(other.client(), "forest", "cross_forest", "clearing", 20.0, 7) == first
    finally:
        other.stop()


MASK64 = (1 << 64) - 1


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & MASK64
    return h


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def unit(self):
        return (self.next() >> 11) * (1.0 / 9007199254740992.0)


def reference_digest(world_file, location, radius, seed):
    placed = reference_placement(world_file, location, radius, seed)
    digest = fnv1a64(b"".join(struct.pack("<7d", *p) for p in placed))
    return len(placed), "%016x" % digest


def reference_placement(world_file, location, radius, seed):
    """The documented placement algorithm, redone in Python's IEEE doubles:
    (kind, centre x, y, z, half extents x, y, z) per obstacle."""
    with open(os.path.join(REPO, "sim", "worlds", world_file)) as f:
        world = json.load(f)
    loc = next(l for l in world["procedural_locations"] if l["name"] == location)
    keep = [m[k] for m in world["missions"] for k in ("start", "goal")]
    cyl_r = loc.get("cylinder_radius", [0.2, 0.5])
    box = loc.get("box_size", [0.8, 2.5])
    height = loc.get("height", [4.0, 12.0])
    frac = loc.get("cylinder_fraction", 1.0)
    keepout = loc.get("keepout", 3.0)
    count = int(min(loc.get("max_count", 400),
                    math.floor(loc.get("density", 0.02) * 3.14159265358979323846 * radius * radius + 0.5)))
    rng = SplitMix64((seed & 0xFFFFFFFF) ^ fnv1a64(location.encode()))
    placed = []
    attempt = 0
    while attempt < count * 20 and len(placed) < count:
        attempt += 1
        ux = -1.0 + 2.0 * rng.unit()
        uy = -1.0 + 2.0 * rng.unit()
        kind, s1, s2, sh = rng.unit(), rng.unit(), rng.unit(), rng.unit()
        if ux * ux + uy * uy > 1.0:
            continue
        x, y = loc["center"][0] + radius * ux, loc["center"][1] + radius * uy
        cylinder = kind < frac
        reach = cyl_r[1] if cylinder else 0.7072 * box[1]
        r = keepout + reach
        if any((k[0] - x) * (k[0] - x) + (k[1] - y) * (k[1] - y) < r * r for k in keep):
            continue
        h = height[0] + (height[1] - height[0]) * sh
        if cylinder:
            rad = cyl_r[0] + (cyl_r[1] - cyl_r[0]) * s1
            placed.append((1.0, x, y, 0.5 * (0.0 + h), rad, rad, 0.5 * (h - 0.0)))
        else:
            sx = box[0] + (box[1] - box[0]) * s1
            sy = box[0] + (box[1] - box[0]) * s2
            placed.append((2.0, x, y, 0.5 * h, 0.5 * sx, 0.5 * sy, 0.5 * h))
    return placed


@pytest.mark.parametrize("world,mission,location,radius,seed", [
    ("forest.json", "cross_forest", "clearing", 20.0, 7),
    ("forest.json", "cross_forest", "clearing", 12.5, -3),
    ("forest.json", "cross_forest", "north_edge", 15.0, 2147483647),
    ("urban_block.json", "main_street", "main_street", 25.0, 0),
    ("open_field.json", "short_hop", "field_center", 40.0, -2147483648),
])
def test_procedural_placement_matches_reference_algorithm(client, world, mission, location, radius, seed):
    client.prepare(world[:-5], mission, [(location, radius, seed)])
    m = metrics(client)
    assert (m["procedural_obstacles"], m["procedural_digest"]) == \
        reference_digest(world, location, radius, seed)


def describe(*args):
    out = subprocess.run([SIM_BINARY, "--describe-world", *args], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("\n") == 1
    return json.loads(out.stdout)


def as_placed(o):
    """A described obstacle as the reference placement writes it."""
    if o["type"] == "cylinder":
        r, h = o["radius"], o["height"]
        return (1.0, o["center"][0], o["center"][1], 0.5 * (o["base"] + o["base"] + h), r, r, 0.5 * h)
    return (2.0, *o["center"], *(0.5 * s for s in o["size"]))


@pytest.mark.parametrize("world,mission,settings", [
    ("forest", "cross_forest", [("clearing", 20.0, 7), ("north_edge", 15.0, -5)]),
    ("urban_block", "main_street", [("main_street", 25.0, 0)]),
    ("open_field", "short_hop", []),
])
def test_describe_world_gives_the_simulators_own_placement(client, world, mission, settings):
    d = describe(world, *[a for s in settings for a in ("--procedural", "%s:%s:%s" % s)])
    client.prepare(world, mission, settings)
    m = metrics(client)
    assert (d["name"], d["procedural_obstacles"], d["procedural_digest"]) == \
        (world, m["procedural_obstacles"], m["procedural_digest"])
    with open(os.path.join(REPO, "sim", "worlds", world + ".json")) as f:
        spec = json.load(f)
    assert d["bounds"] == {k: [float(v) for v in spec["bounds"][k]] for k in ("min", "max")}
    fixed = [o for o in d["obstacles"] if not o["procedural"]]
    assert len(fixed) == len(spec["obstacles"]) and all(o["location"] is None for o in fixed)
    keys = {"cylinder": ("center", "radius", "height"), "box": ("center", "size")}
    for described, given in zip(fixed, spec["obstacles"]):
        assert described["type"] == given["type"]
        assert described.get("base", 0.0) == given.get("base", 0.0)
        for key in keys[given["type"]]:
            assert described[key] == pytest.approx(given[key], abs=1e-12)
    assert len(d["obstacles"]) == len(spec["obstacles"]) + m["procedural_obstacles"]
    for location, radius, seed in settings:
        placed = [as_placed(o) for o in d["obstacles"] if o["location"] == location]
        assert placed == reference_placement(world + ".json", location, radius, seed)
    assert [x["name"] for x in d["missions"]] == client.call("get_available_missions")
    mission_info = client.call("get_mission_info")
    described = next(x for x in d["missions"] if x["name"] == mission)
    assert described["start"] + described["goal"] == pytest.approx(mission_info[:6])
    set_at = {name: (radius, seed) for name, radius, seed in settings}
    assert {l["name"]: (l["radius"], l["seed"]) for l in d["procedural_locations"] if l["seed"] is not None} == set_at


@pytest.mark.parametrize("args,status,message", [
    (["--describe-world", "atlantis"], 1, "unknown world 'atlantis' (worlds: forest, open_field, urban_block)"),
    (["--describe-world", "forest", "--procedural", "nowhere:1:1"], 1, "unknown procedural location 'nowhere'"),
    (["--describe-world", "forest", "--procedural", "clearing:-1:1"], 1, "radius"),
    (["--describe-world", "forest", "--procedural", "clearing:1"], 2, "expected LOCATION:RADIUS:SEED"),
    (["--describe-world", "forest", "--procedural", "clearing:1:2147483648"], 2, "expected LOCATION:RADIUS:SEED"),
    (["--describe-world", "forest", "--procedural", "clearing:x:1"], 2, "expected LOCATION:RADIUS:SEED"),
    (["--procedural", "clearing:1:1"], 2, "--procedural requires --describe-world"),
])
def test_describe_world_refusals(args, status, message):
    out = subprocess.run([SIM_BINARY, *args], capture_output=True, text=True, timeout=30)
    assert out.returncode == status and out.stdout == ""
    assert message in out.stderr


def test_procedural_digest_is_pinned(client):
    # Guards the generator and the reference above against changing together.
    client.prepare("forest", "cross_forest", [("clearing", 20.0, 7)])
    assert metrics(client)["procedural_digest"] == "26d5fa8c55cf43f5"


def test_procedural_location_replaces_and_clears(client):
    client.prepare("forest", "cross_forest", [("clearing", 20.0, 1), ("clearing", 10.0, 1)])
    small = metrics(client)
    client.prepare("forest", "cross_forest", [("clearing", 10.0, 1)])
    assert metrics(client)["procedural_digest"] == small["procedural_digest"]
    client.call("set_procedural_location", "clearing", 0.0, 1)
    assert metrics(client)["procedural_obstacles"] == 0
    # Loading the world again clears every location.
    client.prepare("forest", "cross_forest", [("clearing", 10.0, 1)])
    client.prepare("forest", "cross_forest")
    assert metrics(client)["procedural_obstacles"] == 0


# Flight and mission outcomes ------------------------------------------------

def fly(c, procedure, values, polls, world="open_field", mission="short_hop"):
    c.prepare(world, mission)
    c.call("start_mission")
    c.call(procedure, *values)
    state = c.poll(polls)
    return state, c.state()


@pytest.mark.parametrize("procedure,values,polls,check", [
    ("set_reference_thrust", (0.8, 0.8, 0.8, 0.8), 25, lambda s: s["position"][2] > 2.5),
    ("set_reference_thrust", (0.3, 0.3, 0.3, 0.3), 15, lambda s: s["velocity"][2] < -0.5),
    ("set_reference_rate", (0.0, 1.0, 0.0, 2.0), 10, lambda s: s["orientation"][1] > 0.1),
    ("set_reference_rate", (-1.0, 0.0, 0.0, 2.0), 10, lambda s: s["orientation"][0] < -0.1),
    ("set_reference_rate", (0.0, 0.0, 1.0, 2.0), 25, lambda s: s["orientation"][2] > 0.3),
    ("set_reference_rate", (0.0, 0.0, 0.0, 4.0), 100, lambda s: s["position"][2] > 3.5),
    ("set_reference_attitude", (0.0, 0.2, 0.0, 2.0), 50, lambda s: s["velocity"][0] > 1.0),
    ("set_reference_attitude", (0.2, 0.0, 0.0, 2.0), 50, lambda s: s["velocity"][1] < -1.0),
    ("set_reference_attitude", (0.0, 0.0, 1.0, 2.0), 100, lambda s: abs(s["orientation"][2] - 1.0) < 0.05),
    ("set_reference_velocity", (0.0, 2.0, 0.0, 0.0), 100, lambda s: abs(s["velocity"][1] - 2.0) < 0.1),
    ("set_reference_velocity", (0.0, 0.0, 1.0, 0.0), 100, lambda s: s["position"][2] > 3.5),
    ("set_reference_position", (5.0, -3.0, 4.0, 0.5), 400,
     lambda s: math.dist(s["position"], (5, -3, 4)) < 0.1 and abs(s["orientation"][2] - 0.5) < 0.02),
], ids=["thrust-up", "thrust-down", "rate-pitch", "rate-roll", "rate-yaw", "rate-holds-z",
        "attitude-pitch-forward", "attitude-roll-right", "attitude-yaw", "velocity-y", "velocity-z",
        "position"])
def test_set_point_moves_vehicle_the_right_way(client, procedure, values, polls, check):
    state, s = fly(client, procedure, values, polls)
    assert state == RUNNING
    assert check(s), s


def test_hover_holds_start_when_nothing_is_sent(client):
    state, s = fly(client, "get_camera_names", (), 100)
    assert state == RUNNING
    assert math.dist(s["position"], (0, 0, 2)) < 0.01


def test_reaching_goal_completes(client):
    state, s = fly(client, "set_reference_position", (30.0, 0.0, 2.0, 0.0), 1000)
    assert state == COMPLETED
    m = metrics(client)
    assert m["status"] == "completed" and m["collision_count"] == 0 and m["outcome"] == "completed"
    assert m["final_distance_to_goal"] <= 1.0
    assert m["path_length"] >= 29.0
    # Ended means frozen: further polls move nothing, cancel_task changes nothing.
    before = client.call("get_drone_state")
    client.call("cancel_task")
    assert client.poll(5) == COMPLETED
    assert client.call("get_drone_state") == before
    assert metrics(client)["outcome"] == "completed"


@pytest.mark.parametrize("procedure,values,outcome", [
    ("set_reference_position", (70.0, -20.0, 2.0, 0.0), "collision"),   # into the barn
    ("set_reference_thrust", (0.0, 0.0, 0.0, 0.0), "ground"),           # motors off at 2 m
    ("set_reference_velocity", (-10.0, 0.0, 0.0, 0.0), "out_of_bounds"),
    ("set_reference_position", (0.0, 0.0, 2.0, 0.0), "timeout"),        # hovers at the start
])
def test_failures(client, procedure, values, outcome):
    state, _ = fly(client, procedure, values, 3000)
    assert state == FAILED
    m = metrics(client)
    assert (m["status"], m["failure_reason"], m["outcome"]) == ("failed", outcome, outcome)
    assert m["collision_count"] == (1 if outcome in ("collision", "ground") else 0)
    if outcome == "timeout":
        assert client.call("get_mission_info")[7] == pytest.approx(40.0)
    if outcome == "collision":
        assert m["closest_clearance"] == 0.0


def test_procedural_obstacle_is_collided_with(client):
    # Straight across the field: clear without content, blocked with it.
    def run(procedural):
        client.prepare("open_field", "long_hop", procedural)
        client.call("start_mission")
        client.call("set_reference_velocity", 4.0, 0.0, 0.0, 0.0)
        return client.poll(900), client.state()["position"][0], metrics(client)

    state, x, _ = run([])
    assert state == RUNNING and x > 60
    state, x, m = run([("field_center", 30.0, 4)])
    assert state == FAILED and m["failure_reason"] == "collision"
    # Obstacles stand in the disc from x = 20 to 80; a box reaches up to
    # 0.7072 x 3 m beyond its centre, and the body 0.25 m beyond that.
    assert 20.0 - 2.13 - 0.25 < x < 80.0


@pytest.mark.parametrize("procedure,values", [
    ("set_reference_position", (1.5e308, 0.0, 2.0, 0.0)),
    ("set_reference_velocity", (0.0, -1.5e308, 0.0, 0.0)),
    ("set_reference_attitude", (0.0, 0.0, 1e300, 2.0)),
    ("set_reference_rate", (0.0, 0.0, 0.0, 1e7)),
    ("set_reference_thrust", (1e6 + 1, 0.0, 0.0, 0.0)),
])
def test_set_points_beyond_the_limits_are_refused(client, procedure, values):
    client.prepare("open_field", "long_hop")
    client.call("start_mission")
    reply = client.request(procedure, *values)
    assert "within +-1e6" in reply[2]


@pytest.mark.parametrize("procedure,values", [
    ("set_reference_position", (1e6, -1e6, 1e6, 1e6)),
    ("set_reference_velocity", (1e6, 1e6, -1e6, -1e6)),
    ("set_reference_attitude", (-1e6, 1e6, 1e6, 1e6)),
    ("set_reference_rate", (1e6, -1e6, 1e6, 1e6)),
    ("set_reference_thrust", (1e6, 1e6, 1e6, 1e6)),
])
def test_set_points_at_the_limits_keep_the_state_finite(client, procedure, values):
    client.prepare("open_field", "long_hop")
    client.call("start_mission")
    client.call(procedure, *values)
    for _ in range(3000):
        state = client.call("get_mission_state")
        assert all(math.isfinite(v) for v in client.call("get_drone_state"))
        if state != RUNNING:
            break
    # Whatever the set-point, the checks still end the flight.
    assert state == FAILED and metrics(client)["outcome"] != "timeout"


def flight_record(c, procedure, values, polls, mission="long_hop"):
    c.prepare("open_field", mission)
    c.call("start_mission")
    c.call(procedure, *values)
    record = []
    for _ in range(polls):
        if c.call("get_mission_state") != RUNNING:
            break
        record.append(c.state())
    return record


@pytest.mark.parametrize("procedure,values,speed", [
    ("set_reference_velocity", (30.0, 0.0, 0.0, 0.0), 10.0),
    ("set_reference_position", (1e5, 0.0, 2.0, 0.0), 8.0),
    ("set_reference_attitude", (0.0, 1.5, 0.0, 2.0), None),
    ("set_reference_attitude", (-1.5, 0.0, 1.5, 2.0), None),
], ids=["velocity", "position", "attitude-pitch", "attitude-roll"])
def test_one_tilt_limit_and_the_speed_caps(client, procedure, values, speed):
    record = flight_record(client, procedure, values, 400)
    assert len(record) >= 150   # attitude flights leave the bounds after a while
    tilt = max(math.acos(min(1.0, math.cos(s["orientation"][0]) * math.cos(s["orientation"][1])))
               for s in record)
    assert tilt <= 0.7 + 0.03   # the reference is capped; tracking overshoots a little
    fastest = max(math.hypot(*s["velocity"][:2]) for s in record)
    if speed is None:
        assert tilt > 0.65
    else:
        assert speed - 0.3 < fastest <= speed + 0.05


def test_sideways_touchdown_slides_to_a_stop():
    proc = SimProcess("--lockstep", "0.001")
    try:
        c = proc.client()
        c.prepare("open_field", "long_hop")
        c.call("start_mission")
        c.call("set_reference_velocity", 3.0, 0.0, -1.0, 0.0)
        while c.state()["position"][2] > 0.35:
            assert c.call("get_mission_state") == RUNNING
        c.call("set_reference_thrust", 0.0, 0.0, 0.0, 0.0)    # motors off just above the ground
        record = []
        for _ in range(3000):
            assert c.call("get_mission_state") == RUNNING
            record.append(c.state())
    finally:
        proc.stop()
    down = next(i for i, s in enumerate(record) if s["position"][2] <= 0.2501)
    speeds = [math.hypot(*s["velocity"][:2]) for s in record[down:]]
    assert speeds[0] > 2.0                            # the touchdown takes some speed, not all
    slide = [a - b for a, b in zip(speeds[1:], speeds[2:]) if b > 0]
    assert len(slide) > 300                           # slides for longer than 0.3 s ...
    assert max(slide) <= (0.5 * 9.81 + 1.5) * 0.001   # ... slowed by friction (and drag) only
    assert speeds[-1] == 0.0                          # and stops
    assert all(abs(s["position"][2] - 0.25) < 1e-6 for s in record[down:])


@pytest.mark.parametrize("polls", [3, 2000], ids=["short", "decimated"])
def test_metrics_carry_the_flown_path(client, polls):
    client.prepare("open_field", "short_hop")
    assert metrics(client)["path"] == []
    client.call("start_mission")
    client.call("set_reference_velocity", 0.5, 0.2, 0.0, 0.0)
    client.poll(polls)
    m, s = metrics(client), client.state()
    path = m["path"]
    assert 2 <= len(path) <= 257
    assert path[0] == [0.0, 0.0, 0.0, 2.0]
    assert path[-1][0] == pytest.approx(m["flight_time"])
    assert path[-1][1:] == pytest.approx(s["position"], abs=2e-3)
    steps = {round(b[0] - a[0], 6) for a, b in zip(path[:-2], path[1:-1])}
    assert len(steps) == 1 and steps.pop() > 0        # evenly spaced in time
    assert all(a[0] < b[0] and a[1] <= b[1] for a, b in zip(path, path[1:]))


def test_mission_end_is_reported_on_standard_error():
    proc = SimProcess()
    try:
        c = proc.client()
        fly(c, "set_reference_thrust", (0.0, 0.0, 0.0, 0.0), 100)
        c.prepare("open_field", "short_hop")
        c.call("start_mission")
        c.poll(5)
        c.call("cancel_task")
    finally:
        errors = proc.stop()
    lines = [l for l in errors.splitlines() if " ended: " in l]
    assert len(lines) == 2, errors
    assert re.fullmatch(r"veskari-sim: mission 'short_hop' in 'open_field' ended: ground at \d+\.\d{3} s, "
                        r"hit the ground at \d+\.\d\d m/s at \(.*\)", lines[0])
    assert lines[1].endswith("ended: cancelled at 0.100 s, by cancel_task")


def test_start_again_restarts_from_the_start(client):
    fly(client, "set_reference_position", (30.0, 0.0, 2.0, 0.0), 1000)
    client.call("start_mission")
    assert client.call("get_mission_info")[7] == 0.0
    assert math.dist(client.state()["position"], (0, 0, 2)) < 1e-6


@pytest.mark.parametrize("start,state,status,outcome", [
    (False, 1, "starting", None),              # loaded, not started: nothing to cancel
    (True, FAILED, "failed", "cancelled"),     # running: ends, failed
], ids=["loaded", "running"])
def test_cancel_task_from_any_connection(server, start, state, status, outcome):
    flier, other = server.client(), server.client()
    flier.prepare("open_field", "short_hop")
    if start:
        flier.call("start_mission")
        flier.poll(5)
    other.call("cancel_task")
    assert flier.call("get_mission_state") == state
    m = metrics(flier)
    assert (m["status"], m["outcome"]) == (status, outcome)
    assert m["failure_reason"] == (outcome if state == FAILED else None)
    # Again, from the flier's side: an ended or idle mission stays as it is.
    flier.call("cancel_task")
    assert flier.poll(3) == state and metrics(flier) == m


def test_benchmark_run_ends_when_another_connection_cancels(server, tmp_path):
    if not build_tree.module_built():
        pytest.skip("the veskari module is not built in %s" % build_tree.module_dir())
    sys.path.insert(0, build_tree.module_dir())
    import veskari

    class CancelledByAnother(veskari.BenchmarkingInterface):
        def _init(self):
            self.ticks = 0

        def _tick(self, vehicle, mission_info):
            self.ticks += 1
            if self.ticks == 10:
                other = server.client()
                other.call("cancel_task")
                other.close()
            assert self.ticks < 100, "the trial went on after cancel_task"

        def _cleanup(self):
            pass

    interface = CancelledByAnother("127.0.0.1", server.port)
    description = veskari.BenchmarkingDescription()
    description.world_name, description.mission_name, description.trials = "open_field", "short_hop", 2
    interface.add_benchmarking_description(description)
    interface.run(str(tmp_path))
    del interface
    [results] = tmp_path.glob("Veskari_*.json")
    trials = json.loads(results.read_text())["Benchmarks"][0]["Results"]
    assert [(t["MissionStatus"], t["Metrics"]["outcome"], t["Metrics"]["failure_reason"]) for t in trials] == \
        [("Failed", "cancelled", "cancelled")] * 2


# Determinism -----------------------------------------------------------------

def scripted_flight(c):
    c.prepare("forest", "cross_forest", [("clearing", 18.0, 11)])
    c.call("start_mission")
    trace = []
    for i in range(400):
        if i % 40 == 0:
            c.call("get_image", "front_depth")     # must not disturb the flight
        kind = (i // 100) % 4
        if kind == 0:
            c.call("set_reference_velocity", 2.0, math.sin(i / 20.0), 0.1, 0.2)
        elif kind == 1:
            c.call("set_reference_attitude", 0.05, 0.1, 0.3, 2.5)
        elif kind == 2:
            c.call("set_reference_rate", 0.0, 0.0, -0.5, 2.0)
        else:
            c.call("set_reference_position", 30.0, 2.0, 2.0, 0.0)
        state = c.call("get_mission_state")
        trace.append((state, tuple(c.call("get_drone_state")), c.call("get_mission_info")[7]))
        if state in (FAILED, COMPLETED):
            break
    return trace, c.call("get_metric_results")


def test_lockstep_runs_repeat_bit_for_bit(server):
    first = scripted_flight(server.client())
    assert len(first[0]) > 100
    assert scripted_flight(server.client()) == first
    other = SimProcess()
    try:
        assert scripted_flight(other.client()) == first
    finally:
        other.stop()


@pytest.mark.parametrize("step,polls", [("0.1", 10), ("0.005", 200), ("0.001", 1000), ("0.004", 250)])
def test_lockstep_step_is_exact(step, polls):
    proc = SimProcess("--lockstep", step)
    try:
        c = proc.client()
        c.prepare("open_field", "short_hop")
        c.call("start_mission")
        c.poll(polls - 1)
        assert c.call("get_mission_info")[7] == pytest.approx(1.0 - float(step), abs=1e-9)
        c.poll(1)
        assert c.call("get_mission_info")[7] == pytest.approx(1.0, abs=1e-9)
    finally:
        proc.stop()


@pytest.mark.parametrize("args", [(), ("--realtime",)], ids=["default", "option"])
def test_realtime_advances_without_polls(args):
    proc = SimProcess(*args, mode=())
    try:
        c = proc.client()
        c.prepare("open_field", "short_hop")
        c.call("start_mission")
        time.sleep(0.3)
        t = c.call("get_mission_info")[7]
        assert t > 0.1
    finally:
        proc.stop()


# Several clients -------------------------------------------------------------

def test_clients_share_one_world(server):
    a, b = server.client(), server.client()
    a.prepare("urban_block", "main_street")
    assert b.call("get_current_world") == "urban_block"
    a.call("start_mission")
    b.call("set_reference_velocity", 3.0, 0.0, 0.0, 0.0)
    for _ in range(50):
        a.call("get_mission_state")
    assert b.state()["velocity"][0] > 2.0
    assert a.call("get_drone_state") == b.call("get_drone_state")
    b.call("cancel_task")
    assert a.call("get_mission_state") == FAILED


def test_pipelined_requests_from_two_clients_get_their_own_replies(server):
    a, b = server.client(), server.client()
    batch_a = b"".join(msgpack.packb([0, i, "get_current_world", []]) for i in range(1, 51))
    batch_b = b"".join(msgpack.packb([0, 1000 + i, "get_camera_names", []]) for i in range(50))
    a.send(batch_a)
    b.send(batch_b)
    replies_a = [a.receive() for _ in range(50)]
    replies_b = [b.receive() for _ in range(50)]
    assert [r[1] for r in replies_a] == list(range(1, 51))
    assert [r[1] for r in replies_b] == list(range(1000, 1050))
    assert all(isinstance(r[3], str) for r in replies_a)
    assert all(isinstance(r[3], list) for r in replies_b)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


@pytest.mark.parametrize("reads_replies,count", [(False, 100000), (True, 5000)],
                         ids=["never-reads", "reads"])
def test_a_pipelining_client_does_not_stall_the_others(server, reads_replies, count):
    before = vm_rss_kib(server.proc.pid)
    flood = server.client()
    flood.sock.settimeout(30)
    burst = b"".join(msgpack.packb([0, i, "get_image", ["front_rgb"]]) for i in range(count))
    received = []

    def send():
        try:
            flood.send(burst)
        except OSError:
            pass  # the server stopped reading and the time-out ran out: as it should

    def read():
        try:
            while len(received) < count:
                received.append(flood.receive()[1])
        except OSError:
            pass

    workers = [threading.Thread(target=send)] + ([threading.Thread(target=read)] if reads_replies else [])
    for w in workers:
        w.start()
    good = server.client()
    worst = 0.0
    for _ in range(40):
        start = time.monotonic()
        good.call("get_drone_state")
        worst = max(worst, time.monotonic() - start)
        time.sleep(0.005)
    grown = vm_rss_kib(server.proc.pid) - before
    # Served in turns: a call waits for a few pictures, not for the flood.
    assert worst < 1.0
    # Replies nobody reads are bounded: the server stops serving that client.
    assert grown < 64 * 1024
    if reads_replies:
        workers[1].join(60)
        assert received == list(range(count))
    else:
        assert flood.receive()[1] == 0
    # Shut down before closing: a sender still inside sendall() would go on
    # writing to whichever socket gets the descriptor number next.
    flood.sock.shutdown(socket.SHUT_RDWR)
    for w in workers:
        w.join(60)
        assert not w.is_alive()
    flood.close()
    assert good.call("get_current_world") and server.alive()


# Malformed requests ------------------------------------------------------------

@pytest.mark.parametrize("name,args,message", [
    ("no_such_procedure", [], "unknown procedure"),
    ("load_world", [], "takes 1 argument"),
    ("load_world", ["forest", "extra"], "takes 1 argument"),
    ("load_world", [42], "must be a string"),
    ("set_reference_velocity", [1.0, 2.0, "x", 0.0], "must be a number"),
    ("set_reference_velocity", [1.0, 2.0, float("nan"), 0.0], "finite"),
    ("set_reference_position", [float("inf"), 0.0, 2.0, 0.0], "finite"),
    ("set_procedural_location", ["clearing", 10.0, 2 ** 31], "32-bit integer"),
    ("set_procedural_location", ["clearing", 10.0, 1.5], "32-bit integer"),
    ("set_procedural_location", ["clearing", -1.0, 1], "radius"),
    ("set_procedural_location", ["clearing", 1e9, 1], "radius"),
    ("set_procedural_location", ["nowhere", 10.0, 1], "unknown procedural location"),
    ("get_image", ["no_such_camera"], "unknown camera"),
    ("get_image", [None], "must be a string"),
    # Names quoted in error texts stay valid UTF-8, whatever bytes came.
    ("get_image", [b"\xa5"], "unknown camera '\\xa5'"),
    ("get_image", ["f\u00f6rest \u2603"], "unknown camera 'f\u00f6rest \u2603'"),
    ("get_image", [b"\xed\xa0\x80\xc0\xaf"], "unknown camera '\\xed\\xa0\\x80\\xc0\\xaf'"),
    (b"\xff\x01", [], "unknown procedure '\\xff\\x01'"),
    (b"load_\xe9", [], "unknown procedure 'load_\\xe9'"),
    ("set_procedural_location", [b"a\\b\n", 1.0, 1], "unknown procedural location 'a\\\\b\\x0a'"),
])
def test_bad_requests_get_error_replies(client, name, args, message):
    client.prepare("forest", "cross_forest")
    reply = client.request(name, *args)
    assert message in reply[2] and reply[3] is None
    assert client.call("get_current_world") == "forest"


@pytest.mark.parametrize("procedure", ["get_mission_info", "start_mission", "get_metric_results"])
def test_mission_procedures_without_mission_refuse(client, procedure):
    client.call("load_world", "forest")
    reply = client.request(procedure)
    assert "no mission" in reply[2]


def test_odd_shapes_get_error_replies(client):
    for payload in ([0, 5, 17, []], [0, 6, "get_current_world", {"a": 1}]):
        client.send(msgpack.packb(payload))
        reply = client.receive()
        assert reply[1] == payload[1] and isinstance(reply[2], str)
    # Negative and large ids are echoed as they came.
    assert client.request("get_current_world", msgid=-7)[1] == -7
    assert client.request("get_current_world", msgid=2 ** 32 - 1)[1] == 2 ** 32 - 1
    # A notification is carried out without a reply.
    client.send(msgpack.packb([2, "load_world", ["urban_block"]]))
    assert client.call("get_current_world") == "urban_block"


@pytest.mark.parametrize("payload", [
    b"\xc1" * 8,                                  # never-used byte
    msgpack.packb("just a string"),               # not a message
    msgpack.packb([0, "id", "get_current_world", []]),
    msgpack.packb([1, 2, None, None]),            # a response, sent to the server
    b"\xdb\xff\xff\xff\xff" + bytes(17 << 20),     # 4 GiB string announced, too much sent
    b"\xdd\x7f\xff\xff\xff",                      # two billion element array announced
], ids=["reserved-byte", "string", "text-id", "response", "huge-string", "huge-array"])
def test_undecodable_input_closes_only_that_connection(server, payload):
    bad, good = server.client(), server.client()
    try:
        bad.send(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass  # closed while we were still sending: just as good
    with pytest.raises((ConnectionError, ConnectionResetError)):
        bad.receive()
    assert good.call("get_available_worlds")
    assert server.alive()


def test_client_vanishing_mid_request_is_harmless(server):
    c = server.client()
    c.send(msgpack.packb([0, 1, "get_image", ["front_rgb"]])[:-3])
    c.close()
    c = server.client()
    for _ in range(20):
        c.send(msgpack.packb([0, 1, "get_image", ["front_rgb"]]))
    c.close()
    assert server.client().call("get_current_world")
    assert server.alive()


# Command line ----------------------------------------------------------------

def test_command_line():
    out = subprocess.run([SIM_BINARY, "--help"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0 and "--lockstep" in out.stdout
    for bad in (["--port", "70000"], ["--lockstep", "0"], ["--lockstep", "0.0025"],
                ["--lockstep", "0.0005"], ["--lockstep", "10.001"], ["--bogus"], ["--port"],
                ["--allow-uid", "-1"], ["--allow-uid", "4294967295"], ["forest"]):
        out = subprocess.run([SIM_BINARY, *bad], capture_output=True, text=True, timeout=10)
        assert out.returncode == 2 and out.stderr.startswith("veskari-sim: ") and out.stderr.count("\n") == 1, bad
        if bad[0] == "--lockstep":
            assert "whole number of 1 ms physics steps" in out.stderr
    out = subprocess.run([SIM_BINARY, "--version"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0 and re.fullmatch(r"veskari-sim \d+\.\d+\.\d+\n", out.stdout)


# Who may connect -------------------------------------------------------------

# Connects, sends one request and says whether a reply came.
ATTEMPT = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.sendall(bytes.fromhex(sys.argv[3]))
try:
    print("reply" if s.recv(1 << 16) else "closed")
except ConnectionResetError:
    print("closed")
"""
OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def can_run_as_other_user():
    if os.getuid() != 0 or not shutil.which("setpriv"):
        return False
    return subprocess.run(OTHER_USER + [sys.executable, "-c", "pass"], capture_output=True,
                          timeout=30).returncode == 0


def can_listen_on(host):
    try:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            s.bind((host, 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("listen,connect,other_user", [
    ("127.0.0.1", "127.0.0.1", False),
    ("127.0.0.1", "127.0.0.1", True),
    ("::1", "::1", False),
    ("::", "127.0.0.1", False),      # an IPv4 peer of an IPv6 socket
], ids=["same-user", "other-user", "ipv6", "v4-mapped"])
def test_allow_uid_serves_only_that_user(listen, connect, other_user):
    if other_user and not can_run_as_other_user():
        pytest.skip("setpriv cannot run a program as uid 65534 here (it needs root and setpriv)")
    if not can_listen_on(listen):
        pytest.skip("no %s here" % listen)
    proc = SimProcess("--host", listen, "--allow-uid", str(os.getuid()))
    try:
        request = msgpack.packb([0, 1, "load_world", ["urban_block"]]).hex()
        out = subprocess.run((OTHER_USER if other_user else []) +
                             [sys.executable, "-c", ATTEMPT, connect, str(proc.port), request],
                             capture_output=True, text=True, timeout=30)
        assert out.stdout == ("closed\n" if other_user else "reply\n"), out.stderr
        world = RpcClient(proc.port, connect).call("get_current_world")
    finally:
        errors = proc.stop()
    refused = [line for line in errors.splitlines() if "refused" in line]
    if other_user:
        # Nothing it sent was carried out.
        assert world == "open_field"
        assert len(refused) == 1 and re.fullmatch(
            r"veskari-sim: refused a connection from 127\.0\.0\.1:\d+ of uid 65534 \(only uid %d may connect\)"
            % os.getuid(), refused[0]), errors
    else:
        assert world == "urban_block" and refused == []


# World files ---------------------------------------------------------------------

def world(name="w", **changes):
    w = {"name": name, "bounds": {"min": [-10, -10, 0], "max": [10, 10, 10]},
         "obstacles": [{"type": "box", "center": [5, 5, 1], "size": [2, 2, 2]}],
         "procedural_locations": [{"name": "p", "center": [0, 0]}],
         "missions": [{"name": "m", "start": [0, 0, 2], "goal": [8, 0, 2]}]}
    w.update(changes)
    return json.dumps(w)


def mission(**changes):
    m = {"name": "m", "start": [0, 0, 2], "goal": [8, 0, 2]}
    m.update(changes)
    return [m]


@pytest.mark.parametrize("files,refused", [
    ({"bad.json": "{\"name\": \"w\",}"}, {"bad.json": "parse error"}),
    ({"bad.json": world(bounds={"min": [0, 0, 0], "max": [0, 1, 1]})}, {"bad.json": "bounds max must exceed min"}),
    ({"a.json": world("twin"), "b.json": world("twin")},
     {"a.json": "world 'twin' is also defined in ", "b.json": "world 'twin' is also defined in "}),
    ({"bad.json": world(missions=mission(start=[5, 5, 1.5]))}, {"bad.json": "mission 'm' starts inside an obstacle"}),
    ({"bad.json": world(missions=mission(start=[3.8, 5, 1]))}, {"bad.json": "starts inside an obstacle"}),
    ({"bad.json": world(missions=mission(start=[0, 0, 11]))}, {"bad.json": "starts outside the world's bounds"}),
    ({"bad.json": world(missions=mission(start=[-12, 0, 2]))}, {"bad.json": "starts outside the world's bounds"}),
    ({"bad.json": world(missions=mission(start=[0, 0, 0.2]))}, {"bad.json": "starts in the ground"}),
    ({"bad.json": world(missions=mission(goal=[30, 0, 2]))}, {"bad.json": "goal outside the world's bounds"}),
    ({"bad.json": world(missions=mission() + mission(goal=[1, 1, 1]))}, {"bad.json": "mission 'm' is defined twice"}),
    ({"bad.json": world(procedural_locations=[{"name": "p", "center": [0, 0], "keepout": 0.1}])},
     {"bad.json": "keepout must be at least the body's radius"}),
    ({"bad.json": world(procedural_locations=[{"name": "p"}, {"name": "p"}])},
     {"bad.json": "procedural location 'p' is defined twice"}),
    ({"bad.json": world(disturbances={"wnd": {}})},
     {"bad.json": "unknown disturbance 'wnd' (known: wind, state_noise, image_noise, airframe, seed)"}),
    ({"bad.json": world(disturbances={"wind": {"mean": [1, 0, 0], "gusts": 1}})},
     {"bad.json": "unknown wind parameter 'gusts'"}),
    ({"bad.json": world(disturbances={"wind": {"mean": [40, 0, 0]}})}, {"bad.json": "from -30 to 30 m/s"}),
    ({"bad.json": world(disturbances={"airframe": {"mass": 0.9}})}, {"bad.json": "airframe parameter 'mass' must be from"}),
    ({"bad.json": world(disturbances={"seed": 1.5})}, {"bad.json": "disturbance 'seed' must be a 32-bit integer"}),
    ({"bad.json": world(missions=mission(disturbances={"state_noise": {"heading": 1}}))},
     {"bad.json": "mission 'm': unknown state_noise parameter 'heading'"}),
    ({"bad.json": world(procedural_locations=[{"name": "g", "disturbances": {"seed": 3}}])},
     {"bad.json": "procedural location 'g': unknown disturbance 'seed'"}),
    ({"bad.json": world(procedural_locations=[{"name": "g", "density": 0.1, "disturbances": {}}])},
     {"bad.json": "'g' switches disturbances, so it places no obstacles: 'density' has no place in it"}),
    ({"bad.json": world(airframe="blimp")}, {"bad.json": "unknown airframe 'blimp' (known: quad_1kg, "}),
    ({"bad.json": world(airframe={"preset": "micro_27g", "mass": -0.1})},
     {"bad.json": "airframe 'mass' must be a positive number"}),
    ({"bad.json": world(missions=mission(airframe={"inertia": [0.01, 0, 0.02]}))},
     {"bad.json": "mission 'm': airframe 'inertia' must be"}),
    ({"bad.json": world(airframe={"motor_time_constant": 0.0004})},
     {"bad.json": "airframe 'motor_time_constant' must be from one physics step (0.001 s)"}),
    ({"bad.json": world(disturbances={"wind": {"model": "von_karman"}})},
     {"bad.json": "unknown wind model \"von_karman\" (known: ornstein_uhlenbeck, dryden)"}),
    ({"bad.json": world(disturbances={"wind": {"model": "dryden", "gust": 1}})},
     {"bad.json": "wind parameter 'gust' has no place in the dryden model"}),
], ids=["syntax", "bounds", "same-name", "start-in-box", "start-touches-box", "start-above", "start-beside",
        "start-in-ground", "goal-outside", "mission-twice", "keepout", "location-twice", "unknown-disturbance",
        "unknown-wind-parameter", "wind-too-strong", "airframe-spread", "seed-kind", "mission-disturbance",
        "location-seed", "location-mixed", "airframe-unknown", "airframe-mass", "airframe-inertia",
        "airframe-motor-lag", "wind-model-unknown", "wind-model-parameter"])
def test_bad_world_files_are_refused_by_name(tmp_path, files, refused):
    (tmp_path / "ok.json").write_text(world("ok"))
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    proc = SimProcess("--worlds", str(tmp_path))
    try:
        assert proc.client().call("get_available_worlds") == ["ok"]
    finally:
        errors = proc.stop()
    for name, message in refused.items():
        line = next(l for l in errors.splitlines() if "refusing world file %s:" % (tmp_path / name) in l)
        assert message in line


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "missing", "no such directory"),
    (lambda d: (d / "plain.json").write_text(world()) and d / "plain.json", "not a directory"),
    (lambda d: d, "no world files (*.json)"),
    (lambda d: (d / "bad.json").write_text("[]") and d, "no valid world file, nothing to serve"),
], ids=["missing", "plain-file", "empty", "only-bad"])
def test_world_folder_faults_stop_the_start(tmp_path, make, message):
    folder = str(make(tmp_path))
    out = subprocess.run([SIM_BINARY, "--worlds", folder], capture_output=True, text=True, timeout=10)
    assert out.returncode == 1 and out.stdout == ""
    assert "veskari-sim: %s: %s" % (folder, message) in out.stderr


def test_port_in_use_is_reported(server):
    out = subprocess.run([SIM_BINARY, "--port", str(server.port)], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 1


# Random input ----------------------------------------------------------------

def test_random_requests_never_bring_the_server_down(server):
    hypothesis = pytest.importorskip("hypothesis")
    st = hypothesis.strategies
    names = ["get_available_worlds", "get_current_world", "load_world", "get_procedural_locations",
             "set_procedural_location", "get_available_missions", "load_mission", "get_mission_info",
             "start_mission", "get_mission_state", "get_metric_results", "cancel_task",
             "get_camera_names", "get_image", "get_drone_state", "set_reference_thrust",
             "set_reference_rate", "set_reference_attitude", "set_reference_velocity",
             "set_reference_position", "bogus"]
    scalars = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 63, 2 ** 64 - 1),
                        st.floats(width=32), st.floats(), st.text(max_size=20), st.binary(max_size=20),
                        st.sampled_from(["forest", "clearing", "front_depth", "cross_forest"]))
    values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4), max_leaves=8)
    requests = st.tuples(st.sampled_from(names), st.lists(values, max_size=5))

    client = server.client()

    @hypothesis.settings(max_examples=300, deadline=None, database=None,
                         suppress_health_check=list(hypothesis.HealthCheck))
    @hypothesis.given(requests)
    def check(request):
        name, args = request
        reply = client.request(name, *args)
        # Either a result, or an error text and no result.
        assert reply[2] is None or (isinstance(reply[2], str) and reply[3] is None)

    check()
    client.call("cancel_task")
    assert server.client().call("get_available_worlds")
    assert server.alive()
