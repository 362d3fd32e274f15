"""BenchmarkingInterface and the benchmark run against the fake simulator:
call order, console lines, the results document, failures and what they
leave behind."""

import gc
import json
import os
import re
import time

import pytest

import veskari
from builders import description, entry
from fakesim import Error

NAME = re.compile(r"^Veskari_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d(_\d+)?\.json$")
ENDED = "## Benchmark Ended\n"


class Recorder(veskari.BenchmarkingInterface):
    """Logs every hook call with the number of requests the simulator had
    received by then, so hooks and remote calls can be put in one order."""

    def __init__(self, sim, descriptions=(), tick=None):
        super().__init__(sim.host, sim.port)
        self.sim = sim
        self.hooks = []
        self.tick_action = tick
        self.ticks = 0
        for d in descriptions:
            self.add_benchmarking_description(d)

    def _init(self):
        self.hooks.append(("_init", len(self.sim.names())))

    def _tick(self, vehicle, mission_info):
        self.hooks.append(("_tick", len(self.sim.names())))
        self.ticks += 1
        if self.tick_action is not None:
            self.tick_action(self, vehicle, mission_info)

    def _cleanup(self):
        self.hooks.append(("_cleanup", len(self.sim.names())))

    def hook_names(self):
        return [name for name, _ in self.hooks]

    def merged(self):
        """Remote procedures and hooks in the order they happened."""
        names = self.sim.names()
        merged = []
        hooks = list(self.hooks)
        for index, name in enumerate(names + [None]):
            while hooks and hooks[0][1] == index:
                merged.append(hooks.pop(0)[0])
            if name is not None:
                merged.append(name)
        return merged


DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")


def example_results():
    """The results file of the example run, shared with the C++ tests."""
    with open(os.path.join(DATA, "example_results.json"), encoding="utf-8") as f:
        return f.read()


def results_files(directory):
    return sorted(name for name in os.listdir(str(directory)) if NAME.match(name))


def only_results(directory):
    names = results_files(directory)
    assert len(names) == 1, names
    with open(os.path.join(str(directory), names[0]), encoding="utf-8") as f:
        return f.read()


def layout(document):
    """The text the run must write for a document: indent 4, keys sorted,
    NaN as null, one line end at the end."""
    return json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False) + "\n"


def description_document(d, results, collision=None, finished=True):
    document = {
        "MissionName": d.mission_name,
        "ProceduralGenerationSettings": [
            {"Location": p.procedural_location, "Radius": p.radius, "Seed": p.seed}
            for p in d.procedural_descriptions],
        "Results": results,
        "Trials": d.trials,
        "WorldName": d.world_name,
    }
    if finished:
        document["CollisionPercentage"] = collision
    return document


EMPTY = object()


def trial(status, mean=None, std=None, metrics=EMPTY):
    return {"AlgorithmRuntimeMean": mean, "AlgorithmRuntimeSTD": std,
            "Metrics": {} if metrics is EMPTY else metrics, "MissionStatus": status}


RUNTIME = re.compile(r'("AlgorithmRuntime(?:Mean|STD)": )\d+\.\d+')


def without_runtimes(text):
    """The text with every measured runtime replaced by a mark (null stays)."""
    return RUNTIME.sub(r"\1<ms>", text)


# --------------------------------------------------------------- the example

def example_description():
    return description("W", "M", [entry("L", 12.5, 7)], trials=2)


