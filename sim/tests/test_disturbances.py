"""Disturbances and variation of the reference simulator: wind, noise on the
state and on pictures, per-seed airframes; seeded so that lockstep flights
repeat bit for bit and never depend on what the simulator ran before."""
import json
import math
import os

import numpy
import pytest

from simclient import COMPLETED, FAILED, RUNNING, SIM_BINARY, SimProcess, metrics

pytestmark = pytest.mark.skipif(
    not os.access(SIM_BINARY, os.X_OK),
    reason="veskari-sim is not built at %s (set VESKARI_BUILD_DIR)" % SIM_BINARY)

ALL = ("wind", "sensor_noise", "airframe")


def settings(seed, switched=ALL, scale=1.0):
    return [("clearing", 18.0, seed)] + [(name, scale, seed) for name in switched]


def scripted_flight(c, seed):
    """A flight through the forest with every disturbance on: its trace of
    states and pictures, and its metrics."""
    c.prepare("forest", "cross_forest", settings(seed))
    c.call("start_mission")
    trace = []
    for i in range(300):
        c.call("set_reference_velocity", 3.0, math.sin(i / 15.0), 0.0, 0.0)
        state = c.call("get_mission_state")
        trace.append((state, tuple(c.call("get_drone_state"))))
        if i % 60 == 0:
            trace.append((c.call("get_image", "front_depth")[2], c.call("get_image", "front_rgb")[2]))
        if state in (FAILED, COMPLETED):
            break
    return trace, metrics(c)


def test_same_seed_same_bits_whatever_ran_before(server):
    first = scripted_flight(server.client(), 5)
    assert len(first[0]) > 100 and len(first[1]["disturbances"]["sources"]) == 3
    scripted_flight(server.client(), 6)       # something else in between
    assert scripted_flight(server.client(), 5) == first
    # A fresh simulator, as one worker of a campaign spread over several.
    other = SimProcess()
    try:
        assert scripted_flight(other.client(), 5) == first
    finally:
        other.stop()


def test_different_seeds_different_flights(client):
    flights = [scripted_flight(client, seed) for seed in (1, 2, 3)]
    ends = [m["path"][-1] for _, m in flights]
    assert len({tuple(e) for e in ends}) == 3
    airframes = [(m["disturbances"]["mass_factor"], m["disturbances"]["drag_factor"]) for _, m in flights]
    assert len(set(airframes)) == 3


def hover(c, switched, seed=1, scale=1.0, polls=250):
    """Holds the start of the short hop; the reported positions, poll by poll."""
    c.prepare("open_field", "short_hop", [(name, scale, seed) for name in switched])
    c.call("start_mission")
    c.call("set_reference_position", 0.0, 0.0, 2.0, 0.0)
    positions = []
    for _ in range(polls):
        assert c.call("get_mission_state") == RUNNING
        positions.append(c.call("get_drone_state")[0:3])
    return numpy.array(positions)


@pytest.mark.parametrize("scale", [1.0, 2.0])
def test_wind_pushes_the_vehicle_downwind(client, scale):
    calm = hover(client, ())
    windy = hover(client, ("wind",), scale=scale)
    assert numpy.abs(calm[-1] - (0, 0, 2)).max() < 1e-3
    # The open field's wind blows 3 m/s east and 1 m/s north; the position
    # loop holds against it a little downwind, more the stronger it is.
    drift = windy[-100:].mean(axis=0) - (0, 0, 2)
    assert 0.15 * scale < drift[0] < 0.6 * scale and 0 < drift[1] < drift[0]


def test_state_noise_has_the_declared_spread_and_is_fixed_within_a_step(client):
    noisy = hover(client, ("sensor_noise",), polls=600)
    spread = (noisy - (0, 0, 2)).std(axis=0)
    assert all(0.04 < s < 0.06 for s in spread)      # declared: 0.05 m
    assert client.call("get_drone_state") == client.call("get_drone_state")


def pictures(c, switched, seed=1):
    c.prepare("open_field", "short_hop", [(name, 1.0, seed) for name in switched])
    depth = numpy.frombuffer(c.call("get_image", "front_depth")[2], dtype="<f4")
    color = numpy.frombuffer(c.call("get_image", "front_rgb")[2], dtype=numpy.uint8).astype(float)
    return depth, color


