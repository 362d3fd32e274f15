"""The flight model: the controller holds its envelope under hostile but legal
commands on every airframe, flights repeat bit for bit, and every flight's
metrics carry its energy and fidelity card."""
import json
import math
import os
import re
import subprocess

import pytest

import flight_patterns
from flight_patterns import AIRFRAMES, PATTERNS, START, TILT_LIMIT, TILT_TOLERANCE
from simclient import RUNNING, SIM_BINARY, SimProcess, metrics

pytestmark = pytest.mark.skipif(
    not os.access(SIM_BINARY, os.X_OK),
    reason="veskari-sim is not built at %s (set VESKARI_BUILD_DIR)" % SIM_BINARY)

DRYDEN = {"model": "dryden", "mean": [3.0, 1.0, 0.0], "w20": 6.0, "altitude": 10.0}


@pytest.fixture(scope="module")
def envelope(tmp_path_factory):
    folder = tmp_path_factory.mktemp("worlds")
    flight_patterns.write_worlds(str(folder))
    proc = SimProcess("--worlds", str(folder))
    yield proc
    proc.stop()


@pytest.mark.parametrize("airframe", AIRFRAMES)
@pytest.mark.parametrize("pattern", PATTERNS, ids=[p[0] for p in PATTERNS])
def test_hostile_commands_keep_the_envelope(envelope, airframe, pattern):
    c = envelope.client()
    try:
        r = flight_patterns.fly(c, airframe, pattern)
    finally:
        c.close()
    assert r["outcome"] is None and r["state"] == RUNNING, r["metrics"]["outcome"]
    assert r["peak_tilt"] <= TILT_LIMIT + TILT_TOLERANCE
    if pattern[2]:
        assert r["altitude_loss"] < 0.5
    assert r["settle_time"] is not None   # and it comes to rest afterwards


@pytest.mark.parametrize("airframe", AIRFRAMES)
def test_rate_commands_changing_every_tick_stay_within_the_rate_limits(envelope, airframe):
    pattern = ("rate_jitter", "set_reference_rate", False,
               lambda i, rng: (rng.uniform(-8, 8), rng.uniform(-8, 8), rng.uniform(-4, 4), 3.0))
    c = envelope.client()
    try:
        r = flight_patterns.fly(c, airframe, pattern, ticks=30, settle=0)
    finally:
        c.close()
    # Rate mode keeps no tilt limit; the body rates hold theirs.
    assert max(max(abs(x), abs(y)) for x, y, _ in r["rates"]) <= 8.0 * 1.1
    assert max(abs(z) for _, _, z in r["rates"]) <= 4.0 * 1.1


def test_lockstep_repeats_bit_for_bit_on_every_airframe(tmp_path):
    flight_patterns.write_worlds(str(tmp_path), wind=DRYDEN)
    jitter = next(p for p in PATTERNS if p[0] == "field_jitter")

    def flights(proc):
        c = proc.client()
        try:
            return [(r["trace"], r["metrics"]) for r in
                    (flight_patterns.fly(c, a, jitter, ticks=150, settle=0) for a in AIRFRAMES)]
        finally:
            c.close()

    first, second = SimProcess("--worlds", str(tmp_path)), SimProcess("--worlds", str(tmp_path))
    try:
        once = flights(first)
        assert flights(first) == once
        assert flights(second) == once
    finally:
        first.stop()
        second.stop()
    assert len({json.dumps(m["path"]) for _, m in once}) == 3   # three airframes, three flights


def test_metrics_carry_the_fidelity_card_and_the_energy(envelope):
    c = envelope.client()
    cards = {}
    try:
        for airframe in AIRFRAMES:
            c.call("load_world", "envelope_" + airframe)
            c.call("load_mission", "hold")
            c.call("start_mission")
            c.poll(100)
            m = metrics(c)
            cards[airframe] = (m["fidelity"], m["energy"])
    finally:
        c.close()
    version = subprocess.run([SIM_BINARY, "--version"], capture_output=True, text=True,
                             timeout=10).stdout.split()[-1]
    for airframe, (card, energy) in cards.items():
        assert set(card) == {"simulator_version", "airframe", "airframe_sha256", "physics_step",
                             "controller_limits", "wind_model", "latency"}
        assert card["simulator_version"] == version and card["latency"] == "none"
        assert card["airframe"] == airframe and re.fullmatch("[0-9a-f]{64}", card["airframe_sha256"])
        assert card["physics_step"] == 0.001 and card["wind_model"] == "none"
        assert card["controller_limits"]["tilt"] == TILT_LIMIT
        assert card["controller_limits"]["tilt_tolerance"] == TILT_TOLERANCE
        assert energy > 0
    assert len({card["airframe_sha256"] for card, _ in cards.values()}) == 3
    # Hovering, the rotors' power is 4 k_m w^3 with k_f w^2 = m g / 4:
    # 1 kg, k_f 5e-6, k_m 8e-8 for the 1 kg quad, over 2 s.
    w = math.sqrt(9.81 / 4 / 5e-6)
    assert cards["quad_1kg"][1] == pytest.approx(4 * 8e-8 * w ** 3 * 2.0, rel=0.01)


def test_airframe_of_the_mission_replaces_the_worlds_and_takes_its_variation(tmp_path):
    w = flight_patterns.world("micro_27g")
    w["name"] = "mixed"
    w["missions"].append(dict(w["missions"][0], name="heavy", airframe="camera_1500g"))
    w["procedural_locations"] = [{"name": "airframe", "disturbances": {"airframe": {"mass": 0.3, "drag": 0.3}}}]
    w["disturbances"] = {"wind": {"model": "dryden", "w20": 4.0}}
    (tmp_path / "mixed.json").write_text(json.dumps(w))
    proc = SimProcess("--worlds", str(tmp_path))
    try:
        c = proc.client()
        seen = {}
        for mission in ("hold", "heavy"):
            c.prepare("mixed", mission, [("airframe", 1.0, 9)])
            c.call("start_mission")
            c.call("set_reference_velocity", 2.0, 0.0, 0.0, 0.0)
            assert c.poll(200) == RUNNING
            m = metrics(c)
            seen[mission] = m["fidelity"]["airframe"]
            assert m["disturbances"]["mass_factor"] != 1.0 and m["fidelity"]["wind_model"] == "dryden"
            assert abs(c.state()["position"][2] - START[2]) < 0.5
        assert seen == {"hold": "micro_27g", "heavy": "camera_1500g"}
    finally:
        proc.stop()