def test_call_order_of_a_run(sim, tmp_path):
    sim.reply_sequence("get_mission_state", [0, 2, 5])
    d = description("W", "M", [entry("L", 12.5, 7), entry("K", 1.0, -1)], trials=1)
    sim.reply("get_procedural_locations", ["L", "K"])
    interface = Recorder(sim, [d])
    interface.run(str(tmp_path))
    assert interface.merged() == [
        "get_available_worlds", "load_world", "get_procedural_locations",  # the check
        "load_world", "set_procedural_location", "set_procedural_location", "load_mission",
        "_init", "start_mission", "get_mission_state",
        "get_mission_info", "_tick", "get_mission_state",
        "get_mission_info", "_tick", "get_mission_state",
        "_cleanup", "get_metric_results",
    ]
    assert [r.params for r in sim.requests("set_procedural_location")] == \
        [["L", 12.5, 7], ["K", 1.0, -1]]
    assert [r.params for r in sim.requests("load_mission")] == [["M"]]


def test_console_lines_and_document_of_the_example(sim, tmp_path, capfd):
    # Trial 0 completes after ticks of 2 and 4 ms, trial 1 fails after one of 5 ms.
    sim.reply_sequence("get_mission_state", [0, 2, 5, 0, 4])
    durations = [0.0023, 0.0043, 0.0053]

    class Sleeper(veskari.BenchmarkingInterface):
        def _init(self):
            pass

        def _tick(self, vehicle, mission_info):
            time.sleep(durations.pop(0))

        def _cleanup(self):
            pass

    interface = Sleeper(sim.host, sim.port)
    interface.add_benchmarking_description(example_description())
    interface.run(str(tmp_path))

    assert capfd.readouterr().out == (
        "starting benchmark\n"
        "## Running 2trial(s) for W\n"
        "## Starting mission 'M'\n"
        "## Trial: '0'\n"
        "L 12.5 7\n"
        "## Trial: '1'\n"
        "L 12.5 7\n"
        "## Benchmark Ended\n")
    # Both trials pass the same location, radius and seed.
    assert [r.params for r in sim.requests("set_procedural_location")] == [["L", 12.5, 7]] * 2

    text = only_results(tmp_path)
    results = json.loads(text)["Benchmarks"][0]["Results"]
    mean0, std0 = results[0]["AlgorithmRuntimeMean"], results[0]["AlgorithmRuntimeSTD"]
    mean1, std1 = results[1]["AlgorithmRuntimeMean"], results[1]["AlgorithmRuntimeSTD"]
    # Whole milliseconds, truncated: sleeping a little longer than 2, 4, 5 ms.
    # (The upper bounds leave room for a loaded machine.)
    assert 3.0 <= mean0 <= 9.0 and 0.0 <= std0 <= 4.0
    assert 5.0 <= mean1 <= 10.0 and mean1 == int(mean1) and std1 == 0.0
    # The example's own figures stand in for the measured ones; every other
    # byte must be the shared example file's.
    expected = example_results()
    runtime = re.compile(r'("AlgorithmRuntime(?:Mean|STD)": )([^,\n]+)')
    figures = iter(value for _, value in runtime.findall(expected))
    assert [value for _, value in runtime.findall(text)] == [
        json.dumps(mean0), json.dumps(std0), json.dumps(mean1), "0.0"]
    assert runtime.sub(lambda m: m.group(1) + next(figures), text) == expected


def test_no_descriptions(sim, tmp_path, capfd):
    out = tmp_path / "new"
    Recorder(sim).run(str(out))
    assert capfd.readouterr().out == "starting benchmark\n" + ENDED
    assert only_results(out) == '{\n    "Benchmarks": []\n}\n'
    assert [n for n in sim.names() if n != "cancel_task"] == ["get_available_worlds"]


