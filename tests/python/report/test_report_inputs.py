"""What the report does with its inputs: campaigns that match, that do not
(incomplete, other descriptions, other builds), and files it cannot read;
through the command line and through tools/report.py."""
import base64
import csv
import json
import os
import re
import subprocess
import sys

import pytest

import report_support
from report_support import PACKAGE_PARENT, REPO, campaign, geometry, results_file
from veskari_campaign.report import ReportError, build_report

PLAN = [(w, s, o) for w in ("forest", "urban_block") for s, o in
        ((1, ["completed", "completed"]), (2, ["completed", "collision"]), (3, ["timeout", "completed"]))]
NAIVE = [(w, s, ["collision", o[1]]) for w, s, o in PLAN]


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([PACKAGE_PARENT] + ([e["PYTHONPATH"]] if e.get("PYTHONPATH") else []))
    # No simulator to describe worlds: the inputs carry their maps or go without.
    e["VESKARI_SIM"] = "/nonexistent/veskari-sim"
    return e


def cli(*args, tool=False):
    command = [sys.executable, os.path.join(REPO, "tools", "report.py")] if tool else \
        [sys.executable, "-m", "veskari_campaign", "report"]
    return subprocess.run(command + [str(a) for a in args], env=env(), capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL)


def statistics(out):
    with open(os.path.join(str(out), "statistics.csv")) as f:
        return list(csv.DictReader(f))


def rate(rows, algorithm, measure="success rate", stratum="all worlds and missions"):
    [row] = [r for r in rows if (r["algorithm"], r["measure"], r["stratum"]) == (algorithm, measure, stratum)]
    return row


def notes_of(report):
    return " | ".join(n.text for n in report.notes)


def test_two_campaigns_compared_end_to_end(tmp_path):
    maps = {"forest": geometry("forest"), "urban_block": geometry("urban_block")}
    careful = campaign(tmp_path / "careful", PLAN, "Careful", maps=maps)
    naive = campaign(tmp_path / "naive", NAIVE, "Naive", tick_us=40.0, maps=maps)
    out = tmp_path / "report"
    done = cli(careful, naive, "--out", out)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""                        # nothing to warn about
    assert "report: %s" % (out / "index.html") in done.stdout
    assert "careful: 8 of 12 trials completed" in done.stdout
    assert "naive: 4 of 12 trials completed" in done.stdout
    # Careful wins seeds 1 and 2 of both worlds; seed 3 is a tie.
    assert "careful vs naive: careful did better on 4 and naive on 0 of the 6 seeds (p = 0.12)" \
        in done.stdout

    rows = statistics(out)
    assert float(rate(rows, "careful")["value"]) == 8 / 12
    assert float(rate(rows, "naive", "collision rate")["value"]) == 8 / 12
    assert int(rate(rows, "careful", stratum="forest / cross_forest")["seeds"]) == 3

    names = sorted(os.listdir(str(out)))
    assert {"index.html", "rates.png", "comparison.png", "flights.png", "ticks.png",
            "statistics.csv", "comparisons.csv"} <= set(names)
    maps = [n for n in names if n.startswith("map-")]
    assert len(maps) == 6                           # every seed: differing or with a failure
    page = (out / "index.html").read_text()
    # One file: every figure inside it, the same bytes as the PNG beside it;
    # nothing fetched, nothing run.
    embedded = [base64.b64decode(s) for s in re.findall(r'src="data:image/png;base64,([^"]+)"', page)]
    assert sorted(embedded) == sorted((out / n).read_bytes() for n in names if n.endswith(".png"))
    assert "<script" not in page.lower()
    assert not re.search(r"""(src|href)=["']?(https?:|//|file:)""", page)
    for text in ("Careful", "Naive", "0.1.0", "lockstep 0.02", "2 workers on 2 cores",
                 "--descriptions study.json", "failed fraction", "CollisionPercentage",
                 "whole-ms samples"):
        assert text in page, text


