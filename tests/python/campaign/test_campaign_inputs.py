"""Campaign input: the descriptions file in both forms, and every bad input
refused with one line before anything starts, leaving --out as it was."""
import json
import os

import pytest

from campaign_support import ALGORITHMS, REPO, grid, needs_sim, run_cli, write_json
from veskari_campaign import CampaignError, parse_descriptions, run_campaign
from veskari_campaign.descriptions import load_descriptions

GOOD = {"world_name": "forest", "mission_name": "cross_forest", "trials": 2,
        "procedural_descriptions": [{"procedural_location": "clearing", "radius": 20, "seed": 3}]}


def with_field(**changes):
    d = json.loads(json.dumps(GOOD))
    for key, value in changes.items():
        if value is KeyError:
            del d[key]
        else:
            d[key] = value
    return [d]


def test_list_form_is_normalised():
    (d,) = parse_descriptions([GOOD])
    assert d == {"world_name": "forest", "mission_name": "cross_forest", "trials": 2,
                 "procedural_descriptions": [
                     {"procedural_location": "clearing", "radius": 20.0, "seed": 3}]}
    (bare,) = parse_descriptions([{"world_name": "w", "mission_name": "m", "trials": 0}])
    assert bare["procedural_descriptions"] == []


def test_grid_of_a_hundred_seeds_in_three_lines(tmp_path):
    path = tmp_path / "grid.json"
    path.write_text(
        '{"missions": [{"world_name": "forest", "mission_name": "cross_forest", "procedural_locations": [{"procedural_location": "clearing", "radius": 20}]},\n'
        '              {"world_name": "open_field", "mission_name": "short_hop"}],\n'
        ' "seeds": {"from": 1, "to": 100}, "trials": 3}\n')
    descriptions, digest = load_descriptions(str(path))
    assert len(descriptions) == 101   # the mission without procedural content runs once
    assert [d["procedural_descriptions"][0]["seed"] for d in descriptions[:100]] == list(range(1, 101))
    assert descriptions[-1] == {"world_name": "open_field", "mission_name": "short_hop", "trials": 3,
                                "procedural_descriptions": []}
    assert len(digest) == 64


def test_grid_seed_list_and_per_mission_trials():
    expanded = parse_descriptions({
        "missions": [{"world_name": "a", "mission_name": "m", "trials": 5,
                      "procedural_locations": [{"procedural_location": "p", "radius": 1},
                                               {"procedural_location": "q", "radius": 2.5}]}],
        "seeds": [7, 9], "trials": 1})
    assert [d["trials"] for d in expanded] == [5, 5]
    assert expanded[1]["procedural_descriptions"] == [
        {"procedural_location": "p", "radius": 1.0, "seed": 9},
        {"procedural_location": "q", "radius": 2.5, "seed": 9}]


@pytest.mark.parametrize("value, message", [
    ([], "empty"),
    ("forest", "expected a list of descriptions or a grid"),
    ([42], "description 0: expected an object"),
    (with_field(world="x"), "description 0: unknown field 'world'"),
    (with_field(mission_name=KeyError), "description 0: missing field 'mission_name'"),
    (with_field(world_name=7), "world_name must be a string"),
    (with_field(trials=2.5), "trials must be an integer"),
    (with_field(trials=2.0), "trials must be an integer"),
    (with_field(trials=-1), "trials must be an integer from 0"),
    (with_field(trials=True), "trials must be an integer"),
    (with_field(procedural_descriptions={}), "procedural_descriptions must be a list"),
    (with_field(procedural_descriptions=[{"procedural_location": "c", "radius": 1}]),
     "procedural_descriptions[0]: missing field 'seed'"),
    (with_field(procedural_descriptions=[{"procedural_location": "c", "radius": 1, "seed": 2 ** 31}]),
     "seed must be an integer from -2147483648 to 2147483647"),
    (with_field(procedural_descriptions=[{"procedural_location": "c", "radius": -1, "seed": 1}]),
     "radius must be a number of metres"),
    ({"missions": [], "trials": 1}, "'missions' must be a non-empty list"),
    ({"missions": [{"world_name": "w", "mission_name": "m"}], "trials": 1, "seed": [1]},
     "unknown field 'seed'"),
    ({"missions": [{"world_name": "w", "mission_name": "m",
                    "procedural_locations": [{"procedural_location": "p", "radius": 1}]}], "trials": 1},
     "has procedural locations but the grid has no 'seeds'"),
    ({"missions": [{"world_name": "w", "mission_name": "m"}], "trials": 1,
      "seeds": {"from": 5, "to": 1}}, "seeds.to (1) is below seeds.from (5)"),
])
def test_wrong_fields_are_named(value, message):
    with pytest.raises(CampaignError) as caught:
        parse_descriptions(value, "descriptions file d.json")
    text = str(caught.value)
    assert message in text and text.startswith("descriptions file d.json: ") and "\n" not in text