@pytest.mark.parametrize("trials,collision", [(0, "null"), (-1, "-0.0"), (-2147483648, "-0.0")])
def test_descriptions_without_trials(sim, tmp_path, capfd, trials, collision):
    d = description("W", "M", [entry("L", 0.1, 3)], trials=trials)
    interface = Recorder(sim, [d])
    interface.run(str(tmp_path))
    assert capfd.readouterr().out == (
        "starting benchmark\n## Running %dtrial(s) for W\n## Starting mission 'M'\n" % trials
        + ENDED)
    assert interface.hooks == []
    assert "load_mission" not in sim.names()
    assert only_results(tmp_path) == (
        '{\n'
        '    "Benchmarks": [\n'
        '        {\n'
        '            "CollisionPercentage": %s,\n'
        '            "MissionName": "M",\n'
        '            "ProceduralGenerationSettings": [\n'
        '                {\n'
        '                    "Location": "L",\n'
        '                    "Radius": 0.10000000149011612,\n'
        '                    "Seed": 3\n'
        '                }\n'
        '            ],\n'
        '            "Results": [],\n'
        '            "Trials": %d,\n'
        '            "WorldName": "W"\n'
        '        }\n'
        '    ]\n'
        '}\n' % (collision, trials))


@pytest.mark.parametrize("state,status", [(5, "Completed"), (4, "Failed")])
def test_mission_ended_before_the_first_tick(sim, tmp_path, state, status):
    sim.reply("get_mission_state", state)
    d = description(trials=3)
    interface = Recorder(sim, [d])
    interface.run(str(tmp_path))
    assert interface.hook_names() == ["_init", "_cleanup"] * 3
    assert sim.count("start_mission") == 3
    text = only_results(tmp_path)
    collision = 1.0 if status == "Failed" else 0.0
    assert text == layout({"Benchmarks": [
        description_document(d, [trial(status)] * 3, collision)]})
    assert '"AlgorithmRuntimeMean": null' in text and '"CollisionPercentage": %r' % collision in text


def test_other_states_keep_the_trial_going(sim, tmp_path):
    sim.reply_sequence("get_mission_state", [0, 6, 9, -1, 1, 3, 2, 4])
    interface = Recorder(sim, [description()])
    interface.run(str(tmp_path))
    assert interface.ticks == 7
    assert sim.count("get_mission_info") == 7
    result = json.loads(only_results(tmp_path))["Benchmarks"][0]
    assert result["Results"][0]["MissionStatus"] == "Failed"
    assert result["CollisionPercentage"] == 1.0
    mean = result["Results"][0]["AlgorithmRuntimeMean"]
    assert mean * 7 == int(mean * 7)  # whole milliseconds


def test_collision_fraction_over_several_trials(sim, tmp_path):
    sim.reply_sequence("get_mission_state", [4, 5, 4, 4])
    interface = Recorder(sim, [description(trials=4)])
    interface.run(str(tmp_path))
    document = json.loads(only_results(tmp_path))["Benchmarks"][0]
    assert document["CollisionPercentage"] == 0.75
    assert [r["MissionStatus"] for r in document["Results"]] == \
        ["Failed", "Completed", "Failed", "Failed"]


def test_radius_and_seed_lines(sim, tmp_path, capfd):
    radii = [(0.0001, "0.0001"), (1e-05, "1e-05"), (1234567.0, "1.23457e+06"), (100, "100"),
             (0.1, "0.1"), (-2.5, "-2.5"), (0, "0"), (float("inf"), "inf")]
    entries = [entry("Loc %d" % i, r, -i) for i, (r, _) in enumerate(radii)]
    sim.reply("get_procedural_locations", [e.procedural_location for e in entries])
    Recorder(sim, [description("W", "M", entries)]).run(str(tmp_path))
    lines = capfd.readouterr().out.splitlines()
    assert lines[4:4 + len(radii)] == ["Loc %d %s %d" % (i, text, -i)
                                       for i, (_, text) in enumerate(radii)]


def test_text_is_written_as_utf8(sim, tmp_path, capfd):
    sim.reply("get_available_worlds", ["Metsä"])
    sim.reply("get_procedural_locations", ["森"])
    d = description("Metsä", "Lentö", [entry("森", 1, 1)])
    Recorder(sim, [d]).run(str(tmp_path))
    assert capfd.readouterr().out.splitlines()[1:5] == [
        "## Running 1trial(s) for Metsä", "## Starting mission 'Lentö'", "## Trial: '0'", "森 1 1"]
    text = only_results(tmp_path)
    assert '"WorldName": "Metsä"' in text and '"Location": "森"' in text


