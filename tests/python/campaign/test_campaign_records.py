"""Never mix: every record carries the campaign's identity and its own
description, and a rerun keeps only records of its own campaign; one of
another (a manifest deleted, a record edited or copied) is refused in one
line that names it, with the folder left as it was. A damaged record is
named and its description runs again."""
import os
import shutil

import pytest

from campaign_support import (grid, load, manifest_of, needs_sim, run_cli, snapshot,
                              without_runtimes, write_json)
from veskari_campaign import parse_descriptions

pytestmark = [needs_sim, pytest.mark.timeout(300)]


@pytest.fixture(scope="module")
def two_done(tmp_path_factory):
    """A finished campaign of two open-field descriptions (seeds 1 and 2),
    copied afresh by each test that changes it."""
    base = tmp_path_factory.mktemp("two_done")
    spec = write_json(base / "d.json", parse_descriptions(grid(seeds=2, trials=1, far=False)))
    done = run_cli("Straight", spec, base / "out", "--workers", "1", cwd=str(base))
    assert done.returncode == 0, done.stderr
    return base / "out", spec


def copy_of(two_done, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(str(two_done[0]), str(out))
    return out, two_done[1]


def refused_line(out, spec, algorithm="Straight"):
    """The rerun's one line of refusal, with the folder left as it was."""
    before = snapshot(out)
    done = run_cli(algorithm, spec, out, "--workers", "1", cwd=str(out.parent))
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: cannot resume the campaign in %s: " % out)
    assert snapshot(out) == before
    return line


def test_records_without_their_manifest_are_refused(two_done, tmp_path):
    out, spec = copy_of(two_done, tmp_path)
    os.unlink(str(out / "manifest.json"))
    line = refused_line(out, spec, algorithm="Chatty")
    assert "it holds 2 records but no manifest.json (what ran before is unknown); " \
           "records/00000.json is not of this campaign's description 0: its algorithm class " \
           "is \"Straight\", this campaign's \"Chatty\"" in line
    # Even with what it ran with: the records alone do not say what failed.
    assert "it holds 2 records but no manifest.json" in refused_line(out, spec)


def edit_description_seed(record):
    record["description"]["procedural_descriptions"][0]["seed"] = 11
    return "its seed of procedural location 0 is 11, this campaign's 1"


def edit_document_seed(record):
    record["document"]["ProceduralGenerationSettings"][0]["Seed"] = 11
    return "in its results document its seed of procedural location 0 is 11, this campaign's 1"


def edit_lockstep(record):
    record["identity"]["lockstep"] = 0.01
    return "its lockstep step is 0.01, this campaign's 0.02"


def edit_module(record):
    record["identity"]["module_sha256"] = "0" * 64
    return "its veskari module build's sha256 is 000000000000, this campaign's "


@pytest.mark.parametrize("edit", [edit_description_seed, edit_document_seed, edit_lockstep,
                                  edit_module])
def test_a_record_of_another_campaign_is_refused(two_done, tmp_path, edit):
    out, spec = copy_of(two_done, tmp_path)
    path = out / "records" / "00000.json"
    record = load(path)
    expected = edit(record)
    write_json(path, record)
    line = refused_line(out, spec)
    assert "records/00000.json is not of this campaign's description 0: " + expected in line


def test_a_record_under_another_number_is_refused(two_done, tmp_path):
    out, spec = copy_of(two_done, tmp_path)
    shutil.copy(str(out / "records" / "00001.json"), str(out / "records" / "00007.json"))
    assert "records/00007.json holds the record of description 1" in refused_line(out, spec)
    os.unlink(str(out / "records" / "00007.json"))
    record = load(out / "records" / "00001.json")
    record["index"] = 0
    write_json(out / "records" / "00000.json", record)
    assert "records/00000.json is not of this campaign's description 0: its seed of procedural " \
           "location 0 is 2, this campaign's 1" in refused_line(out, spec)


def test_a_damaged_record_is_named_and_run_again(two_done, tmp_path):
    out, spec = copy_of(two_done, tmp_path)
    path = out / "records" / "00001.json"
    whole = path.read_bytes()
    path.write_bytes(whole[:len(whole) // 2])
    done = run_cli("Straight", spec, out, "--workers", "1", "--no-progress", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "record %s is not valid JSON (" % path in done.stderr
    assert ": its description runs again" in done.stderr
    assert load(path)["index"] == 1
    assert manifest_of(out)["runs"][-1]["finished"] == 1
    assert without_runtimes(load(out / "results.json")) == \
        without_runtimes(load(two_done[0] / "results.json"))


def test_a_folder_of_the_first_format_resumes(two_done, tmp_path):
    # As the first format left it: one manifest.json with every run and
    # description inline, records without the campaign's identity.
    out, spec = copy_of(two_done, tmp_path)
    manifest = manifest_of(out)
    manifest["format"] = "veskari-campaign/1"
    for name in ("descriptions.json", "runs", "failures"):
        shutil.rmtree(str(out / name)) if (out / name).is_dir() else os.unlink(str(out / name))
    write_json(out / "manifest.json", manifest)
    os.unlink(str(out / "records" / "00001.json"))
    record = load(out / "records" / "00000.json")
    del record["identity"]
    write_json(out / "records" / "00000.json", record)
    done = run_cli("Straight", spec, out, "--workers", "1", "--no-progress", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "resuming: 1 of 2 descriptions had finished" in done.stderr
    assert sorted(os.listdir(str(out / "runs"))) == ["0000.json", "0001.json"]
    again = manifest_of(out)
    assert again["format"] == "veskari-campaign/2" and len(again["runs"]) == 2
    assert [e["status"] for e in again["descriptions"]] == ["finished", "finished"]
    assert "descriptions" not in load(out / "manifest.json")
    assert without_runtimes(load(out / "results.json")) == \
        without_runtimes(load(two_done[0] / "results.json"))
