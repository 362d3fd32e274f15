"""Flight-quality metrics of the reference simulator: the shortest path and
SPL against worlds with a known answer, clearance, time near obstacles,
jerk, and the trial's difficulty."""
import json
import math
import os

import pytest

from simclient import COMPLETED, FAILED, RUNNING, SIM_BINARY, SimProcess, metrics

pytestmark = pytest.mark.skipif(
    not os.access(SIM_BINARY, os.X_OK),
    reason="veskari-sim is not built at %s (set VESKARI_BUILD_DIR)" % SIM_BINARY)

BODY = 0.25
TOLERANCE = 1.0


def box(x0, x1, y0, y1, height=10):
    return {"type": "box", "center": [(x0 + x1) / 2, (y0 + y1) / 2, height / 2],
            "size": [x1 - x0, y1 - y0, height]}


# A wall across the field at x 14.5 to 15.5, open from y = 5 to 7.
WALL_WITH_GAP = [box(14.5, 15.5, -20, 5), box(14.5, 15.5, 7, 20)]
WALL = [box(14.5, 15.5, -20, 20)]
RING = [box(-2, 2, 1.5, 2), box(-2, 2, -2, -1.5), box(1.5, 2, -2, 2), box(-2, -1.5, -2, 2)]

WORLDS = {
    "empty": [],
    "gap": WALL_WITH_GAP,
    "wall": WALL,
    "ring": RING,
    # Hovering at the start, 0.4 m from a pole's surface.
    "pole": [{"type": "cylinder", "center": [0.9, 0], "radius": 0.25, "height": 10}],
}


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    folder = tmp_path_factory.mktemp("worlds")
    for name, obstacles in WORLDS.items():
        world = {"name": name, "bounds": {"min": [-10, -20, 0], "max": [40, 20, 10]}, "obstacles": obstacles,
                 "missions": [{"name": "cross", "start": [0, 0, 2], "goal": [30, 0, 2], "time_limit": 60,
                               "goal_tolerance": TOLERANCE}],
                 "procedural_locations": [{"name": "wind", "disturbances": {"wind": {
                     "mean": [3, 1, 0], "gust": 1.0, "gust_vertical": 0.2}}}]}
        (folder / (name + ".json")).write_text(json.dumps(world))
    proc = SimProcess("--worlds", str(folder))
    yield proc
    proc.stop()


def started(sim, world, procedural=()):
    c = sim.client()
    c.prepare(world, "cross", procedural)
    c.call("start_mission")
    return c


def fly(c, waypoints, polls=3000):
    """Position set-points, each held until the vehicle is within 0.5 m."""
    for x, y in waypoints:
        c.call("set_reference_position", x, y, 2.0, 0.0)
        for _ in range(polls):
            state = c.call("get_mission_state")
            if state != RUNNING:
                return state
            p = c.state()["position"]
            if math.hypot(p[0] - x, p[1] - y) < 0.5:
                break
    return c.poll(polls)


def around_corner(start, corner, r):
    """The tangent from `start` to the circle of radius r about `corner`, and
    the arc from its tangent point over the top of the circle."""
    dx, dy = start[0] - corner[0], start[1] - corner[1]
    d = math.hypot(dx, dy)
    phi = math.atan2(dy, dx) % (2 * math.pi)
    return math.sqrt(d * d - r * r) + r * (phi - math.acos(r / d) - math.pi / 2)


def test_an_empty_world_gives_the_straight_line(sim):
    c = started(sim, "empty")
    m = metrics(c)
    # To where the straight line first comes within the goal's tolerance.
    assert m["path_exists"] is True
    assert m["shortest_path_length"] == pytest.approx(30.0 - TOLERANCE, abs=1e-9)
    assert m["difficulty"] == {"obstacle_density": 0.0, "narrowest_gap": 20.0, "wind_strength": 0.0, "score": 0.0}
    assert m["spl"] is None  # not ended
    assert m["min_clearance"] is None and m["closest_clearance"] is None  # nothing within 10 m


def test_a_wall_with_one_gap_gives_the_detour_through_it(sim):
    c = started(sim, "gap")
    m = metrics(c)
    # Over the inflated corners (14.5, 5) and (15.5, 5), along the gap's
    # floor between them, symmetric about x = 15.
    half = around_corner((0, 0), (14.5, 5), BODY)
    expected = 2 * half + 1.0 - TOLERANCE
    assert m["path_exists"] is True
    assert m["shortest_path_length"] == pytest.approx(expected, abs=0.1)
    assert m["difficulty"]["narrowest_gap"] == pytest.approx(2.0, abs=0.05)
    assert 0 < m["difficulty"]["obstacle_density"] < 1


