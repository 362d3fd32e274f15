"""Local campaigns end to end with the reference simulator: the merged
document equals one sequential run apart from the runtime figures, the
outputs, what reaches the terminal, what listens, and what is left running."""
import csv
import hashlib
import json
import os
import shutil
import signal
import subprocess
import threading
import uuid
import time

import psutil
import pytest

from campaign_support import (ALGORITHMS, MODULE_DIR, PACKAGE_PARENT, RUNTIME_KEYS, SIM, command, env,
                              grid, load, manifest_of, needs_sim, own_world, run_cli, sequential,
                              simulators_under, start_cli, wait_gone, without_runtimes, write_json)
from veskari_campaign import parse_descriptions
from veskari_campaign._util import module_json

pytestmark = needs_sim


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The sequential run of the shared descriptions."""
    directory = tmp_path_factory.mktemp("sequential")
    descriptions = parse_descriptions(grid(seeds=2, trials=2))
    document, path = sequential(descriptions, directory)
    return descriptions, document, path


def test_module_writes_what_the_campaign_writes(reference):
    """The merged document's text form is the module's own, byte for byte."""
    _, document, path = reference
    with open(path, encoding="utf-8") as f:
        assert module_json(document) == f.read()


class Listeners(threading.Thread):
    """Collects the listening addresses of a process and its descendants
    while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.addresses = set()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                root = psutil.Process(self.pid)
                for p in [root] + root.children(recursive=True):
                    for c in p.connections(kind="inet"):
                        if c.status == psutil.CONN_LISTEN:
                            self.addresses.add((p.pid, c.laddr.ip, c.laddr.port))
            except (psutil.NoSuchProcess, psutil.AccessDenied):
                pass
            time.sleep(0.05)