@pytest.mark.parametrize("metrics,value", [
    ('{"b": 1, "a": {"d": [2, 1], "c": null}}', {"a": {"c": None, "d": [2, 1]}, "b": 1}),
    ("[3, 1.5]", [3, 1.5]),
    ("4.25", 4.25),
    ('"text"', "text"),
    (" \n{}\t ", {}),
    ("null", None),
])
def test_metrics_are_stored_as_parsed(sim, tmp_path, metrics, value):
    sim.reply("get_metric_results", metrics)
    d = description()
    Recorder(sim, [d]).run(str(tmp_path))
    assert only_results(tmp_path) == layout({"Benchmarks": [
        description_document(d, [trial("Completed", metrics=value)], 0.0)]})


def test_descriptions_added_twice_run_twice_and_are_copies(sim, tmp_path):
    d = description("W", "M", [entry("L", 2.0, 5)])
    interface = Recorder(sim)
    interface.add_benchmarking_description(d)
    d.trials = 2
    d.procedural_descriptions[0].seed = 6
    interface.add_benchmarking_description(d)
    d.world_name = "changed"
    d.procedural_descriptions = []
    interface.run(str(tmp_path))
    document = json.loads(only_results(tmp_path))["Benchmarks"]
    assert [(b["WorldName"], b["Trials"], b["ProceduralGenerationSettings"][0]["Seed"])
            for b in document] == [("W", 1, 5), ("W", 2, 6)]
    assert [r.params for r in sim.requests("set_procedural_location")] == \
        [["L", 2.0, 5], ["L", 2.0, 6], ["L", 2.0, 6]]


def test_interface_runs_again_into_its_own_file(sim, tmp_path, capfd):
    interface = Recorder(sim, [description()])
    interface.run(str(tmp_path))
    first = only_results(tmp_path)
    interface.add_benchmarking_description(description(trials=2))
    interface.run(str(tmp_path))
    names = results_files(tmp_path)
    assert len(names) == 2
    texts = []
    for name in names:
        with open(str(tmp_path / name), encoding="utf-8") as f:
            texts.append(f.read())
    assert first in texts
    second = json.loads(texts[1 - texts.index(first)])
    assert [b["Trials"] for b in second["Benchmarks"]] == [1, 2]
    assert capfd.readouterr().out.count("starting benchmark\n") == 2
    assert interface.hook_names().count("_init") == 4


def test_output_directory_is_created_one_level(sim, tmp_path, capfd):
    Recorder(sim).run(str(tmp_path / "one") + os.sep)
    assert len(results_files(tmp_path / "one")) == 1
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        Recorder(sim, [description()]).run(str(tmp_path / "missing" / "two"))
    assert "missing" in str(raised.value)
    assert not os.path.exists(str(tmp_path / "missing"))
    assert capfd.readouterr().out == ""
    assert "load_mission" not in sim.names()


def test_relative_output_directory(sim, tmp_path, monkeypatch):
    monkeypatch.chdir(str(tmp_path))
    Recorder(sim).run("relative")
    assert len(results_files(tmp_path / "relative")) == 1


# -------------------------------------------------------------- the hooks

def test_tick_gets_fresh_copies(sim, tmp_path):
    sim.reply_sequence("get_mission_state", [0, 2, 2, 5])
    # Wire order: start x, y, z, end x, y, z, goal heading, mission time.
    sim.reply_sequence("get_mission_info", [[0.0] * 6 + [0.5, float(i)] for i in (1, 2, 3)])
    seen = []

    def keep(interface, vehicle, mission_info):
        assert type(vehicle) is veskari.Vehicle and type(mission_info) is veskari.MissionInfo
        assert vehicle.get_available_cameras() == ["front"]  # a working handle
        seen.append((vehicle, mission_info, mission_info.mission_time))
        mission_info.mission_time = 99.0
        mission_info.goal_heading = -1.0

    interface = Recorder(sim, [description()], tick=keep)
    interface.run(str(tmp_path))
    assert [time_ for _, _, time_ in seen] == [1.0, 2.0, 3.0]
    assert len({id(v) for v, _, _ in seen}) == 3 and len({id(m) for _, m, _ in seen}) == 3
    assert [m.mission_time for _, m, _ in seen] == [99.0] * 3