def test_image_noise_is_a_post_process_of_the_declared_size(client):
    clean_depth, clean_color = pictures(client, ())
    depth, color = pictures(client, ("sensor_noise",))
    seen = numpy.isfinite(clean_depth)
    assert numpy.array_equal(seen, numpy.isfinite(depth))      # nothing appears or vanishes
    assert 0.008 < (depth[seen] / clean_depth[seen] - 1).std() < 0.012   # declared: 1 %
    assert 3.0 < (color - clean_color).std() < 5.0             # declared: 4 levels
    assert pictures(client, ("sensor_noise",), seed=2)[0].tobytes() != depth.tobytes()


@pytest.mark.parametrize("scale,spread", [(1.0, (0.1, 0.2)), (3.0, (0.3, 0.5)), (10.0, (0.5, 0.5))])
def test_airframe_varies_within_its_declared_spread(client, scale, spread):
    factors = []
    for seed in range(8):
        client.prepare("open_field", "short_hop", [("airframe", scale, seed)])
        d = metrics(client)["disturbances"]
        factors.append((d["mass_factor"], d["drag_factor"]))
    masses, drags = zip(*factors)
    assert all(abs(m - 1) <= spread[0] for m in masses) and all(abs(d - 1) <= spread[1] for d in drags)
    assert len(set(factors)) == 8


def test_heavier_airframe_sags_under_the_nominal_controller(client):
    sags = []
    for seed in range(6):
        z = hover(client, ("airframe",), seed=seed, polls=200)[-1][2]
        sags.append((metrics(client)["disturbances"]["mass_factor"], z))
    sags.sort()
    assert sags[0][1] > sags[-1][1]       # lightest flies highest


def test_radius_switches_and_scales_a_disturbance(client):
    client.prepare("open_field", "short_hop", [("wind", 1.0, 1)])
    client.call("set_procedural_location", "wind", 0.0, 1)
    client.call("start_mission")
    assert metrics(client)["disturbances"]["sources"] == []
    reply = client.request("set_procedural_location", "wind", 10.5, 1)
    assert "its radius is their strength, from 0 (off) to 10" in reply[2]
    # Disturbance locations place nothing.
    client.prepare("open_field", "short_hop", settings(1, scale=10.0)[1:])
    m = metrics(client)
    assert m["procedural_obstacles"] == 0
    assert [s["scale"] for s in m["disturbances"]["sources"]] == [10.0, 10.0, 10.0]


def test_declared_world_and_mission_disturbances_follow_the_procedural_seeds(tmp_path):
    world = {"name": "breezy", "bounds": {"min": [-50, -50, 0], "max": [50, 50, 20]},
             "disturbances": {"seed": 4, "wind": {"mean": [1, 0, 0], "gust": 2.0}},
             "procedural_locations": [{"name": "p", "center": [30, 30], "density": 0.01}],
             "missions": [{"name": "plain", "start": [0, 0, 2], "goal": [40, 0, 2]},
                          {"name": "noisy", "start": [0, 0, 2], "goal": [40, 0, 2],
                           "disturbances": {"state_noise": {"position": 0.1}}}]}
    (tmp_path / "breezy.json").write_text(json.dumps(world))
    proc = SimProcess("--worlds", str(tmp_path))
    try:
        c = proc.client()

        def flight(mission, seed):
            c.prepare("breezy", mission, [("p", 5.0, seed)])
            c.call("start_mission")
            for _ in range(50):
                c.call("get_mission_state")
            return c.call("get_drone_state"), metrics(c)["disturbances"]["sources"]

        plain = flight("plain", 1)
        assert [s["origin"] for s in plain[1]] == ["world"]
        assert flight("plain", 1) == plain and flight("plain", 2)[0] != plain[0]
        noisy = flight("noisy", 1)
        assert [(s["origin"], s["kinds"]) for s in noisy[1]] == [("world", ["wind"]), ("mission", ["state_noise"])]
    finally:
        proc.stop()