@pytest.mark.parametrize("world", ["wall", "ring"], ids=["no-way-through", "start-enclosed"])
def test_no_way_through_still_runs_and_says_so(sim, world):
    c = started(sim, world)
    assert c.poll(50) == RUNNING
    c.call("set_reference_velocity", 0.2, 0.0, 0.0, 0.0)
    assert c.poll(50) == RUNNING
    c.call("cancel_task")
    m = metrics(c)
    assert m["path_exists"] is False and m["shortest_path_length"] is None
    assert m["spl"] == 0
    assert m["difficulty"]["narrowest_gap"] is None and m["difficulty"]["score"] == 1.0
    assert m["flight_time"] == pytest.approx(2.0)


def test_spl_is_one_along_the_shortest_path_and_falls_with_a_detour(sim):
    straight = started(sim, "empty")
    assert fly(straight, [(30, 0)]) == COMPLETED
    direct = metrics(straight)
    detour = started(sim, "empty")
    assert fly(detour, [(15, 12), (30, 0)]) == COMPLETED
    roundabout = metrics(detour)
    for m in (direct, roundabout):
        assert m["spl"] == pytest.approx(m["shortest_path_length"] / max(m["path_length"], m["shortest_path_length"]))
    assert direct["spl"] > 0.99
    assert roundabout["spl"] == pytest.approx(29.0 / (2 * math.hypot(15, 12) - 1.0), abs=0.03)
    # A failed flight scores 0 however short.
    short = started(sim, "empty")
    short.call("cancel_task")
    assert metrics(short)["spl"] == 0


def test_clearance_and_time_near_obstacles(sim):
    c = started(sim, "pole")
    c.poll(50)                     # hovering still for 1 s
    c.call("cancel_task")
    m = metrics(c)
    assert m["min_clearance"] == pytest.approx(0.4, abs=1e-9)
    assert m["closest_clearance"] == m["min_clearance"]
    assert m["near_obstacle_margin"] == 0.5
    assert m["time_near_obstacles"] == pytest.approx(1.0, abs=1e-9)
    # Nothing changed but the rotors' last rounding.
    assert m["jerk_integral"] == pytest.approx(0.0, abs=1e-12)


def test_jerk_integral_tells_a_ramp_from_a_step(sim):
    results = []
    for ramp in (False, True):
        c = started(sim, "empty")
        for i in range(100):
            speed = 4.0 * min(1.0, (i + 1) / 50.0) if ramp else 4.0
            c.call("set_reference_velocity", speed, 0.0, 0.0, 0.0)
            c.call("get_mission_state")
        c.call("cancel_task")
        results.append(metrics(c))
    step, ramp = results
    assert step["flight_time"] == ramp["flight_time"] == pytest.approx(2.0)
    # The controller shapes a step too (its jerk limit), but a one-second
    # ramp is still far gentler.
    assert 0 < ramp["jerk_integral"] < 0.75 * step["jerk_integral"]


def test_wind_strength_is_the_declared_wind_at_its_scale(sim):
    c = started(sim, "empty", [("wind", 2.0, 5)])
    d = metrics(c)["difficulty"]
    # sqrt(|mean|^2 + 2 gust^2 + vertical gust^2), everything doubled.
    assert d["wind_strength"] == pytest.approx(2 * math.sqrt(10 + 2 + 0.04))
    assert d["score"] == pytest.approx(min(1.0, d["wind_strength"] / 10) / 3)


def test_shipped_worlds_report_every_member(server):
    c = server.client()
    c.prepare("forest", "cross_forest", [("clearing", 30.0, 3)])
    before = metrics(c)
    assert before["path_exists"] is None and before["difficulty"]["score"] is None
    c.call("start_mission")
    c.poll(5)
    m = metrics(c)
    assert m["path_exists"] is True
    assert 80 - 1.5 - 1e-9 <= m["shortest_path_length"] < 85
    assert 0 < m["difficulty"]["obstacle_density"] < 0.5
    assert 0 < m["difficulty"]["narrowest_gap"] < 20
    assert 0 <= m["difficulty"]["score"] <= 1
    c.call("cancel_task")


def test_a_search_too_large_for_the_fine_grid_goes_coarser(tmp_path):
    # 200 m by 100 m, a wall open only at its far end: the fine grid's search
    # would cost too much, a coarser one finds the way.
    world = {"name": "far", "bounds": {"min": [-50, -50, 0], "max": [150, 50, 10]},
             "obstacles": [box(60, 61, -50, 45)],
             "missions": [{"name": "around", "start": [0, 0, 2], "goal": [140, 0, 2], "goal_tolerance": TOLERANCE}]}
    (tmp_path / "far.json").write_text(json.dumps(world))
    proc = SimProcess("--worlds", str(tmp_path))
    try:
        c = proc.client()
        c.prepare("far", "around")
        c.call("start_mission")
        m = metrics(c)
    finally:
        proc.stop()
    # Mirrored about x = 60.5, the far side is the near one from (-19, 0).
    expected = around_corner((0, 0), (60, 45), BODY) + 1.0 + around_corner((-19, 0), (60, 45), BODY) - TOLERANCE
    assert m["path_exists"] is True
    assert m["shortest_path_resolution"] > 0.1
    assert m["shortest_path_length"] == pytest.approx(expected, abs=2 * m["shortest_path_resolution"])
