"""The report of two real campaigns (the example algorithm and the naive
one, each on the reference simulator), and its page in a real headless
browser: every figure loads. The screenshot is kept as a CI artifact in
<build dir>/artifacts/report.png."""
import json
import os
import re
import subprocess
import sys

import numpy
import pytest

import build_tree
from report_support import CHROMIUM, PACKAGE_PARENT, REPO, loaded_in_browser, chromium

SIM = build_tree.sim_binary()
ARTIFACTS = os.path.join(build_tree.build_dir(), "artifacts")
ALGORITHMS = {"avoid_obstacles": "examples/avoid_obstacles.py:AvoidObstacles",
              "straight_to_goal": "examples/straight_to_goal.py:StraightToGoal"}
# A forest seed where the naive flight hits a tree, an open field where it
# gets through.
DESCRIPTIONS = [
    {"world_name": "forest", "mission_name": "cross_forest", "trials": 1,
     "procedural_descriptions": [{"procedural_location": "clearing", "radius": 20, "seed": 1}]},
    {"world_name": "open_field", "mission_name": "long_hop", "trials": 1,
     "procedural_descriptions": [{"procedural_location": "field_center", "radius": 30, "seed": 1}]},
]

pytestmark = pytest.mark.skipif(not (os.access(SIM, os.X_OK) and build_tree.module_built()),
                                reason="veskari-sim and the module are not built in %s"
                                       % build_tree.build_dir())


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([PACKAGE_PARENT, build_tree.module_dir()])
    e["VESKARI_SIM"] = SIM
    e.pop("VESKARI_CAMPAIGN_CHILD", None)
    return e


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("campaigns")
    descriptions = root / "descriptions.json"
    descriptions.write_text(json.dumps(DESCRIPTIONS))
    for name, algorithm in ALGORITHMS.items():
        done = subprocess.run([sys.executable, "-m", "veskari_campaign", "run", "--algorithm", algorithm,
                               "--descriptions", str(descriptions), "--out", str(root / name),
                               "--workers", "1", "--no-progress"],
                              cwd=REPO, env=env(), capture_output=True, text=True, timeout=400,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr
    out = root / "report"
    done = subprocess.run([sys.executable, "-m", "veskari_campaign", "report",
                           str(root / "avoid_obstacles"), str(root / "straight_to_goal"), "--out", str(out)],
                          env=env(), capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return out, done


def test_real_campaigns_reported_with_their_maps(report):
    out, done = report
    assert done.stderr == ""
    assert "avoid_obstacles: 2 of 2 trials completed" in done.stdout
    assert "straight_to_goal: 1 of 2 trials completed" in done.stdout
    # The forest seed is the one where they differ: its map is drawn, from
    # the geometry the campaign stored, with both flights on it.
    maps = sorted(n for n in os.listdir(str(out)) if n.startswith("map-"))
    assert maps[0] == "map-01-forest-cross_forest-seed-1.png"
    page = (out / "index.html").read_text()
    assert "world geometry not available" not in page
    rows = (out / "statistics.csv").read_text()
    assert re.search(r"straight_to_goal,forest / cross_forest,collision rate,1\.0,", rows)


@pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK),
                    reason="chromium is not installed (scripts/install-deps.sh installs it)")
def test_page_renders_in_a_browser_with_every_figure(report):
    out, _ = report
    figures = [n for n in os.listdir(str(out)) if n.endswith(".png")]
    attributes = loaded_in_browser(out)
    assert attributes.get("broken") == "", attributes
    assert int(attributes["images"]) == len(figures)

    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, "report.png")
    if os.path.exists(shot):
        os.unlink(shot)
    height = min(int(attributes["height"]) + 40, 16000)
    done = chromium("--virtual-time-budget=20000", "--screenshot=" + shot,
                    "--window-size=1280,%d" % height, (out / "index.html").as_uri())
    assert os.path.exists(shot), done.stderr[-2000:]
    from matplotlib.image import imread
    pixels = imread(shot)
    assert pixels.shape[:2] == (height, 1280)
    # Not a blank page: the figures' colours are there.
    assert numpy.ptp(pixels[..., :3]) > 0.5 and pixels[..., :3].std() > 0.05
