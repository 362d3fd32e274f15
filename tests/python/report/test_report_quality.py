"""The report's flight-quality evidence: SPL, clearance, jerk and energy with
intervals, performance profiles, the probability of improvement, the
breakdown by difficulty, the failure gallery, the latency sweep and the
fidelity card; from records of a simulator that measures them, and from
older records that do not, side by side."""
import csv
import os

import numpy
import pytest

import build_tree
from report_support import CHROMIUM, campaign, chromium, geometry, loaded_in_browser, quality
from veskari_campaign.report import build_report
from veskari_campaign.report import measures

OVERALL = "all worlds and missions"
ARTIFACTS = os.path.join(build_tree.build_dir(), "artifacts")
SEEDS = range(1, 13)
# Careful fails every fourth seed, Naive every other one and errs once.
CAREFUL = [("forest", s, ["collision" if s % 4 == 0 else "completed"]) for s in SEEDS]
NAIVE = [("forest", s, ["collision" if s % 2 == 0 else "error" if s == 5 else "completed"])
         for s in SEEDS]
FIXED = {"mode": "fixed", "setting": 0.15, "mean": 0.15, "max": 0.15}


def rows_of(path):
    with open(str(path)) as f:
        return list(csv.DictReader(f))


def row(rows, **match):
    [found] = [r for r in rows if all(r[k] == v for k, v in match.items())]
    return found


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("study")
    maps = {"forest": geometry("forest")}
    inputs = [
        campaign(root / "careful", CAREFUL, "Careful", extra=quality(), maps=maps),
        campaign(root / "naive", NAIVE, "Naive", extra=quality(spl_of=lambda s, i: 0.9)),
        campaign(root / "careful-slow", CAREFUL, "Careful", latency="fixed:0.15",
                 extra=quality(latency=FIXED, spl_of=lambda s, i: 0.4)),
        campaign(root / "old", CAREFUL, "Old", maps=maps),
    ]
    report = build_report(inputs, str(root / "report"), max_maps=4)
    return root / "report", report


def test_flight_quality_with_intervals_beside_the_rates(study):
    out, report = study
    stats = rows_of(out / "statistics.csv")
    spl = [min(1.0, 0.5 + s / 20) if s % 4 else 0.0 for s in SEEDS]
    mean = row(stats, algorithm="careful", stratum=OVERALL,
               measure="SPL, mean (every trial, a failure scoring 0)")
    assert float(mean["value"]) == pytest.approx(numpy.mean(spl))
    assert float(mean["ci_low"]) < numpy.mean(spl) < float(mean["ci_high"])
    assert int(mean["seeds"]) == 12
    # The algorithm's exception leaves no metrics: a failure, SPL 0, counted.
    naive = row(stats, algorithm="naive", stratum=OVERALL,
                measure="SPL, mean (every trial, a failure scoring 0)")
    assert float(naive["value"]) == pytest.approx(0.9 * 5 / 12) and int(naive["trials"]) == 12
    # Energy of completed trials only: 9 of Careful's 12.
    energy = row(stats, algorithm="careful", stratum=OVERALL,
                 measure="energy, IQM, J (completed trials)")
    assert int(energy["trials"]) == 9
    # Older records: no row, never a zero.
    assert not [r for r in stats if r["algorithm"] == "old" and r["measure"].startswith("SPL")]
    for name in ("quality.png", "profile.png", "difficulty.png", "latency.png"):
        assert name in report.figures
    assert report.profiles.keys() == {"careful", "naive", "careful-slow"}


def test_probability_of_improvement_beside_the_sign_test(study):
    out, report = study
    comparisons = rows_of(out / "comparisons.csv")
    # Same seeds, same outcomes, SPL higher on every completed seed: every
    # pairing is won or tied (both failed), never lost.
    x = row(comparisons, first="careful", second="careful-slow", stratum=OVERALL,
            measure="P(first better in SPL)")
    assert (int(x["wins"]), int(x["losses"]), int(x["ties"])) == (9, 0, 3)
    assert float(x["estimate"]) == pytest.approx(0.5 + 9 / 24)
    assert float(x["ci_low"]) > 0.5
    # Nothing to say in SPL for the records without it.
    assert not [r for r in comparisons if "old" in (r["first"], r["second"])
                and r["measure"] == "P(first better in SPL)"]
    page = (out / "index.html").read_text()
    assert "P(careful better than careful-slow in SPL) = 0.88" in page


