"""Compute-aware time (--latency): a set-point takes effect some simulated time
after the state it answers, fixed, measured on the wall clock or drawn from a
seeded distribution, and the metrics say how late."""
import json
import math
import os
import subprocess
import time

import pytest

from simclient import COMPLETED, FAILED, SIM_BINARY, SimProcess, metrics

pytestmark = pytest.mark.skipif(
    not os.access(SIM_BINARY, os.X_OK),
    reason="veskari-sim is not built at %s (set VESKARI_BUILD_DIR)" % SIM_BINARY)


def distribution(tmp_path, seconds, weights=None, name="delays.json"):
    path = tmp_path / name
    d = {"seconds": seconds}
    if weights is not None:
        d["weights"] = weights
    path.write_text(json.dumps(d))
    return str(path)


def step_response(args, send_after=20, polls=60, before_sending=None, send=True):
    """Hovers, sends one velocity set-point after poll `send_after` (none
    when not `send`), and returns the state after every poll and the
    metrics."""
    proc = SimProcess(*args)
    try:
        c = proc.client()
        c.prepare("open_field", "short_hop")
        c.call("start_mission")
        states = []
        for i in range(polls):
            c.call("get_mission_state")
            states.append(tuple(c.call("get_drone_state")))
            if i == send_after and send:
                if before_sending:
                    before_sending()
                c.call("set_reference_velocity", 2.0, 0.0, 0.0, 0.0)
        return states, metrics(c)
    finally:
        proc.stop()


def first_difference(states, reference):
    """The first poll whose state differs from the reference flight's."""
    return next(i for i, (s, r) in enumerate(zip(states, reference)) if s != r)


@pytest.mark.parametrize("lockstep,latency,shift", [
    ("0.001", "fixed:0.013", 13),
    ("0.02", "fixed:0.1", 5),          # five polls of 20 ms
    ("0.001", "fixed:0", 0),
    ("0.001", "sampled:{one}", 13),    # a distribution of one value
], ids=["13-steps", "5-polls", "zero", "sampled-one-value"])
def test_a_set_point_takes_effect_exactly_that_late(tmp_path, lockstep, latency, shift):
    latency = latency.format(one=distribution(tmp_path, [0.013]))
    hover, _ = step_response(("--lockstep", lockstep), send=False)
    plain, plain_metrics = step_response(("--lockstep", lockstep))
    late, late_metrics = step_response(("--lockstep", lockstep, "--latency", latency))
    # Lockstep flights are bit-repeatable, so each leaves the flight that
    # only hovers exactly when its set-point takes effect: the plain one at
    # the poll after it was sent, the delayed one that much later.
    assert first_difference(plain, hover) == 21
    assert first_difference(late, hover) == 21 + shift
    seconds = shift * float(lockstep)
    assert late_metrics["latency"] == {"mode": latency.split(":")[0], "setting": latency, "setpoints": 1,
                                       "mean": pytest.approx(seconds, abs=1e-12),
                                       "max": pytest.approx(seconds, abs=1e-12)}
    assert plain_metrics["latency"] == {"mode": "none", "setting": "none", "setpoints": 1,
                                        "mean": 0.0, "max": 0.0}


def scripted_flight(c, seed):
    """Through the forest, a new set-point at every poll, with noise switched
    by the seed: the states seen and the metrics."""
    c.prepare("forest", "cross_forest", [("clearing", 18.0, 4), ("sensor_noise", 1.0, seed)])
    c.call("start_mission")
    trace = []
    for i in range(250):
        c.call("set_reference_velocity", 3.0, math.sin(i / 15.0), 0.0, 0.0)
        if i % 3 == 0:
            c.call("set_reference_velocity", 3.0, -math.sin(i / 15.0), 0.1, 0.0)
        state = c.call("get_mission_state")
        trace.append((state, tuple(c.call("get_drone_state"))))
        if state in (FAILED, COMPLETED):
            break
    return trace, c.call("get_metric_results")


