"""The examples and the report end to end: the built module against the
reference simulator."""
import glob
import json
import os
import subprocess
import sys

import pytest

import build_tree

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def simulator(module_dir, reference_sim):
    if not build_tree.module_built():
        pytest.skip("the veskari module is not built in %s" % module_dir)
    return reference_sim


def test_example_benchmark_completes_and_reports(simulator, module_dir, tmp_path):
    out = subprocess.run(
        [sys.executable, os.path.join(REPO, "examples", "avoid_obstacles.py"),
         "--port", str(simulator), "--module-dir", module_dir, "--output", str(tmp_path),
         "--trials", "1", "--worlds", "forest", "--seeds", "1"],
        capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "## Benchmark Ended" in out.stdout
    [results] = glob.glob(str(tmp_path / "Veskari_*.json"))
    with open(results) as f:
        [description] = json.load(f)["Benchmarks"]
    assert [r["MissionStatus"] for r in description["Results"]] == ["Completed"]
    assert description["Results"][0]["Metrics"]["collision_count"] == 0

    report = tmp_path / "report"
    out = subprocess.run([sys.executable, os.path.join(REPO, "tools", "report.py"), results,
                          "--out", str(report)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "1 of 1 trials completed" in out.stdout
    assert (report / "index.html").exists()
    # The map of the world, with the geometry the simulator describes.
    assert (report / "map-01-forest-cross_forest-seed-1.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "without world geometry" not in out.stderr