def test_readme_shows_the_descriptions_schema():
    """The schema the README shows is the one the campaign checks against."""
    from veskari_campaign.descriptions import schema
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    shown = readme.split("<!-- descriptions schema -->", 1)[1].split("```json", 1)[1].split("```", 1)[0]
    assert json.loads(shown) == schema()


@pytest.mark.parametrize("content, message", [
    (b'[{"world_name": "forest",', "not valid JSON"),
    (b"\xff\xfe", "not UTF-8"),
    (b"", "not valid JSON"),
])
def test_unreadable_descriptions_file(tmp_path, content, message):
    path = tmp_path / "d.json"
    path.write_bytes(content)
    with pytest.raises(CampaignError, match=message):
        load_descriptions(str(path))


@pytest.fixture
def existing_campaign(tmp_path):
    """A folder that looks like a campaign in progress, whose files must
    survive every refused start untouched."""
    out = tmp_path / "out"
    (out / "records").mkdir(parents=True)
    (out / "records" / "00000.json").write_text("{}")
    (out / "manifest.json").write_text(json.dumps({"format": "veskari-campaign/1", "identity": {}}))
    return out


def snapshot(directory):
    return {os.path.relpath(os.path.join(d, f), str(directory)):
            open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(str(directory)) for f in files}


@needs_sim
@pytest.mark.parametrize("algorithm, out, message", [
    ("Straight", "file/out", "is not a directory"),
    ("Straight", "other", "is not empty and holds no campaign"),
    ("Straight", "file", "exists and is not a directory"),
    ("NotAnAlgorithm", "new", "not a subclass of veskari.BenchmarkingInterface"),
    ("NoTick", "new", "does not define _tick"),
    ("Missing", "new", "has no Missing"),
    ("broken", "new", "import failed: ModuleNotFoundError: No module named 'no_such_module'"),
    ("no_such_file.py:X", "new", "no such file"),
    ("not a reference", "new", "expected FILE.py:CLASS"),
])
def test_bad_input_refused_before_anything_starts(tmp_path, existing_campaign, algorithm, out, message):
    (tmp_path / "file").write_text("x")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    broken = tmp_path / "broken.py"
    broken.write_text("import no_such_module\n")
    references = {"broken": "%s:X" % broken, "no_such_file.py:X": "no_such_file.py:X",
                  "not a reference": "not a reference"}
    reference = references.get(algorithm, "%s:%s" % (ALGORITHMS, algorithm))
    before = snapshot(tmp_path)
    with pytest.raises(CampaignError) as caught:
        run_campaign(reference, [GOOD], str(tmp_path / out), workers=1, progress=False)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert snapshot(tmp_path) == before
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"workers": 0}, "--workers must be a whole number"),
    ({"workers": 2, "scheduler": "tcp://127.0.0.1:1"}, "exclude each other"),
    ({"lockstep": 0.0}, "--lockstep must be a whole number of milliseconds from 0.001 to 10"),
    ({"lockstep": 0.0205}, "--lockstep must be a whole number of milliseconds"),
    ({"retries": -1}, "--retries must be 0 or more"),
    ({"timeout": 0}, "--timeout must be more than 0"),
    ({"simulator": "/nonexistent/veskari-sim"}, "not an executable file"),
])
def test_bad_options(tmp_path, kwargs, message):
    with pytest.raises(CampaignError, match=message):
        run_campaign("%s:Straight" % ALGORITHMS, [GOOD], str(tmp_path / "out"), progress=False, **kwargs)
    assert not (tmp_path / "out").exists()


def test_command_line_refusal_is_one_line_with_status_2(tmp_path, existing_campaign):
    bad = tmp_path / "bad.json"
    bad.write_text('[{"world_name": "forest", "mision_name": "x", "trials": 1}]')
    before = snapshot(existing_campaign)
    done = run_cli("Straight", bad, existing_campaign)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "veskari_campaign: error: descriptions file %s: description 0: unknown field 'mision_name' "
        "(allowed: world_name, mission_name, trials, procedural_descriptions)" % bad]
    assert snapshot(existing_campaign) == before


def located(location, radius=20, seed=1):
    return with_field(procedural_descriptions=[{"procedural_location": location, "radius": radius,
                                                "seed": seed}])