@pytest.mark.parametrize("workers", [1, 2])
def test_local_campaign(tmp_path, reference, workers):
    descriptions, document, _ = reference
    out = tmp_path / "out"
    spec = write_json(tmp_path / "descriptions.json", grid(seeds=2, trials=2))
    process = start_cli("Chatty", spec, out, "--workers", str(workers), cwd=str(tmp_path))
    listeners = Listeners(process.pid)
    listeners.start()
    stdout, stderr = process.communicate(timeout=240)
    listeners.stop.set()
    listeners.join()
    assert process.returncode == 0, stderr

    # Loopback only: Dask's HTTP endpoints and the simulators.
    assert listeners.addresses
    assert {ip for _, ip, _ in listeners.addresses} == {"127.0.0.1"}

    merged = load(out / "results.json")
    assert without_runtimes(merged) == without_runtimes(document)
    assert all(isinstance(t[k], (float, type(None))) for b in merged["Benchmarks"]
               for t in b["Results"] for k in RUNTIME_KEYS)

    # The module's console lines and the algorithm's own prints go to the
    # logs, not to the terminal; the terminal gets one line per description.
    assert "## Trial" not in stdout + stderr and "chatty" not in stdout + stderr
    done_lines = [line for line in stderr.splitlines() if line.startswith("done #")]
    assert len(done_lines) == len(descriptions)
    assert "\r" not in stderr   # not a terminal: plain lines
    assert "%d workers" % workers in done_lines[-1]
    log = (out / "logs" / "00001.log").read_text()
    assert "## Trial: '1'" in log and "chatty init" in log and "chatty warning" in log

    manifest = manifest_of(out)
    assert manifest["scheduler"] == "local"
    assert manifest["workers"]["count"] == workers and manifest["workers"]["default"] is False
    assert manifest["workers"]["cores"] >= 1
    assert manifest["summary"] == {"total": 4, "finished": 4, "failed": 0, "not_run": 0}
    assert manifest["simulator"]["lockstep"] == 0.02 and len(manifest["simulator"]["sha256"]) == 64
    assert manifest["algorithm"]["class"] == "Chatty"
    assert manifest["algorithm"]["file"] == ALGORITHMS
    ports = set()
    for i, entry in enumerate(manifest["descriptions"]):
        assert entry["status"] == "finished" and entry["attempts"] == 1 and entry["error"] is None
        assert entry["description"] == descriptions[i]
        assert (out / entry["log"]).is_file()
        ports.add((entry["worker"], entry["simulator_port"]))
        # The map is of the very obstacles that were flown through.
        world = load(out / entry["map"])
        assert world["name"] == descriptions[i]["world_name"]
        for trial in merged["Benchmarks"][i]["Results"]:
            assert trial["Metrics"]["procedural_digest"] == world["procedural_digest"]
    assert len(os.listdir(out / "maps")) == len(descriptions)   # one per distinct content
    assert len({w for w, _ in ports}) == workers   # each worker keeps its one simulator
    assert len(ports) == workers

    with open(out / "trials.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == sum(d["trials"] for d in descriptions)
    # One status vocabulary (the simulator's own words left out), what a
    # pandas user groups by, units in the names.
    assert not {"status", "metrics.status", "metrics.failure_reason", "metrics.outcome"} & set(rows[0])
    for row in rows:
        i, t = int(row["description_index"]), int(row["trial_index"])
        trial = merged["Benchmarks"][i]["Results"][t]
        (location,) = descriptions[i]["procedural_descriptions"]
        assert row["outcome"] == trial["Metrics"]["outcome"] and row["algorithm"] == "Chatty"
        assert row["world_name"] == descriptions[i]["world_name"]
        assert int(row["seed"]) == location["seed"]
        assert float(row["procedural.%s.radius" % location["procedural_location"]]) == location["radius"]
        assert json.loads(row["procedural_descriptions"]) == descriptions[i]["procedural_descriptions"]
        assert float(row["algorithm_runtime_mean_ms"]) == trial["AlgorithmRuntimeMean"]
        assert row["metrics.procedural_digest"] == trial["Metrics"]["procedural_digest"]
        assert row["log"] == "logs/%05d.log" % i
        # One timed tick per lockstep poll of the flight.
        assert abs(int(row["tick_count"]) - trial["Metrics"]["flight_time"] / 0.02) <= 1
        assert 0 < float(row["tick_median_us"]) <= float(row["tick_p99_us"])
        assert float(row["tick_mean_us"]) > 0

    assert wait_gone(tmp_path) == []


def test_rerun_of_a_finished_campaign_runs_nothing(tmp_path):
    """Also when the descriptions file was only reformatted."""
    out = tmp_path / "out"
    spec = write_json(tmp_path / "d.json", grid(seeds=1, trials=1, far=False))
    assert run_cli("Straight", spec, out, "--workers", "1", cwd=str(tmp_path)).returncode == 0
    record = out / "records" / "00000.json"
    before = (record.read_bytes(), record.stat().st_mtime_ns)
    # Spelled differently, the same descriptions: the same campaign.
    expanded = parse_descriptions(load(spec))
    with open(spec, "w") as f:
        json.dump(expanded, f, indent=2)
    again = run_cli("Straight", spec, out, "--workers", "1", cwd=str(tmp_path))
    assert again.returncode == 0
    assert "all 1 descriptions had finished before" in again.stderr
    assert (record.read_bytes(), record.stat().st_mtime_ns) == before
    assert len(manifest_of(out)["runs"]) == 2


def test_algorithm_exception_is_a_counted_error_not_retried(tmp_path):
    """A trial whose `_tick` raises is an `error`: in trials.csv with the
    exception, in results.json as a failed trial, in the rates and in the
    pairing against a working algorithm; the trials before and after it are
    flown as a clean run flies them, and the description is not run again."""
    spec = write_json(tmp_path / "d.json", grid(seeds=2, trials=3, far=False))
    flaky, straight = tmp_path / "flaky", tmp_path / "straight"
    done = run_cli("RaisesOnSecondTrial", spec, flaky, "--workers", "2", cwd=str(tmp_path))
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert "2 trials of 2 descriptions ended in the algorithm's exception (outcome error, " \
           "tracebacks in the logs):" in lines
    assert "  #0 open_field/short_hop seed 1: trial 1: ValueError in _tick: no way through; see %s" \
        % (flaky / "logs" / "00000.log") in lines
    manifest = manifest_of(flaky)
    assert [(e["status"], e["attempts"]) for e in manifest["descriptions"]] == [("finished", 1)] * 2
    assert manifest["runs"][-1]["exit_status"] == 1
    with open(flaky / "trials.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(r["description_index"], r["trial_index"], r["outcome"], r["error_type"],
             r["error_message"]) for r in rows] == [
        (str(i), str(t), "error" if t == 1 else "completed", "ValueError" if t == 1 else "",
         "no way through" if t == 1 else "") for i in range(2) for t in range(3)]
    first = load(flaky / "results.json")["Benchmarks"][0]
    assert first["Results"][1]["MissionStatus"] == "Failed"
    assert first["Results"][1]["Metrics"]["hook"] == "_tick"
    assert first["Results"][2]["Metrics"] == first["Results"][0]["Metrics"]   # a fresh run flew it
    assert first["CollisionPercentage"] == 1 / 3
    log = (flaky / "logs" / "00000.log").read_text()
    assert "Traceback" in log and log.count("starting benchmark") == 2

    assert run_cli("Straight", spec, straight, "--workers", "2", cwd=str(tmp_path)).returncode == 0
    from veskari_campaign.report import build_report
    report = build_report([str(flaky), str(straight)], str(tmp_path / "report"), max_maps=0)
    overall = report.rates["all worlds and missions"]
    # Per seed: one completed flight (flown twice alike) and one error; the
    # straight one's three trials are one flight.
    assert (overall["flaky"]["error"].events, overall["flaky"]["success"].trials) == (2, 4)
    assert overall["straight"]["success"].trials == 2
    (_, _, per), = report.pairs
    pair = per["all worlds and missions"]
    assert (pair.difference, pair.wins_first, pair.wins_second) == (-0.5, 0, 2)
    page = (tmp_path / "report" / "index.html").read_text()
    assert "Trials that did not fly cleanly" in page and "ValueError in _tick: no way through" in page
    assert wait_gone(tmp_path) == []