def test_whatever_a_hook_returns_is_ignored(sim, tmp_path):
    class Returns(veskari.BenchmarkingInterface):
        def _init(self):
            return 42

        def _tick(self, vehicle, mission_info):
            return object()

        def _cleanup(self):
            return "x"

    sim.reply_sequence("get_mission_state", [0, 5])
    Returns(sim.host, sim.port).run(str(tmp_path))
    assert len(results_files(tmp_path)) == 1


def pure_virtual(hook):
    return ('Tried to call pure virtual function '
            '"veskari::benchmarking::BenchmarkingInterface::%s"' % hook)


class OnlyTick(veskari.BenchmarkingInterface):
    def _tick(self, vehicle, mission_info):
        pass


class NoTick(veskari.BenchmarkingInterface):
    def _init(self):
        pass

    def _cleanup(self):
        pass


class NoCleanup(veskari.BenchmarkingInterface):
    def _init(self):
        pass

    def _tick(self, vehicle, mission_info):
        pass


@pytest.mark.parametrize("cls,hook", [
    (veskari.BenchmarkingInterface, "_init"),
    (OnlyTick, "_init"),
    (NoTick, "_tick"),
    (NoCleanup, "_cleanup"),
])
def test_missing_hook_ends_the_run(sim, tmp_path, capfd, cls, hook):
    sim.reply_sequence("get_mission_state", [0, 2, 5])
    interface = cls(sim.host, sim.port)
    d = description()
    interface.add_benchmarking_description(d)
    with pytest.raises(RuntimeError) as raised:
        interface.run(str(tmp_path))
    assert str(raised.value) == pure_virtual(hook)
    assert ENDED not in capfd.readouterr().out
    assert ("start_mission" in sim.names()) == (hook != "_init")
    assert "get_metric_results" not in sim.names()
    assert only_results(tmp_path) == layout({"Benchmarks": [
        description_document(d, [], finished=False)]})


def test_hooks_called_directly(sim):
    vehicle = veskari.Client(sim.host, sim.port).get_vehicle()
    base = veskari.BenchmarkingInterface(sim.host, sim.port)
    for call, hook in [(lambda: base._init(), "_init"),
                       (lambda: base._tick(vehicle, veskari.MissionInfo()), "_tick"),
                       (lambda: base._cleanup(), "_cleanup")]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == pure_virtual(hook)

    interface = Recorder(sim)
    interface._init()
    interface._tick(vehicle, veskari.MissionInfo())
    interface._cleanup()
    assert interface.hook_names() == ["_init", "_tick", "_cleanup"]


class CallsSuper(veskari.BenchmarkingInterface):
    def _init(self):
        super()._init()

    def _tick(self, vehicle, mission_info):
        super()._tick(vehicle, mission_info)

    def _cleanup(self):
        veskari.BenchmarkingInterface._cleanup(self)


@pytest.mark.parametrize("hook", ["_init", "_tick", "_cleanup"])
def test_super_call_of_a_hook(sim, hook):
    interface = CallsSuper(sim.host, sim.port)
    vehicle = veskari.Client(sim.host, sim.port).get_vehicle()
    arguments = (vehicle, veskari.MissionInfo()) if hook == "_tick" else ()
    with pytest.raises(RuntimeError) as raised:
        getattr(interface, hook)(*arguments)
    assert str(raised.value) == pure_virtual(hook)