def test_results_file_goes_through_the_same_report(tmp_path):
    results = results_file(tmp_path / "Veskari_14-12-2024_17-05-09.json",
                           [("forest", 1, ["completed", "collision"]), ("forest", 2, ["ground", "timeout"])],
                           tick_ms=3.0)
    done = cli(results, tool=True)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "report"                        # the default: beside the file
    assert (out / "index.html").exists() and (out / "map-01-forest-cross_forest-seed-1.png").exists()
    # The outcome split, not one "collide" column; the module's figure
    # labelled as the failed fraction it is.
    header = done.stdout.splitlines()[0].split()
    for column in ("done", "collision", "ground", "time-out", "failed*"):
        assert column in header
    assert "failed*: the module's CollisionPercentage" in done.stdout
    assert "Veskari_14-12-2024_17-05-09: 1 of 4 trials completed" in done.stdout
    row = rate(statistics(out), "Veskari_14-12-2024_17-05-09", "ground rate")
    assert float(row["value"]) == 0.25


def test_incomplete_campaign_is_said_and_only_what_both_finished_is_compared(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    b = campaign(tmp_path / "b", NAIVE, "B", not_run=(4, 5))
    report = build_report([a, b], str(tmp_path / "out"))
    text = notes_of(report)
    assert "b is incomplete: 2 of 6 descriptions have not run (4 trials)" in text
    assert "did not all run the same descriptions" in text and "a 2" in text
    [(first, second, per)] = report.pairs
    assert per["all worlds and missions"].seeds == 4
    assert report.rates["all worlds and missions"]["a"]["success"].trials == 8


def test_different_descriptions_compare_the_common_ones(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    b = campaign(tmp_path / "b", [(w, s + 1, o) for w, s, o in NAIVE], "B")   # seeds 2..4
    report = build_report([a, b], str(tmp_path / "out"))
    assert "uses only the 4 descriptions that all of them finished (left out: a 2; b 2)" in notes_of(report)
    assert report.pairs[0][2]["all worlds and missions"].seeds == 4


def test_nothing_in_common_compares_nothing(tmp_path):
    a = campaign(tmp_path / "a", PLAN[:3], "A")
    b = campaign(tmp_path / "b", NAIVE[3:], "B")
    report = build_report([a, b], str(tmp_path / "out"))
    assert "share no description" in notes_of(report)
    assert report.pairs == []
    assert set(report.rates["all worlds and missions"]) == {"a", "b"}


@pytest.mark.parametrize("field, values, said", [
    ("module", ("0.1.0", "0.2.0"), "veskari module 0.1.0 vs 0.2.0"),
    ("simulator", ("0.2.0", "0.3.0"), "simulator 0.2.0 vs 0.3.0"),
    ("lockstep", (0.02, 0.01), "lockstep step 0.02 vs 0.01"),
])
def test_different_builds_are_shown_but_not_compared(tmp_path, field, values, said):
    a = campaign(tmp_path / "a", PLAN, "A", **{field: values[0]})
    b = campaign(tmp_path / "b", NAIVE, "B", **{field: values[1]})
    c = campaign(tmp_path / "c", NAIVE, "C", **{field: values[1]})
    report = build_report([a, b, c], str(tmp_path / "out"))
    text = notes_of(report)
    assert "a and b ran with different builds or settings (%s)" % said in text
    assert "a and c ran with different builds" in text
    assert [(x, y) for x, y, _ in report.pairs] == [("b", "c")]
    page = (tmp_path / "out" / "index.html").read_text()
    assert "Read this first" in page and said in page


@pytest.mark.parametrize("content, said, said_of_record", [
    (b"", "is empty", "is empty"),
    (b'{"Benchmarks": [', "is not valid JSON", "is not valid JSON"),
    (b"\xff\xfe", "is not valid JSON", "is not valid JSON"),
    (b'{"Results": []}', "is not a results document", "is not a campaign record"),
    (b'{"Benchmarks": [' + b"[" * 100000 + b"]" * 100000 + b"]}", "is nested too deeply to be read",
     "is nested too deeply to be read"),
])
def test_unreadable_results_are_named_and_skipped(tmp_path, content, said, said_of_record):
    good = campaign(tmp_path / "good", PLAN, "Good")
    broken = campaign(tmp_path / "broken", NAIVE, "Broken")
    for name in os.listdir(os.path.join(broken, "records")):
        (tmp_path / "broken" / "records" / name).write_bytes(content)
    loose = tmp_path / "Veskari_01-01-2025_00-00-00.json"
    loose.write_bytes(content)
    out = tmp_path / "out"
    report = build_report([good, broken, str(loose)], str(out))
    text = notes_of(report)
    assert "broken: 6 records cannot be read (%s %s" % (
        tmp_path / "broken" / "records" / "00000.json", said_of_record) in text
    assert "their descriptions are left out" in text
    assert "%s %s" % (loose, said) in text
    assert report.labels == ["good"]
    assert report.rates["all worlds and missions"]["good"]["success"].events == 8
    page = (out / "index.html").read_text()
    assert said in page and said_of_record in page and "Broken" not in page


def test_one_unreadable_record_leaves_out_its_description_only(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    (tmp_path / "a" / "records" / "00001.json").write_bytes(b"")
    report = build_report([a], str(tmp_path / "out"))
    assert "a: 1 record cannot be read (%s is empty" % (tmp_path / "a" / "records" / "00001.json") \
        in notes_of(report)
    assert "its description is left out" in notes_of(report)
    assert report.rates["all worlds and missions"]["a"]["success"].trials == 10


def test_no_readable_input_is_an_error_and_notes_reach_standard_error(tmp_path):
    (tmp_path / "empty.json").write_bytes(b"")
    done = cli(tmp_path / "empty.json", tmp_path / "missing", "--out", tmp_path / "out")
    assert done.returncode == 2
    assert "error: nothing to report" in done.stderr and "empty.json is empty" in done.stderr
    assert "missing does not exist" in done.stderr


def test_unwritable_out_is_an_error(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    (tmp_path / "file").write_text("x")
    done = cli(a, "--out", tmp_path / "file")
    assert done.returncode == 2 and "exists and is not a directory" in done.stderr
    with pytest.raises(ReportError):
        build_report([a], str(tmp_path / "file" / "sub"))


def test_the_report_reads_records_not_the_derived_files(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    os.unlink(str(tmp_path / "a" / "trials.csv"))
    (tmp_path / "a" / "results.json").write_bytes(b"")
    report = build_report([a], str(tmp_path / "out"), max_maps=0)
    assert report.notes == []
    assert report.ticks["all worlds and missions"]["a"]["mean_us"] > 0
    assert report.rates["all worlds and missions"]["a"]["success"].events == 8


def test_a_folder_with_only_the_merged_document_is_read_as_a_results_file(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    copy = tmp_path / "copy"
    copy.mkdir()
    (copy / "results.json").write_bytes((tmp_path / "a" / "results.json").read_bytes())
    report = build_report([a, str(copy)], str(tmp_path / "out"))
    assert [s.kind for s in report.sources] == ["campaign", "results file"]
    assert report.rates["all worlds and missions"]["copy"]["success"].events == 8


def test_records_without_tick_figures_lose_only_the_microseconds(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    path = tmp_path / "a" / "records" / "00002.json"
    record = json.loads(path.read_text())
    record["ticks"] = []
    path.write_text(json.dumps(record))
    report = build_report([a], str(tmp_path / "out"))
    assert "a: 1 of 6 records hold no _tick figures for their trials" in notes_of(report)
    assert "no _tick figures in microseconds" in notes_of(report)
    assert report.ticks["all worlds and missions"]["a"]["mean_us"] is None
    assert report.rates["all worlds and missions"]["a"]["success"].events == 8


def test_rerun_into_the_same_folder_leaves_no_stale_figures(tmp_path):
    a = campaign(tmp_path / "a", PLAN, "A")
    b = campaign(tmp_path / "b", NAIVE, "B")
    out = tmp_path / "out"
    build_report([a, b], str(out))
    (out / "mine.txt").write_text("kept")
    build_report([a], str(out), max_maps=1)
    names = set(os.listdir(str(out)))
    assert "comparison.png" not in names and "comparisons.csv" not in names
    assert len([n for n in names if n.startswith("map-")]) == 1
    assert "mine.txt" in names


def test_maps_drawn_first_where_the_algorithms_differ(tmp_path):
    # Both complete everything except seeds 3 and 5, where only B fails.
    plan = [("forest", s, ["completed"]) for s in range(1, 7)]
    failing = [(w, s, ["collision" if s in (3, 5) else "completed"]) for w, s, _ in plan]
    a = campaign(tmp_path / "a", plan, "A")
    b = campaign(tmp_path / "b", failing, "B")
    report = build_report([a, b], str(tmp_path / "out"), max_maps=2)
    assert [title for _, title in report.map_files] == ["forest / cross_forest, seed 3",
                                                         "forest / cross_forest, seed 5"]
    assert "2 of 6 seeds are drawn" in (tmp_path / "out" / "index.html").read_text()


def test_names_from_the_inputs_cannot_add_markup(tmp_path, monkeypatch):
    world = "<script>alert('world')</script>"
    monkeypatch.setitem(report_support.WORLDS, world, ("<img src=x onerror=alert(1)>", "clearing", 20.0))
    plan = [(world, s, o) for s, o in ((1, ["completed"]), (2, ["collision"]))]
    a = campaign(tmp_path / "<script>alert(1)", plan, "<b>Algo</b>")
    b = campaign(tmp_path / "plain", [(w, s, ["collision"]) for w, s, _ in plan], "Plain")
    out = tmp_path / "out"
    build_report([a, b], str(out))
    page = (out / "index.html").read_text()
    assert "<script" not in page.lower() and "<img src=x" not in page and "<b>Algo" not in page
    assert "&lt;script&gt;alert(1)" in page                          # the algorithm, from its folder
    assert "&lt;script&gt;alert(&#39;world&#39;)&lt;/script&gt;" in page
    assert "&lt;img src=x onerror=alert(1)&gt;" in page              # the mission
    assert "&lt;b&gt;Algo&lt;/b&gt;" in page                         # the manifest's reference


def test_identical_trials_count_once_and_the_page_says_so(tmp_path):
    """Three trials of each seed flown bit for bit alike (lockstep) are one
    draw: the rates count seeds, the page and the table say it."""
    a = campaign(tmp_path / "a", [("forest", s, ["completed"] * 3) for s in range(1, 9)], "A")
    for name in os.listdir(os.path.join(a, "records")):
        path = os.path.join(a, "records", name)
        record = json.load(open(path))
        results = record["document"]["Results"]
        results[1:] = [json.loads(json.dumps(results[0])) for _ in results[1:]]
        with open(path, "w") as f:
            json.dump(record, f)
    done = cli(a, "--out", tmp_path / "out", "--max-maps", "0")
    assert done.returncode == 0, done.stderr
    assert "a: 8 of 8 distinct trials completed (24 in all)" in done.stdout
    success = rate(statistics(tmp_path / "out"), "a")
    assert (success["trials"], success["seeds"]) == ("8", "8")
    assert float(success["ci_low"]) < 0.7    # the exact interval of 8 of 8, not of 24 of 24
    page = (tmp_path / "out" / "index.html").read_text()
    assert "16 of the 24 trials were exact copies of another trial of the same seed" in page
    assert "use more seeds" in page


def test_failed_descriptions_and_error_trials_are_counted_failures(tmp_path):
    """A description that failed for good and a trial the algorithm's
    exception ended are errors in the rates, the pairing and on the page;
    the rates figure has a panel for every outcome."""
    from veskari_campaign.report import build
    plan = [("forest", s, ["completed"]) for s in range(1, 5)]
    a = campaign(tmp_path / "a", [("forest", 1, ["error"])] + plan[1:], "A", failed=(3,))
    b = campaign(tmp_path / "b", plan, "B")
    report = build_report([a, b], str(tmp_path / "out"))
    overall = report.rates["all worlds and missions"]
    assert (overall["a"]["error"].events, overall["a"]["success"].events) == (2, 2)
    assert overall["a"]["success"].trials == 4
    pair = report.pairs[0][2]["all worlds and missions"]
    assert (pair.seeds, pair.wins_first, pair.wins_second) == (4, 0, 2)
    assert "a: 1 of 4 descriptions failed (worker w: the runner process died (killed by SIGKILL))" \
        in notes_of(report)
    assert [m for m, _ in build.plotted(report)] == ["success", "collision", "ground", "out_of_bounds",
                                                     "timeout", "error"]
    page = (tmp_path / "out" / "index.html").read_text()
    assert "ValueError in _tick: no way through" in page
    assert "not flown: worker w: the runner process died (killed by SIGKILL)" in page
    assert "4 planned: 2 flown to an outcome, 2 errors, 0 not run" in page