def test_difficulty_terciles_and_the_latency_sweep(study):
    out, report = study
    bins = report.difficulty["bins"]
    assert [b.name for b in bins] == ["easy", "middle", "hard"]
    # Scores seed / 20 of seeds 1..12: 4 seeds to a tercile.
    assert [report.difficulty["rows"][b.name]["careful"]["success"].seeds for b in bins] == [4, 4, 4]
    assert [report.difficulty["rows"][b.name]["careful"]["success"].events for b in bins] == [3, 3, 3]
    (name, points), = report.sweep
    assert name == "Careful"
    assert [p[1] for p in points] == ["careful", "careful-slow"]
    assert [p[0] for p in points] == pytest.approx([0.0, 0.15])
    page = (out / "index.html").read_text()
    assert "careful-slow <b>fixed:0.15 (mean applied 0.150 s)</b>" in page
    assert "The inputs ran with different compute latency (" in page


def test_failure_gallery_says_where_and_why(study):
    out, report = study
    # Seeds where the outcomes differ first (seed 2: only Naive fails), then
    # those where every one failed (seed 4).
    assert [report.flown[report.flown["key"] == k]["seeds"].iloc[0] for k in report.maps] == \
        ["seed 2", "seed 5", "seed 6", "seed 10"]
    (failure,) = report.failures[report.maps[0]]
    assert (failure["label"], failure["why"], failure["to_goal"]) == ("naive", "collision", 34.0)
    (error,) = report.failures[report.maps[1]]
    assert (error["why"], error["where"]) == ("ValueError in _tick: no way through", None)
    page = (out / "index.html").read_text()
    assert "Failure gallery: where and why flights ended" in page
    assert "x 26.0, y 0.6, z 3.0 m at 6.5 s" in page


def test_old_records_are_shown_without_the_new_figures(study):
    _, report = study
    notes = " | ".join(n.text for n in report.notes)
    assert "SPL, clearance, jerk and energy: not in the metrics of old" in notes
    assert "The breakdown by difficulty: not in the metrics of old" in notes
    assert "old has no fidelity card" in notes
    assert report.quality[OVERALL]["old"]["spl_mean"].value is None


def test_only_old_records(tmp_path):
    old = campaign(tmp_path / "old", CAREFUL, "Old")
    report = build_report([old], str(tmp_path / "report"), max_maps=0)
    assert not {"quality.png", "profile.png", "difficulty.png", "latency.png"} & set(report.figures)
    page = (tmp_path / "report" / "index.html").read_text()
    assert "No input's metrics hold SPL" in page
    assert "No input's metrics describe the difficulty" in page
    assert "a simulator before fidelity cards" in page
    assert not report.notes


def test_an_algorithm_that_never_flew_is_not_called_old(tmp_path):
    a = campaign(tmp_path / "a", CAREFUL, "Careful", extra=quality())
    broken = campaign(tmp_path / "broken", [("forest", s, ["error"]) for s in SEEDS], "Broken",
                      extra=quality())
    report = build_report([a, broken], str(tmp_path / "report"), max_maps=0)
    notes = [n.text for n in report.notes]
    assert "broken: every trial ended in an error, none flew: no SPL, clearance, jerk, energy or " \
           "difficulty to show" in notes
    assert not [n for n in notes if "a simulator before" in n]


def test_measured_latency_is_said_to_depend_on_the_machine(tmp_path):
    measured = {"mode": "measured", "setting": 4.0, "mean": 0.0021, "max": 0.009}
    a = campaign(tmp_path / "embedded", CAREFUL, "Careful", latency="measured:4.0",
                 extra=quality(latency=measured))
    report = build_report([a], str(tmp_path / "report"), max_maps=0)
    assert [n.text for n in report.notes] == [
        "embedded ran with measured latency (measured:4.0): the algorithm's own wall time set its "
        "delays, so its results depend on the machine and its load, and a rerun differs"]
    assert report.sources[0].latency_seconds == pytest.approx(0.0021)


