"""The campaign's view of the simulator and the module: how metrics name the
way a flight ended, which of the module's errors are settled answers; and
the folder's and the messages' types through their JSON form."""
import json

import pytest

import campaign_support  # noqa: F401  (puts the package on sys.path)
from veskari_campaign import outcomes, simulator, veskari_module
from veskari_campaign.folder import DescriptionEntry, Manifest, Record, RunEntry, TickStats
from veskari_campaign.messages import MapResult, RunReply, TaskReply, decode, encode


@pytest.mark.parametrize("status, metrics, outcome", [
    ("Failed", {"outcome": "collision", "failure_reason": "timeout"}, "collision"),   # outcome first
    ("Failed", {"outcome": None, "failure_reason": "ground_impact"}, "ground"),        # older builds
    ("Failed", {"outcome": None, "failure_reason": "ground"}, "ground"),
    ("Failed", {"failure_reason": "out_of_bounds"}, "out_of_bounds"),
    ("Failed", {"outcome": "cancelled", "failure_reason": None}, "cancelled"),
    ("Completed", {"outcome": "completed", "failure_reason": None}, "completed"),
    ("Completed", {"failure_reason": "collision"}, "completed"),   # a reason without a failure
    ("Failed", {"outcome": "no such outcome"}, "unknown"),
    ("Failed", None, "unknown"),
    ("Completed", "not an object", "completed"),
])
def test_metrics_map_to_the_outcome_vocabulary(status, metrics, outcome):
    assert simulator.outcome_of(status, metrics) == outcome
    assert outcome in outcomes.NAMES


@pytest.mark.parametrize("error, settled", [
    (RuntimeError("The world 'nowhere' does not exist."), True),
    (RuntimeError("The procedural location 'x' does not exist in world 'forest'."), True),
    (RuntimeError("Unknown exception"), True),       # the simulator refused the load
    (RuntimeError("rpc::timeout: no reply in 10 s"), False),
    (RuntimeError("The world 'nowhere' does not exist. And more."), False),
    (ValueError("The world 'nowhere' does not exist."), False),
])
def test_settled_module_errors_are_not_run_again(error, settled):
    assert veskari_module.is_settled(error) is settled


def test_types_survive_their_json_form():
    record = Record(index=3, description={"world_name": "w"}, document={"Results": [{}]},
                    ticks=[TickStats(2, 1.5, 1.0, 3.0)], errors=["worker a: boom"],
                    run_window=[1.0, 2.0])
    assert Record.from_json(json.loads(json.dumps(record.to_json()))) == record
    manifest = Manifest(runs=[RunEntry(command="c", finished=2)],
                        descriptions=[DescriptionEntry(index=0, description={"world_name": "w"})])
    assert Manifest.from_json(json.loads(json.dumps(manifest.to_json()))) == manifest
    reply = RunReply("finished", ticks=[TickStats(1, 2.0, 2.0, 2.0)], map=MapResult(file="m.json"))
    assert decode(RunReply, encode(reply)) == reply
    # A later version's keys are ignored; what an earlier one left out takes
    # its default.
    value = dict(TaskReply(1, 1, "failed", error="x").to_json(), added_later=True)
    del value["retry"]
    assert TaskReply.from_json(value) == TaskReply(1, 1, "failed", error="x")
    with pytest.raises(TypeError):
        Record.from_json({"index": 1, "document": {}, "ticks": {"count": 1}})


def test_run_needs_neither_pandas_nor_matplotlib_and_report_says_it_does(tmp_path):
    from campaign_support import PYTHON, env
    import subprocess
    blocked = "import sys; sys.modules.update(pandas=None, matplotlib=None); " \
              "from veskari_campaign.cli import main; sys.exit(main(sys.argv[1:]))"
    help_text = subprocess.run([PYTHON, "-c", blocked, "run", "--help"], env=env(),
                               capture_output=True, text=True, timeout=60)
    assert help_text.returncode == 0 and "--worlds DIR" in help_text.stdout, help_text.stderr
    report = subprocess.run([PYTHON, "-c", blocked, "report", str(tmp_path), "--out", str(tmp_path / "r")],
                            env=env(), capture_output=True, text=True, timeout=60)
    assert report.returncode == 2
    (line,) = report.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: the report needs numpy, pandas")


def test_the_folder_reads_back_what_it_wrote_with_a_small_manifest(tmp_path):
    from veskari_campaign._util import module_json
    from veskari_campaign.folder import CampaignFolder, description_document
    descriptions = [{"world_name": "w", "mission_name": "m", "trials": 1,
                     "procedural_descriptions": [{"procedural_location": "p", "radius": 0.1,
                                                  "seed": s}]} for s in range(3)]
    folder = CampaignFolder(str(tmp_path / "out"))
    folder.open()
    entries = [DescriptionEntry(index=i, description=d) for i, d in enumerate(descriptions)]
    result = {"AlgorithmRuntimeMean": 1.0, "AlgorithmRuntimeSTD": None,
              "Metrics": {"outcome": "completed", "path": [[0.0, 1.5, 2.0, 3.0]], "é": "\n"},
              "MissionStatus": "Completed"}
    record = Record(index=0, description=descriptions[0],
                    document=description_document(descriptions[0], [result]),
                    ticks=[TickStats(2, 1.5, 1.0, 3.0)])
    folder.save_record(record)
    entries[0].finished_by(record)
    entries[1].status, entries[1].error = "failed", "worker a: boom"
    folder.save_failure(entries[1])
    manifest = Manifest(runs=[RunEntry(command="first"), RunEntry(command="second")],
                        descriptions=entries)
    folder.write_manifest(manifest)
    # Nothing per description in manifest.json: its size does not grow with them.
    with open(folder.path("manifest.json")) as f:
        assert "descriptions" not in json.load(f)
    assert folder.read_manifest({0: record}) == manifest
    # Written from the records on disk, one at a time: the same bytes, and
    # the module's text form.
    folder.write_outputs({0: record}, entries, "A")
    held = [open(folder.path(n), "rb").read() for n in ("results.json", "trials.csv")]
    folder.write_outputs({0}, entries, "A")
    assert [open(folder.path(n), "rb").read() for n in ("results.json", "trials.csv")] == held
    text = held[0].decode("utf-8")
    assert text == module_json(json.loads(text))
    folder.close()