@needs_sim
@pytest.mark.parametrize("descriptions, message", [
    (with_field(world_name="forrest"), "description 0: the simulator has no world 'forrest'; did "
                                       "you mean 'forest'? (it offers forest, open_field, urban_block)"),
    (with_field(mission_name="cross_forrest"), "description 0: the simulator has no mission "
                                               "'cross_forrest' in world 'forest'; did you mean "
                                               "'cross_forest'? (it offers cross_forest, diagonal)"),
    ({"missions": [{"world_name": "forest", "mission_name": "cross_forest",
                    "procedural_locations": [{"procedural_location": "claering", "radius": 20}]}],
      "seeds": [4, 5], "trials": 1},
     "grid: missions[0] seed 4: the simulator has no procedural location 'claering' in world "
     "'forest'; did you mean 'clearing'?"),
    (located("clearing", radius=1e30), "description 0: the simulator refuses procedural location "
                                       "'clearing' with radius 1e+30 and seed 1: radius must be"),
    (located("wind", radius=11), "the simulator refuses procedural location 'wind' with radius "
                                 "11.0 and seed 1: "),
    (with_field(world_name="f" * (1 << 20)), "the simulator has no world 'ffff"),
])
def test_names_and_ranges_the_simulator_refuses_are_said_before_anything_starts(
        tmp_path, descriptions, message):
    spec = write_json(tmp_path / "d.json", descriptions)
    done = run_cli("Straight", spec, tmp_path / "out", "--workers", "1")
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: descriptions file %s: " % spec)
    assert message in line and len(line) < 1000
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("content, message", [
    (json.dumps(with_field(world_name="for\u0000est")).encode(), "world_name holds a NUL character"),
    (json.dumps(with_field(mission_name="\ud800")).encode(), "mission_name is not valid UTF-8 text"),
    (b"[" * 100000 + b"]" * 100000, "nested too deeply to be descriptions"),
    (None, "larger than 64 MiB"),
    (json.dumps(with_field(trials="9" * (1 << 20))).encode(),
     'trials must be an integer from 0 to 2147483647, got "9999'),
    (json.dumps(with_field(world_name="\u0000" * (1 << 20))).encode(), "... (6291458 characters)"),
], ids=["nul", "surrogate", "deep", "dev-zero", "megabyte-value", "megabyte-name"])
def test_hostile_descriptions_are_one_line_before_anything_starts(tmp_path, content, message):
    if content is None:
        spec = "/dev/zero"
    else:
        spec = tmp_path / "d.json"
        spec.write_bytes(content)
    done = run_cli("Straight", spec, tmp_path / "out", "--workers", "1")
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: descriptions file %s: " % spec) and message in line
    assert len(line) < 1000   # a readable line, whatever the input holds
    assert not (tmp_path / "out").exists()


@needs_sim
@pytest.mark.slow
def test_unreachable_scheduler_refused(tmp_path):
    done = run_cli("Straight", write_json(tmp_path / "d.json", grid()), tmp_path / "out",
                   "--scheduler", "tcp://127.0.0.1:9")
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: cannot reach the scheduler tcp://127.0.0.1:9: ")
    assert not (tmp_path / "out").exists()


@needs_sim
def test_campaign_started_on_import_gets_told_about_the_main_guard(tmp_path):
    """A driver script without `if __name__ == "__main__":` that is also the
    algorithm's file: the workers' import would start the campaign again."""
    script = tmp_path / "study.py"
    script.write_text(
        "import sys\n"
        "from veskari_campaign import run_campaign\n"
        "sys.path.insert(0, %r)\n"
        "from campaign_algorithms import Straight\n"
        "class Mine(Straight):\n"
        "    pass\n"
        "run_campaign(Mine, [%r], %r, workers=1, progress=False)\n"
        % (os.path.dirname(ALGORITHMS), GOOD, str(tmp_path / "out")))
    from campaign_support import PYTHON, env
    import subprocess
    done = subprocess.run([PYTHON, str(script)], env=env(), capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert 'if __name__ == "__main__":' in done.stderr.splitlines()[-1]
    assert not (tmp_path / "out").exists()


class _Events:
    def __init__(self, keys):
        self.keys = keys

    def get_events(self, topic):
        return [(0.0, {"key": k}) for k in self.keys]


@pytest.mark.parametrize("started, blamed_before, retried", [
    (4, 0, False),   # it ran each time a worker died: it is what kills them
    (1, 0, True),    # it mostly waited on the dying workers: requeued, no attempt spent
    (0, 3, False),   # requeued often enough: given up
])
def test_killed_worker_is_blamed_on_the_description_that_ran(started, blamed_before, retried):
    from distributed.scheduler import KilledWorker
    from veskari_campaign.schedule import Scheduler
    scheduler = Scheduler.__new__(Scheduler)
    scheduler.client = _Events(["k"] * started + ["other"] * 5)
    scheduler.blamed = {7: blamed_before}
    scheduler.attempts = {7: 1}
    reply = scheduler._killed(7, "k", KilledWorker("k", None, 3))
    assert reply.retry is retried
    assert scheduler.attempts[7] == (0 if retried else 1)