def test_super_call_during_a_run(sim, tmp_path):
    interface = CallsSuper(sim.host, sim.port)
    interface.add_benchmarking_description(description())
    with pytest.raises(RuntimeError) as raised:
        interface.run(str(tmp_path))
    assert str(raised.value) == pure_virtual("_init")


def test_built_in_functions_as_hooks_are_called(sim, tmp_path):
    # Only the module's own method counts as a missing hook; built-ins are
    # callables like any other.
    box, seen = [1, 2], {}

    class BuiltIns(veskari.BenchmarkingInterface):
        _init = staticmethod(box.pop)           # a built-in method
        _tick = staticmethod(seen.setdefault)   # one taking both arguments
        _cleanup = staticmethod(gc.collect)     # a built-in function

    sim.reply_sequence("get_mission_state", [0, 2, 5])
    interface = BuiltIns(sim.host, sim.port)
    interface.add_benchmarking_description(description())
    interface.run(str(tmp_path))
    assert box == [1]
    assert len(seen) == 2 and all(isinstance(v, veskari.Vehicle) for v in seen)
    assert "get_metric_results" in sim.names()
    interface._init()
    assert box == []


def test_hook_added_to_the_class_later(sim, tmp_path):
    class Later(veskari.BenchmarkingInterface):
        def _tick(self, vehicle, mission_info):
            pass

        def _cleanup(self):
            pass

    interface = Later(sim.host, sim.port)
    interface.add_benchmarking_description(description())
    with pytest.raises(RuntimeError):
        interface.run(str(tmp_path))
    calls = []
    Later._init = lambda self: calls.append("_init")
    # Remembering that the class lacked the hook is allowed; either outcome
    # must be clean.
    try:
        interface.run(str(tmp_path))
    except RuntimeError as error:
        assert str(error) == pure_virtual("_init")
    else:
        assert calls == ["_init"]


def test_tick_arguments(sim):
    interface = Recorder(sim)
    vehicle = veskari.Client(sim.host, sim.port).get_vehicle()
    info = veskari.MissionInfo()
    for arguments in [(None, info), (vehicle, None), (None, None)]:
        with pytest.raises(RuntimeError) as raised:
            veskari.BenchmarkingInterface._tick(interface, *arguments)
        assert str(raised.value) == ""
    for arguments in [(info, vehicle), (1, info), (vehicle,)]:
        with pytest.raises(TypeError):
            veskari.BenchmarkingInterface._tick(interface, *arguments)
    assert interface.hooks == []


def test_add_benchmarking_description_arguments(sim, tmp_path):
    interface = Recorder(sim)
    with pytest.raises(RuntimeError) as raised:
        interface.add_benchmarking_description(None)
    assert str(raised.value) == ""
    for bad in ("W", 1, entry(), [description()]):
        with pytest.raises(TypeError):
            interface.add_benchmarking_description(bad)
    interface.run(str(tmp_path))
    assert only_results(tmp_path) == '{\n    "Benchmarks": []\n}\n'


@pytest.mark.parametrize("arguments", [
    (65536,), (-1,), (1.5,), ("80",), (None,), (), (80, 1)], ids=repr)
def test_constructor_arguments(sim, arguments):
    with pytest.raises(TypeError):
        veskari.BenchmarkingInterface(sim.host, *arguments)
    with pytest.raises(TypeError):
        veskari.BenchmarkingInterface(None, sim.port)


def test_subclass_that_skips_the_base_init(sim):
    class Forgetful(veskari.BenchmarkingInterface):
        def __init__(self):
            pass

    with pytest.raises(TypeError) as raised:
        Forgetful()
    assert "__init__() must be called when overriding __init__" in str(raised.value)


def test_released_interface_cancels_the_task(sim):
    interface = veskari.BenchmarkingInterface(sim.host, sim.port)
    interface.add_benchmarking_description(description())
    del interface
    gc.collect()
    assert sim.wait_for_count("cancel_task", 1)


