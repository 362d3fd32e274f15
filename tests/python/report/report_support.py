"""Campaign folders and results files made to order, in the formats the
campaign and the module write, for the report's tests."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PACKAGE_PARENT = os.path.join(REPO, "python")
if PACKAGE_PARENT not in sys.path:
    sys.path.insert(0, PACKAGE_PARENT)

from veskari_campaign._util import module_json  # noqa: E402
from veskari_campaign.folder import (CampaignFolder, DescriptionEntry, Manifest, Record,  # noqa: E402
                                     RunEntry, SimulatorEntry, Summary, TickStats, error_result)

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

WORLDS = {"forest": ("cross_forest", "clearing", 20.0), "urban_block": ("main_street", "main_street", 25.0)}
GOALS = {"forest": (60.0, 0.0), "urban_block": (85.0, 0.0)}
FAILURE = {"collision": "collision", "ground": "ground_impact", "out_of_bounds": "out_of_bounds",
           "timeout": "timeout"}


def trial(outcome, seed=1, index=0, tick_ms=0.0, extra=None):
    """A trial result document as the module writes it, with the
    simulator's metrics: a straight path that stops short on failure. An
    "error" is a trial the algorithm's exception ended, as the campaign
    writes it. `extra(outcome, seed, index)` gives metrics to add (those of
    a later simulator)."""
    if outcome == "error":
        return error_result("ValueError", "no way through", "_tick")
    goal_x = 60.0
    done = outcome == "completed"
    end = goal_x if done else 20.0 + 3 * seed + index
    y = 0.3 * ((seed * 7 + index) % 5 - 2)
    path = [[0.0, 0.0, 0.0, 3.0], [end / 8, end / 2, y, 3.0], [end / 4, end, y, 3.0]]
    metrics = {"outcome": outcome, "status": "completed" if done else "failed",
               "failure_reason": None if done else FAILURE[outcome], "flight_time": end / 4,
               "path_length": end + abs(y), "final_distance_to_goal": goal_x - end,
               "closest_clearance": 0.8, "collision_count": int(outcome == "collision"),
               "path": path}
    if extra is not None:
        metrics.update(extra(outcome, seed, index))
    return {"AlgorithmRuntimeMean": tick_ms, "AlgorithmRuntimeSTD": 0.0, "Metrics": metrics,
            "MissionStatus": "Completed" if done else "Failed"}


def description_fields(world, seed, trials):
    mission, location, radius = WORLDS[world]
    return {"world_name": world, "mission_name": mission, "trials": trials,
            "procedural_descriptions": [{"procedural_location": location, "radius": radius,
                                         "seed": seed}]}


def description_document(world, seed, outcomes, tick_ms=0.0, complete=True, extra=None):
    mission, location, radius = WORLDS[world]
    results = [trial(o, seed, i, tick_ms, extra) for i, o in enumerate(outcomes)]
    d = {"MissionName": mission, "WorldName": world, "Trials": len(outcomes),
         "ProceduralGenerationSettings": [{"Location": location, "Radius": radius, "Seed": seed}],
         "Results": results}
    if complete:
        d["CollisionPercentage"] = sum(o != "completed" for o in outcomes) / len(outcomes)
    return d


def results_file(path, plan, tick_ms=0.0, extra=None):
    """plan: [(world, seed, [outcome per trial])] into one results document."""
    document = {"Benchmarks": [description_document(w, s, o, tick_ms, extra=extra)
                               for w, s, o in plan]}
    with open(str(path), "w") as f:
        f.write(module_json(document))
    return str(path)


def campaign(directory, plan, algorithm="Algo", module="0.1.0", simulator="0.2.0", lockstep=0.02,
             not_run=(), tick_us=150.0, maps=None, failed=(), extra=None, latency=None):
    """A campaign folder as `veskari_campaign run` leaves it. plan:
    [(world, seed, [outcome per trial])]; the indices in not_run are
    descriptions that did not finish (a campaign stopped part-way), those in
    failed failed for good. maps: {world: geometry} stored under maps/ like
    the campaign does. extra: metrics of a later simulator, as trial()
    takes them; latency: the manifest's --latency."""
    directory = str(directory)
    folder = CampaignFolder(directory)
    for sub in ("records", "maps"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    records, entries = {}, []
    for i, (world, seed, outcomes) in enumerate(plan):
        fields = description_fields(world, seed, len(outcomes))
        entry = DescriptionEntry(index=i, description=fields)
        if i in failed:
            entry.status, entry.error = "failed", "worker w: the runner process died (killed by SIGKILL)"
        elif i not in not_run:
            ticks = [TickStats(count=100 + t, mean_us=tick_us + 10 * t, median_us=tick_us,
                               p99_us=3 * tick_us) for t in range(len(outcomes))]
            record = Record(index=i, description=fields,
                            document=description_document(world, seed, outcomes, extra=extra),
                            ticks=ticks)
            if maps and world in maps:
                name = "%s_%d.json" % (world, seed)
                with open(os.path.join(directory, "maps", name), "w") as f:
                    json.dump(maps[world], f)
                record.map = "maps/" + name
            folder.save_record(record)
            records[i] = record
            entry.finished_by(record)
        entries.append(entry)
    folder.write_outputs(records, entries, algorithm)
    finished = len(records) == len(plan)
    folder.write_manifest(Manifest(
        algorithm={"reference": "algorithms.py:%s" % algorithm, "class": algorithm,
                   "file": "/src/algorithms.py", "sha256": "ab" * 32},
        module={"file": "/build/veskari.so", "sha256": "cd" * 32, "version": module},
        simulator=SimulatorEntry(path="/build/veskari-sim", version=simulator, sha256="ef" * 32,
                                 lockstep=lockstep, latency=latency),
        workers={"count": 2, "cores": 2, "default": True}, scheduler="local",
        started="2024-12-14T17:05:09+00:00", updated="2024-12-14T17:09:00+00:00",
        finished="2024-12-14T17:09:00+00:00" if finished else None,
        command="python3 -m veskari_campaign run --algorithm algorithms.py:%s "
                "--descriptions study.json --out %s" % (algorithm, directory),
        runs=[RunEntry()],
        summary=Summary(total=len(plan), finished=len(records), failed=len(failed),
                        not_run=len(plan) - len(records) - len(failed)),
        descriptions=entries))
    return directory


def geometry(world="forest"):
    """A small world as `veskari-sim --describe-world` prints it."""
    mission = WORLDS[world][0]
    return {"name": world, "bounds": {"min": [-10, -30, 0], "max": [80, 30, 30]}, "spawn": [0, 0, 3],
            "body_radius": 0.25,
            "obstacles": [{"type": "cylinder", "center": [30, 4], "radius": 0.5, "base": 0, "height": 9,
                           "procedural": False, "location": None},
                          {"type": "cylinder", "center": [25, -2], "radius": 0.3, "base": 0, "height": 6,
                           "procedural": True, "location": "clearing"},
                          {"type": "box", "center": [45, -6, 2], "size": [4, 3, 4], "procedural": False,
                           "location": None}],
            "missions": [{"name": mission, "start": [0, 0, 3], "goal": [60, 0, 3], "goal_tolerance": 1.5}]}


FIDELITY = {"simulator_version": "0.3.0", "airframe": "quad_1kg", "airframe_sha256": "9a" * 32,
            "physics_step": 0.001, "controller_limits": {"max_tilt": 0.7, "max_yaw_rate": 3.0},
            "wind_model": "ou", "latency": "none"}


def quality(spl_of=None, latency=None, fidelity=None, difficulty=None, blocked=()):
    """extra= for trial(): the flight-quality, difficulty, latency and
    fidelity metrics of a later simulator. A completed trial's SPL is
    spl_of(seed, index) (default 0.5 + seed / 20), a failed one's 0; the
    difficulty score is difficulty(seed) (default seed / 20). Seeds in
    `blocked` have no collision-free path (SPL 0 whatever the outcome)."""
    latency = latency or {"mode": "none", "setting": None, "mean": 0.0, "max": 0.0}
    card = dict(FIDELITY, latency=latency["mode"] if latency["mode"] == "none" else
                "%s:%s" % (latency["mode"], latency["setting"]), **(fidelity or {}))

    def extra(outcome, seed, index):
        done = outcome == "completed"
        spl = (spl_of or (lambda s, i: min(1.0, 0.5 + s / 20)))(seed, index) if done else 0.0
        score = (difficulty or (lambda s: s / 20))(seed)
        exists = seed not in blocked
        return {"shortest_path_length": 60.0 if exists else None, "path_exists": exists,
                "spl": spl if exists else 0.0,
                "min_clearance": 0.2 + 0.05 * seed if done else 0.0,
                "time_near_obstacles": 0.1 * seed, "near_obstacle_margin": 0.5,
                "jerk_integral": 10.0 + seed + index, "energy": 900.0 + 10 * seed,
                "difficulty": {"obstacle_density": score, "narrowest_gap": 1.5 - score,
                               "wind_strength": 0.0, "score": score},
                "latency": dict(latency), "fidelity": card}
    return extra


def chromium(*args):
    profile = tempfile.mkdtemp(prefix="report-chromium-")
    # The browser is not ours to check: a sanitizer run's preloaded runtime
    # would only slow it past the test's limit.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    try:
        return subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--no-first-run", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                               "--user-data-dir=" + profile] + list(args),
                              capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL,
                              env=env)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


# Added to a copy of the page only: the report itself runs no script.
PROBE = """<script>
window.addEventListener("load", function () {
  var broken = [];
  for (var i = 0; i < document.images.length; i++) {
    var img = document.images[i];
    if (!img.complete || img.naturalWidth === 0) broken.push(img.alt);
  }
  document.body.setAttribute("data-images", document.images.length);
  document.body.setAttribute("data-broken", broken.join("|"));
  document.body.setAttribute("data-height", document.documentElement.scrollHeight);
});
</script></body>"""


def loaded_in_browser(out):
    """The report in out/index.html as headless Chromium loads it: {"images":
    count, "broken": alt texts of those that did not load, "height": of the
    page in pixels}."""
    page = (out / "index.html").read_text()
    probe = out / "probe.html"
    probe.write_text(page.replace("</body>", PROBE, 1))
    try:
        dom = chromium("--virtual-time-budget=20000", "--dump-dom", probe.as_uri())
    finally:
        probe.unlink()
    body = re.search(r"<body([^>]*)>", dom.stdout)
    assert body, dom.stderr[-2000:]
    return dict(re.findall(r'data-(\w+)="([^"]*)"', body.group(1)))