def test_seeds_without_a_path_are_said(tmp_path):
    # Seed 3 is closed off, yet the flight completed: the search missed a way.
    a = campaign(tmp_path / "a", CAREFUL, "Careful", extra=quality(blocked={3, 4}))
    report = build_report([a], str(tmp_path / "report"), max_maps=0)
    assert report.no_path == {"a": (2, 1)}
    assert report.margins == [0.5]
    page = (tmp_path / "report" / "index.html").read_text()
    assert "for a: 2 trials, 1 of them completed (a way the search missed): their SPL is 0." in page
    assert "clearance under 0.5 m" in page
    assert "SPL iqm" in report.text


def test_fidelity_cards_that_differ_are_not_paired(tmp_path):
    a = campaign(tmp_path / "big", CAREFUL, "Careful", extra=quality())
    b = campaign(tmp_path / "micro", CAREFUL, "Careful",
                 extra=quality(fidelity={"airframe": "micro_30g", "physics_step": 0.0005}))
    report = build_report([a, b], str(tmp_path / "report"), max_maps=0)
    assert not report.pairs and not report.improvements and not report.sweep
    (note,) = [n.text for n in report.notes]
    assert note == ("big and micro ran with different builds or settings (fidelity card, "
                    "airframe: quad_1kg vs micro_30g): each is shown, but they are not compared "
                    "with each other.")
    page = (tmp_path / "report" / "index.html").read_text()
    assert "fidelity card: simulator version" in page and "micro_30g" in page


def test_trials_csv_has_a_column_per_metric(study):
    out, _ = study
    trials = rows_of(out.parent / "careful" / "trials.csv")
    columns = set(trials[0])
    assert {"metrics.spl", "metrics.shortest_path_length", "metrics.path_exists",
            "metrics.min_clearance", "metrics.time_near_obstacles", "metrics.near_obstacle_margin",
            "metrics.jerk_integral", "metrics.energy", "metrics.difficulty.score",
            "metrics.difficulty.narrowest_gap", "metrics.latency.mode", "metrics.latency.mean",
            "metrics.fidelity.airframe", "metrics.fidelity.controller_limits.max_tilt"} <= columns
    assert "metrics.difficulty" not in columns and "metrics.fidelity" not in columns
    assert trials[0]["metrics.fidelity.controller_limits.max_tilt"] == "0.7"
    assert trials[0]["metrics.path_exists"] == "true"


@pytest.mark.parametrize("scores, cuts", [
    (numpy.arange(1, 13) / 20, [(0.05, 0.2333), (0.2333, 0.4167), (0.4167, 0.6)]),
    ([0.3] * 6, [(0.3, 0.3)]),                           # every seed alike: one bin
    ([0.1, 0.1, 0.1, 0.1, 0.9, 0.9], [(0.1, 0.1), (0.3667, 0.9)]),   # the middle one empty
])
def test_difficulty_bins(scores, cuts):
    bins = measures.difficulty_bins(scores)
    assert [(round(b.low, 4), round(b.high, 4)) for b in bins] == cuts
    # Every score in exactly one bin.
    inside = numpy.sum([measures._in_bin(scores, b) for b in bins], axis=0)
    assert (inside == 1).all()


@pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK),
                    reason="chromium is not installed (scripts/install-deps.sh installs it)")
def test_page_with_every_new_figure_loads_in_a_browser(study):
    out, report = study
    attributes = loaded_in_browser(out)
    assert attributes.get("broken") == "", attributes
    assert int(attributes["images"]) == len(report.figures)
    # Kept beside the other report's screenshot, to look at.
    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, "report-quality.png")
    height = min(int(attributes["height"]) + 40, 16000)
    done = chromium("--virtual-time-budget=20000", "--screenshot=" + shot,
                    "--window-size=1280,%d" % height, (out / "index.html").as_uri())
    assert os.path.exists(shot), done.stderr[-2000:]
