"""Bad input at the edges of a run: an output directory with a NUL in it,
texts that are not UTF-8, metrics nested without end, and a built-in function
as a hook. In each case the message says what happened, nothing already
written is lost, and the process stays usable."""

import gc
import json
import os
import re

import pytest

import veskari
from builders import description, entry
from fakesim import Error, RawResult

ENDED = "## Benchmark Ended\n"
REPLACEMENT = "\ufffd"


def not_utf8_text(data):
    """A MessagePack string holding these bytes as they are."""
    assert len(data) < 32
    return RawResult(bytes([0xa0 | len(data)]) + data)


class Idle(veskari.BenchmarkingInterface):
    def _init(self):
        pass

    def _tick(self, vehicle, mission_info):
        pass

    def _cleanup(self):
        pass


class BuiltInCleanup(Idle):
    _cleanup = staticmethod(gc.collect)


# Every run has two trials of one description (world W, mission M, location
# L): `replies` script the fake simulator, `sequences` the calls of the
# second trial on; `error` is the exception's text ({tmp}: the test's
# directory), or a pattern where it quotes the JSON parser; `notes` what is
# attached to it; `kept` the trials in the file afterwards (None: no file).
CASES = {
    "NUL in the output directory": dict(
        out="out\0x", error="The output directory '{tmp}/out\\0x' contains a NUL character.", kept=None),
    "world not UTF-8, not offered": dict(
        world=b"\xff", error="The world '\ufffd' does not exist.", kept=None),
    "world not UTF-8, offered": dict(
        world=b"W\xff", replies={"get_available_worlds": [not_utf8_text(b"W\xff")]},
        error="The world_name 'W\ufffd' is not valid UTF-8.", kept=None),
    "mission not UTF-8": dict(
        mission=b"M\xff", error="The mission_name 'M\ufffd' is not valid UTF-8.", kept=None),
    "location not UTF-8": dict(
        location=b"\xe0\x80L", error="The procedural_location '\ufffd\ufffdL' is not valid UTF-8.", kept=None),
    "metrics not UTF-8": dict(
        sequences={"get_metric_results": ["{}", not_utf8_text(b'"\xff"')]},
        error=re.compile(r"\[json\.exception\.parse_error\.101\] .*\ufffd.*", re.S), kept=1),
    "error reply not UTF-8": dict(
        sequences={"get_mission_info": [[0.0] * 8, Error(not_utf8_text(b"no \xff"))]},
        sim_states=[0, 5, 0, 5],
        error="rpc::rpc_error during call",
        notes=["The simulator's error in get_mission_info: no \ufffd"], kept=1),
    "metrics nested 30000 deep": dict(
        sequences={"get_metric_results": ["{}", "[" * 30000 + "]" * 30000]},
        error="The simulator's metrics nest deeper than 512 levels of arrays and objects.", kept=1),
    "metrics nested 512 deep": dict(
        sequences={"get_metric_results": ["{}", "[" * 512 + "]" * 512]}, kept=2),
    "built-in function as a hook": dict(algorithm=BuiltInCleanup, kept=2),
}


def results(directory):
    names = [n for n in os.listdir(directory) if re.fullmatch(r"Veskari_.*\.json", n)]
    assert len(names) <= 1 and not [n for n in os.listdir(directory) if n.startswith(".")]
    if not names:
        return None
    with open(os.path.join(directory, names[0]), encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("case", list(CASES))
def test_bad_input(sim, tmp_path, capfd, case):
    spec = CASES[case]
    for name, action in spec.get("replies", {}).items():
        sim.reply(name, action)
    if "sim_states" in spec:
        sim.reply_sequence("get_mission_state", spec["sim_states"])
    for name, actions in spec.get("sequences", {}).items():
        sim.reply_sequence(name, actions)
    interface = spec.get("algorithm", Idle)(sim.host, sim.port)
    d = description(spec.get("world", "W"), spec.get("mission", "M"),
                    [entry(spec.get("location", "L"))], trials=2)
    interface.add_benchmarking_description(d)
    out = str(tmp_path / spec.get("out", "out"))

    if "error" in spec:
        with pytest.raises(RuntimeError) as raised:
            interface.run(out)
        message = str(raised.value)
        if isinstance(spec["error"], str):
            assert message == spec["error"].format(tmp=tmp_path)
        else:
            assert spec["error"].fullmatch(message), message
        assert getattr(raised.value, "__notes__", []) == spec.get("notes", [])
        assert ENDED not in capfd.readouterr().out
    else:
        interface.run(out)
        assert capfd.readouterr().out.endswith(ENDED)

    kept = spec["kept"]
    if kept is None:
        assert os.listdir(str(tmp_path)) in ([], ["out"])
        assert not os.path.exists(out) or results(out) is None
    else:
        [benchmark] = results(out)["Benchmarks"]
        assert len(benchmark["Results"]) == kept
        assert ("CollisionPercentage" in benchmark) == (kept == 2)

    # Still usable: a run on good input works.
    for name in ("get_available_worlds", "get_metric_results", "get_mission_info", "get_mission_state"):
        sim.reply_sequence(name, [])
    sim.reply("get_available_worlds", ["W"])
    again = Idle(sim.host, sim.port)
    again.add_benchmarking_description(description("W", "M", [entry()], trials=1))
    again.run(str(tmp_path / "again"))
    assert len(results(str(tmp_path / "again"))["Benchmarks"][0]["Results"]) == 1