@pytest.mark.parametrize("latency", ["fixed:0.037", "sampled:{spread}"])
def test_lockstep_runs_with_latency_repeat_bit_for_bit(tmp_path, latency):
    latency = latency.format(spread=distribution(tmp_path, [0.0, 0.012, 0.05, 0.2], [5, 3, 1.5, 0.5]))
    runs = []
    for _ in range(2):
        proc = SimProcess("--latency", latency)
        try:
            runs.append([scripted_flight(proc.client(), seed) for seed in (1, 1, 2)])
        finally:
            proc.stop()
    assert runs[0] == runs[1]
    first, again, other = runs[0]
    assert first == again       # a second flight in the same simulator
    applied = json.loads(first[1])["latency"]
    # Two set-points at every third poll, one at the others; those still on
    # their way when the metrics are read are not counted.
    sent = len(first[0]) + len(range(0, len(first[0]), 3))
    if latency.startswith("fixed"):
        # With 37 ms, the two sent after the last state.
        assert len(first[0]) == 250
        assert applied["setpoints"] == sent - 2 and applied["mean"] == applied["max"] == 0.037
    else:
        # Drawn from the trial's seed: another seed, other delays.
        assert len(first[0]) > 100
        assert 0.9 * sent < applied["setpoints"] < sent
        assert 0.0 < applied["mean"] < applied["max"] <= 0.2
        assert json.loads(other[1])["latency"]["mean"] != applied["mean"]


@pytest.mark.parametrize("scale,sleep", [("", 0.15), (":2", 0.1)], ids=["wall-time", "scaled"])
def test_measured_latency_is_the_wall_time_taken(scale, sleep):
    factor = float(scale[1:]) if scale else 1.0
    hover, _ = step_response(("--lockstep", "0.001"), polls=1500, send=False)
    states, m = step_response(("--lockstep", "0.001", "--latency", "measured" + scale), polls=1500,
                              before_sending=lambda: time.sleep(sleep))
    shift = first_difference(states, hover) - 21
    applied = m["latency"]
    assert applied["mode"] == "measured" and applied["setpoints"] == 1
    # The state seen is exactly as late as the delay the metrics report,
    # which is at least the sleep, scaled (plus a round trip, however loaded
    # the machine).
    assert shift == round(applied["max"] * 1000)
    assert sleep * factor * 1000 <= shift < (sleep + 0.5) * factor * 1000


@pytest.mark.parametrize("value,message", [
    ("fixed:-0.02", "bad fixed latency '-0.02': it must be a whole number of 1 ms physics steps"),
    ("fixed:nan", "bad fixed latency 'nan'"),
    ("fixed:inf", "bad fixed latency 'inf'"),
    ("fixed:0.0125", "bad fixed latency '0.0125'"),
    ("fixed:10.001", "from 0 to 10 seconds"),
    ("fixed:", "bad fixed latency ''"),
    ("measured:0", "bad measured latency scale '0'"),
    ("measured:-1", "bad measured latency scale '-1'"),
    ("measured:nan", "bad measured latency scale 'nan'"),
    ("slow:1", "unknown latency mode 'slow:1'"),
    ("", "unknown latency mode ''"),
    ("sampled:", "sampled latency needs a file"),
    ("sampled:{missing}", "cannot be read"),
    ("sampled:{folder}", "cannot be read"),
    ("sampled:{text}", "not JSON"),
    ("sampled:{empty}", "'seconds' must be an array of 1 to 100000 numbers"),
    ("sampled:{odd_step}", "'seconds' must hold whole numbers of 1 ms physics steps from 0 to 10, not 0.0015"),
    ("sampled:{negative}", "not -0.01"),
    ("sampled:{weights}", "'weights' must be an array as long as 'seconds'"),
    ("sampled:{zero}", "the weights must add up to more than 0"),
    ("sampled:{typo}", "unknown member 'weight'"),
])
def test_bad_latency_is_refused_at_start(tmp_path, value, message):
    (tmp_path / "text.json").write_text("seconds: 0.1")
    files = {
        "missing": str(tmp_path / "missing.json"),
        "folder": str(tmp_path),
        "text": str(tmp_path / "text.json"),
        "empty": distribution(tmp_path, [], name="empty.json"),
        "odd_step": distribution(tmp_path, [0.01, 0.0015], name="odd.json"),
        "negative": distribution(tmp_path, [-0.01], name="negative.json"),
        "weights": distribution(tmp_path, [0.01, 0.02], [1], name="weights.json"),
        "zero": distribution(tmp_path, [0.01, 0.02], [0, 0], name="zero.json"),
        "typo": str(tmp_path / "typo.json"),
    }
    (tmp_path / "typo.json").write_text(json.dumps({"seconds": [0.01], "weight": [1]}))
    out = subprocess.run([SIM_BINARY, "--port", "0", "--latency", value.format(**files)], capture_output=True,
                         text=True, timeout=10)
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.startswith("veskari-sim: --latency: ") and out.stderr.count("\n") == 1, out.stderr
    assert message in out.stderr