def test_algorithm_whose_constructor_raises_errs_every_trial(tmp_path):
    spec = write_json(tmp_path / "d.json", [{"world_name": "open_field", "mission_name": "short_hop",
                                             "trials": 2}])
    done = run_cli("RaisesInItsConstructor", spec, tmp_path / "out", "--workers", "1",
                   cwd=str(tmp_path))
    assert done.returncode == 1
    assert "trial 0, 1: LookupError in __init__: no settings for this machine" in done.stderr
    (entry,) = manifest_of(tmp_path / "out")["descriptions"]
    assert (entry["status"], entry["attempts"]) == ("finished", 1)


def test_own_worlds_folder_and_an_edited_world_refused_on_resume(tmp_path):
    """--worlds: every simulator of the campaign loads the given folder, and
    each world file flown in is part of the campaign: edited, the rerun is
    refused, naming the world and what changed."""
    worlds, path, world = own_world(tmp_path)
    spec = write_json(tmp_path / "d.json", [{"world_name": "my_field", "mission_name": "short_hop",
                                             "trials": 1}])
    out = tmp_path / "out"
    done = run_cli("Straight", spec, out, "--workers", "1", "--worlds", worlds, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    manifest = manifest_of(out)
    assert manifest["identity"]["worlds"] == {"my_field": digest}
    assert manifest["worlds"]["files"]["my_field"]["file"] == path
    assert manifest["runs"][-1]["worlds"] == {"dir": worlds, "sha256": {"my_field": digest}}
    assert "--worlds %s" % worlds in manifest["command"]
    assert load(out / "results.json")["Benchmarks"][0]["WorldName"] == "my_field"
    assert load(out / manifest["descriptions"][0]["map"])["name"] == "my_field"

    world["missions"][0]["goal"][0] -= 5
    write_json(path, world)
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    again = run_cli("Straight", spec, out, "--workers", "1", "--worlds", worlds, cwd=str(tmp_path))
    assert again.returncode == 2
    (line,) = again.stderr.splitlines()
    assert "cannot resume the campaign in %s: the world 'my_field' changed (%s: mission 'short_hop'; " \
           "sha256 %s -> " % (out, path, digest[:12]) in line
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


@pytest.mark.slow
@pytest.mark.timeout(400)
def test_failing_description_is_retried_then_counted_while_the_rest_finish(tmp_path):
    """A runner that dies is no answer of the algorithm: retried, then failed
    for good, its trials errors in every output."""
    descriptions = [
        {"world_name": "open_field", "mission_name": "short_hop", "trials": 1},
        {"world_name": "forest", "mission_name": "cross_forest", "trials": 2},
        {"world_name": "open_field", "mission_name": "short_hop", "trials": 2},
    ]
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    done = run_cli("KillsItself", spec, out, "--workers", "2", cwd=str(tmp_path))
    assert done.returncode == 1
    assert "1 of 3 descriptions failed (their trials count as errors):" in done.stderr
    assert "  #1 forest/cross_forest: worker " in done.stderr
    assert "the runner process died (killed by SIGKILL); see %s" % (out / "logs" / "00001.log") \
        in done.stderr

    manifest = manifest_of(out)
    entries = manifest["descriptions"]
    assert [e["status"] for e in entries] == ["finished", "failed", "finished"]
    assert entries[1]["attempts"] == 3 and len(entries[1]["errors"]) == 3
    assert manifest["runs"][-1]["exit_status"] == 1
    assert (out / entries[1]["log"]).read_text().count("== attempt") == 3
    merged = load(out / "results.json")
    assert [len(b["Results"]) for b in merged["Benchmarks"]] == [1, 2, 2]
    assert all(r["Metrics"]["outcome"] == "error" for r in merged["Benchmarks"][1]["Results"])
    with open(out / "trials.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["outcome"] for r in rows] == ["completed", "error", "error", "completed", "completed"]
    assert sorted(os.listdir(out / "records")) == ["00000.json", "00002.json"]
    assert wait_gone(tmp_path) == []


@pytest.mark.slow
@pytest.mark.timeout(300)
def test_stalled_description_times_out_and_its_runner_goes(tmp_path):
    spec = write_json(tmp_path / "d.json", grid(seeds=1, trials=1))
    out = tmp_path / "out"
    done = run_cli("Stalls", spec, out, "--workers", "1", "--timeout", "3", "--retries", "0",
                   cwd=str(tmp_path))
    assert done.returncode == 1
    assert "the description did not finish within 3 s" in done.stderr
    assert [e["status"] for e in manifest_of(out)["descriptions"]] == ["finished", "failed"]
    assert wait_gone(tmp_path) == []


@pytest.mark.slow
@pytest.mark.timeout(300)
def test_description_past_its_default_wall_clock_limit_fails_and_its_simulator_is_replaced(tmp_path):
    """No --timeout: the limit comes from the mission's time limit (1 s of
    simulated time here) and the lockstep step, and a `_tick` that sleeps
    cannot hold the campaign for ever."""
    worlds, path, world = own_world(tmp_path)
    (long_hop,) = [m for m in world["missions"] if m["name"] == "long_hop"]
    long_hop["time_limit"] = 1
    write_json(path, world)
    spec = write_json(tmp_path / "d.json", [
        {"world_name": "my_field", "mission_name": "long_hop", "trials": 1},     # Stalls sleeps
        {"world_name": "my_field", "mission_name": "short_hop", "trials": 1}])
    out = tmp_path / "out"
    done = run_cli("Stalls", spec, out, "--workers", "1", "--retries", "0", "--worlds", worlds,
                   cwd=str(tmp_path))
    assert done.returncode == 1, done.stderr
    said = ("the description did not finish within 75 s, its default wall-clock limit (60 s + 1 "
            "trial x (10 s + 1 s mission time limit / 0.02 s lockstep step x 0.1 s)); --timeout "
            "sets another")
    assert said in done.stderr
    entries = manifest_of(out)["descriptions"]
    assert [e["status"] for e in entries] == ["failed", "finished"]
    assert said in entries[0]["error"]
    with open(out / "trials.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["outcome"] for r in rows] == ["error", "completed"] and said in rows[0]["error_message"]
    assert load(out / "results.json")["Benchmarks"][0]["Results"][0]["MissionStatus"] == "Failed"
    # The next description flew on a fresh simulator.
    first_port = (out / "logs" / "00000.log").read_text().split("(simulator port ")[1].split(")")[0]
    assert load(out / "records" / "00001.json")["simulator_port"] != int(first_port)
    assert wait_gone(tmp_path) == []


@pytest.mark.slow
@pytest.mark.timeout(300)
@pytest.mark.parametrize("signal_number", [signal.SIGKILL, signal.SIGSTOP], ids=["dies", "stalls"])
def test_simulator_lost_mid_description_fails_it_with_the_module_error_then_it_reruns(
        tmp_path, signal_number):
    descriptions = parse_descriptions(grid(seeds=1, trials=3, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    process = start_cli("Slow", spec, out, "--workers", "1", cwd=str(tmp_path))

    def simulator():
        found = simulators_under(tmp_path)
        return found[0] if found else None
    # Killed in its first trial, while the module waits on it.
    first = None
    deadline = time.monotonic() + 120
    while first is None and time.monotonic() < deadline:
        first = simulator()
        time.sleep(0.05)
    assert first is not None
    time.sleep(0.5)
    first.send_signal(signal_number)
    stdout, stderr = process.communicate(timeout=240)
    assert process.returncode == 0, stderr
    (entry,) = manifest_of(out)["descriptions"]
    assert entry["attempts"] == 2
    assert "RuntimeError: rpc::timeout" in entry["errors"][0]
    if signal_number == signal.SIGKILL:
        assert "the simulator had exited" in entry["errors"][0]
    assert not first.is_running() or first.status() == "zombie"   # a stalled one is ended too
    reference, _ = sequential(descriptions, tmp_path / "seq", algorithm="Slow")
    assert without_runtimes(load(out / "results.json")) == without_runtimes(reference)
    assert wait_gone(tmp_path) == []


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_one_description_at_a_time_per_simulator(tmp_path):
    """Checked, not assumed: a worker that is handed two descriptions at
    once (here: two threads and no resource limit) refuses the second
    instead of letting both drive one simulator."""
    from distributed import Client, LocalCluster
    from veskari_campaign import veskari_module
    from veskari_campaign._util import package_sha256, sha256_file
    from veskari_campaign.messages import Expect, PluginConfig, Task
    from veskari_campaign.worker import PLUGIN_NAME, CampaignPlugin, run_description
    config = PluginConfig(algorithm={"file": ALGORITHMS, "module": None, "class": "Slow"},
                          simulator=SIM, lockstep=0.02, python_path=[MODULE_DIR, PACKAGE_PARENT],
                          cwd=str(tmp_path))
    expect = Expect(module_sha256=veskari_module.identity()["sha256"],
                    algorithm_sha256=sha256_file(ALGORITHMS), campaign_sha256=package_sha256())
    (description,) = parse_descriptions(grid(seeds=1, trials=1, far=False))
    tasks = [Task(index=i, attempt=1, description=description, expect=expect).to_json()
             for i in range(2)]
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0") \
            as cluster, Client(cluster, set_as_default=False) as client:
        client.register_worker_plugin(CampaignPlugin(config), name=PLUGIN_NAME)
        replies = client.gather(client.map(run_description, tasks, pure=False))
    assert sorted(r["status"] for r in replies) == ["finished", "refused"]
    refused = [r for r in replies if r["status"] == "refused"][0]
    assert "was given a second description while its simulator runs one" in refused["error"]
    assert wait_gone(tmp_path) == []


def test_python_api_with_a_class_imported_by_the_script(tmp_path):
    """run_campaign(Class, [...], out) from a script: the runners import the
    class's module as the script did (from a directory the script put on
    sys.path), and the process's Dask configuration is intact afterwards."""
    script = tmp_path / "study.py"
    script.write_text(
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import dask\n"
        "from campaign_algorithms import Straight\n"
        "from veskari_campaign import run_campaign\n"
        "if __name__ == '__main__':\n"
        "    result = run_campaign(Straight, [{'world_name': 'open_field', 'mission_name': 'short_hop',\n"
        "                                      'trials': 1}], 'out', workers=1, progress=False)\n"
        "    print(result.exit_status, result.finished, dask.config.get('distributed.scheduler.allowed-failures'))\n"
        % os.path.dirname(ALGORITHMS))
    import subprocess
    from campaign_support import PYTHON, env
    done = subprocess.run([PYTHON, str(script)], cwd=str(tmp_path), env=env(), capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "[0]", "3"]
    manifest = manifest_of(tmp_path / "out")
    assert manifest["algorithm"]["reference"] == "campaign_algorithms:Straight"
    assert manifest["algorithm"]["file"] == ALGORITHMS
    assert manifest["command"].endswith("study.py")


def test_scratch_folders_of_dead_campaign_processes_are_swept_at_start(tmp_path):
    """A driver or worker killed leaves its runners' scratch folders (in
    /dev/shm) and its name check's (in the temporary folder); the next
    campaign removes those whose owner is gone, and only this user's."""
    from veskari_campaign._util import SCRATCH_PREFIX, _start_time
    if not os.access("/dev/shm", os.W_OK | os.X_OK):
        pytest.skip("no writable /dev/shm: the runners' scratch goes elsewhere")
    gone = subprocess.Popen(["true"])
    gone.wait()
    me = os.getpid()

    def folder(parent, owner, started, kind=""):
        path = os.path.join(str(parent), "%s%s%d-%d-test%s" % (SCRATCH_PREFIX, kind, owner, started,
                                                                uuid.uuid4().hex[:8]))
        os.makedirs(os.path.join(path, "run"))
        return path
    dead = folder("/dev/shm", gone.pid, 1)
    dead_check = folder(tmp_path, gone.pid, 1, kind="check-")
    reused_pid = folder("/dev/shm", me, _start_time(me) + 1)   # its pid now another process's
    live = folder("/dev/shm", me, _start_time(me))
    others = folder("/dev/shm", gone.pid, 1)
    os.chown(others, 65534, 65534)
    try:
        spec = write_json(tmp_path / "d.json", [{"world_name": "open_field",
                                                 "mission_name": "short_hop", "trials": 1}])
        done = subprocess.run(command("Straight", spec, tmp_path / "out", "--workers", "1"),
                              env=dict(env(), TMPDIR=str(tmp_path)), cwd=str(tmp_path),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
        assert done.returncode == 0, done.stderr
        assert not os.path.exists(dead) and not os.path.exists(dead_check)
        assert not os.path.exists(reused_pid)
        assert os.path.isdir(live) and os.path.isdir(others)
    finally:
        for path in (dead, dead_check, reused_pid, live, others):
            shutil.rmtree(path, ignore_errors=True)