# ------------------------------------------------- failures during the run

class Boom(Exception):
    pass


def two_descriptions():
    # No procedural entries, so the check loads no world.
    return [description("W", "M", trials=1), description("W", "N", trials=2)]


def expected_partial(descriptions, second_results):
    first, second = descriptions
    return layout({"Benchmarks": [
        description_document(first, [trial("Completed")], 0.0),
        description_document(second, second_results, finished=False)]})


FAILURES = ["hook", "metrics", "world", "mission", "state"]


@pytest.mark.parametrize("failure", FAILURES)
def test_failure_leaves_a_partial_document(sim, tmp_path, capfd, failure):
    descriptions = two_descriptions()
    raised_by_hook = Boom("from the hook")

    def tick(interface, vehicle, mission_info):
        if failure == "hook" and interface.ticks == 2:
            raise raised_by_hook

    # Trials: d0t0 ends at once; d1t0 ticks once; d1t1 ticks once and would end.
    sim.reply_sequence("get_mission_state", [5, 0, 5, 0, 5])
    if failure == "metrics":
        sim.reply_sequence("get_metric_results", ["{}", "{}", "{} trailing"])
    elif failure == "world":
        sim.reply_sequence("load_world", [True, True, False])
    elif failure == "mission":
        sim.reply_sequence("load_mission", [True, True, False])
    elif failure == "state":
        sim.reply_sequence("get_mission_state", [5, 0, 5, 0, Error("state lost")])
    interface = Recorder(sim, descriptions, tick=tick)

    with pytest.raises(Exception) as raised:
        interface.run(str(tmp_path))
    if failure == "hook":
        assert raised.value is raised_by_hook
        assert any(entry.name == "tick" for entry in raised.traceback)
    else:
        assert type(raised.value) is RuntimeError
    if failure == "metrics":
        assert str(raised.value).startswith("[json.exception.parse_error.101]")

    out = capfd.readouterr().out
    assert out.startswith("starting benchmark\n") and ENDED not in out
    expected_cleanups = 3 if failure == "metrics" else 2
    assert interface.hook_names().count("_cleanup") == expected_cleanups
    # Finished: the first description, and the first trial of the second.
    assert without_runtimes(only_results(tmp_path)) == without_runtimes(
        expected_partial(descriptions, [trial("Completed", 0.0, 0.0)]))


@pytest.mark.parametrize("metrics", ["", "{", "// note\n{}", "[1,]", "{} {}", "{'a': 1}"])
def test_invalid_metrics_end_the_run(sim, tmp_path, metrics):
    sim.reply("get_metric_results", metrics)
    d = description()
    interface = Recorder(sim, [d])
    with pytest.raises(RuntimeError) as raised:
        interface.run(str(tmp_path))
    assert str(raised.value).startswith("[json.exception.parse_error.")
    assert only_results(tmp_path) == layout({"Benchmarks": [
        description_document(d, [], finished=False)]})


def test_exception_in_init_keeps_its_identity(sim, tmp_path):
    error = KeyError("k")

    class Raises(Recorder):
        def _init(self):
            raise error

    interface = Raises(sim, [description()])
    with pytest.raises(KeyError) as raised:
        interface.run(str(tmp_path))
    assert raised.value is error
    assert "start_mission" not in sim.names()
    assert len(results_files(tmp_path)) == 1


# --------------------------------------------------- the mended behaviours

def test_unopenable_results_file_fails_before_any_trial(sim, tmp_path, capfd):
    target = tmp_path / "plain-file"
    target.write_text("not a directory")
    interface = Recorder(sim, [description()])
    with pytest.raises(RuntimeError) as raised:
        interface.run(str(target))
    assert str(target) in str(raised.value)
    assert capfd.readouterr().out == ""
    assert interface.hooks == [] and "load_mission" not in sim.names()
    assert target.read_text() == "not a directory"


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any directory")
def test_unwritable_directory_fails_before_any_trial(sim, tmp_path, capfd):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        interface = Recorder(sim, [description()])
        with pytest.raises(RuntimeError) as raised:
            interface.run(str(locked))
        assert str(locked) in str(raised.value)
        assert capfd.readouterr().out == "" and interface.hooks == []
    finally:
        locked.chmod(0o700)


def test_existing_results_files_are_never_overwritten(sim, tmp_path):
    # Take every name the run could pick in the next seconds, and the first suffix too.
    taken = {}
    now = time.time()
    for offset in range(-1, 6):
        stamp = time.strftime("Veskari_%d-%m-%Y_%H-%M-%S", time.localtime(now + offset))
        for name in (stamp + ".json", stamp + "_1.json"):
            taken[name] = "earlier run " + name
            (tmp_path / name).write_text(taken[name])
    Recorder(sim, [description()]).run(str(tmp_path))
    for name, text in taken.items():
        assert (tmp_path / name).read_text() == text
    new = sorted(set(results_files(tmp_path)) - set(taken))
    assert len(new) == 1 and new[0].endswith("_2.json")
    assert json.loads((tmp_path / new[0]).read_text())["Benchmarks"][0]["Trials"] == 1


def test_nested_run_is_refused(sim, tmp_path):
    refusals = []

    def nested(interface, vehicle, mission_info):
        try:
            interface.run(str(tmp_path / "nested"))
        except RuntimeError as error:
            refusals.append(str(error))

    sim.reply_sequence("get_mission_state", [0, 2, 5])
    interface = Recorder(sim, [description()], tick=nested)
    interface.run(str(tmp_path / "outer"))
    assert refusals == ["run() is already in progress on this BenchmarkingInterface"] * 2
    assert not os.path.exists(str(tmp_path / "nested"))
    assert len(results_files(tmp_path / "outer")) == 1


def test_run_works_again_after_a_failed_run(sim, tmp_path):
    def fail_once(interface, vehicle, mission_info):
        if interface.ticks == 1:
            raise Boom()

    sim.reply_sequence("get_mission_state", [0, 5])
    interface = Recorder(sim, [description()], tick=fail_once)
    with pytest.raises(Boom):
        interface.run(str(tmp_path / "a"))
    sim.reply_sequence("get_mission_state", [0, 5])
    interface.run(str(tmp_path / "b"))
    assert json.loads(only_results(tmp_path / "b"))["Benchmarks"][0]["Results"][0][
        "MissionStatus"] == "Completed"


def test_descriptions_added_during_a_run_wait_for_the_next(sim, tmp_path):
    def add_many(interface, vehicle, mission_info):
        for _ in range(200):  # forces the stored list to grow and move
            interface.add_benchmarking_description(description("W", "added", trials=0))

    sim.reply_sequence("get_mission_state", [0, 2, 5])
    interface = Recorder(sim, [description("W", "first", trials=1)], tick=add_many)
    interface.run(str(tmp_path / "a"))
    first = json.loads(only_results(tmp_path / "a"))["Benchmarks"]
    assert [b["MissionName"] for b in first] == ["first"]

    interface.tick_action = None
    interface.run(str(tmp_path / "b"))
    second = json.loads(only_results(tmp_path / "b"))["Benchmarks"]
    assert [b["MissionName"] for b in second] == ["first"] + ["added"] * 400


@pytest.mark.parametrize("method,arguments", [
    ("run", ("out",)), ("add_benchmarking_description", (None,)), ("_init", ()),
    ("_tick", (None, None)), ("_cleanup", ())])
def test_methods_called_on_none(method, arguments):
    with pytest.raises(RuntimeError) as raised:
        getattr(veskari.BenchmarkingInterface, method)(None, *arguments)
    assert str(raised.value) == ""
