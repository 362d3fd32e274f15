"""Campaigns on a hand-started Dask scheduler with dask-worker processes on
loopback, started exactly as the README says: the same merged document as a
sequential run, a worker killed mid-campaign, what the runners inherit, and
workers that still run other campaign code, a scheduler lost."""
import csv
import json
import os
import shutil
import signal
import subprocess
import time

import psutil
import pytest

from campaign_support import (PACKAGE_PARENT, PYTHON, grid, kill_tree, load, manifest_of, needs_sim,
                              own_world, processes_under, runners_under, sequential, simulators_under,
                              start_cli, wait_for, without_runtimes, write_json)
import campaign_support
from veskari_campaign import parse_descriptions

pytestmark = [needs_sim, pytest.mark.slow, pytest.mark.timeout(400)]


class HandStartedCluster:
    """dask-scheduler and dask-worker processes (with their nannies), all
    listening on 127.0.0.1 only."""

    def __init__(self, directory, workers=2, package_parent=PACKAGE_PARENT):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.env = campaign_support.env()
        self.env["PYTHONPATH"] = self.env["PYTHONPATH"].replace(PACKAGE_PARENT, package_parent)
        self.processes = []
        self.nannies = []
        try:
            self._start_all(workers)
        except BaseException:
            self.stop()
            raise

    def _start_all(self, workers):
        scheduler_file = os.path.join(self.directory, "scheduler.json")
        self.processes = [self._start(
            "dask_scheduler", "--host", "127.0.0.1", "--port", "0",
            "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file)]
        wait_for(lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file),
                 what="the scheduler file")
        with open(scheduler_file) as f:
            self.address = json.load(f)["address"]
        for n in range(workers):
            self.add_worker(wait=False)
        wait_for(lambda: len(self.workers()) == workers, what="%d workers" % workers)

    def add_worker(self, package_parent=None, wait=True):
        """One more dask-worker; `package_parent`: where it imports
        veskari_campaign from, when not where the others do."""
        n = len(self.nannies)
        env = dict(self.env)
        if package_parent is not None:
            env["PYTHONPATH"] = env["PYTHONPATH"].replace(PACKAGE_PARENT, package_parent)
        nanny = self._start(
            "dask_worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
            "--dashboard-address", "127.0.0.1:0", "--name", "w%d" % n,
            "--local-directory", os.path.join(self.directory, "w%d" % n), env=env)
        self.nannies.append(nanny)
        self.processes.append(nanny)
        if wait:
            wait_for(lambda: len(self.workers()) == n + 1, what="%d workers" % (n + 1))

    def _start(self, program, *args, env=None):
        return subprocess.Popen([PYTHON, "-m", "distributed.cli." + program, *args],
                                env=env or self.env, cwd=self.directory, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def workers(self):
        """The worker processes: the nannies' children that run Python."""
        found = []
        for nanny in self.nannies:
            try:
                found += [c for c in psutil.Process(nanny.pid).children()
                          if "spawn_main" in " ".join(c.cmdline())]
            except psutil.NoSuchProcess:
                pass
        return found

    def runners(self):
        return runners_under(self.directory)

    def simulators(self):
        return simulators_under(self.directory)

    def stop(self):
        for p in reversed(self.processes):
            p.send_signal(signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = HandStartedCluster(tmp_path_factory.mktemp("cluster"), workers=2)
    yield c
    c.stop()


def listening(processes):
    addresses = set()
    for p in processes:
        try:
            addresses |= {c.laddr.ip for c in p.connections(kind="inet")
                          if c.status == psutil.CONN_LISTEN}
        except psutil.NoSuchProcess:
            pass
    return addresses


def environment(process):
    with open("/proc/%d/environ" % process.pid, "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


def test_scheduler_campaign_survives_a_killed_worker(tmp_path, cluster):
    descriptions = parse_descriptions(grid(seeds=3, trials=1))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    process = start_cli("Slow", spec, out, "--scheduler", cluster.address, cwd=str(tmp_path))

    # Both workers have started their runner and simulator.
    wait_for(lambda: len(cluster.runners()) == 2 and len(cluster.simulators()) == 2,
             what="two runners with their simulators")
    # The nanny's memory setting that slowed `_tick` several times over
    # reaches the workers, never the runners that run the algorithm.
    assert all(environment(w).get(b"MALLOC_TRIM_THRESHOLD_") == b"65536" for w in cluster.workers())
    assert all(b"MALLOC_TRIM_THRESHOLD_" not in environment(r) for r in cluster.runners())
    assert listening(processes_under(cluster.directory)) == {"127.0.0.1"}

    # One worker dies while it runs a description.
    wait_for(lambda: os.path.isdir(out / "records") and os.listdir(out / "records"),
             seconds=120, what="a finished description")
    victim = cluster.workers()[0]
    victim.send_signal(signal.SIGKILL)
    stdout, stderr = process.communicate(timeout=300)
    assert process.returncode == 0, stderr

    reference, _ = sequential(descriptions, tmp_path / "seq", algorithm="Slow")
    assert without_runtimes(load(out / "results.json")) == without_runtimes(reference)
    manifest = manifest_of(out)
    assert manifest["scheduler"] == cluster.address
    assert manifest["workers"]["count"] == 2
    assert all(e["status"] == "finished" for e in manifest["descriptions"])
    # The unregistered plugin takes the runners and simulators with it; the
    # killed worker's went with it.
    wait_for(lambda: not cluster.runners() and not cluster.simulators(), seconds=30,
             what="the runners to end")


def test_own_worlds_folder_reaches_the_workers_and_the_campaign_ends_cleanly(tmp_path, cluster):
    """--worlds goes to every worker's simulator through the plugin; the
    driver leaves no asyncio complaint behind and does not linger."""
    worlds, path, _ = own_world(tmp_path)
    spec = write_json(tmp_path / "d.json", [{"world_name": "my_field", "mission_name": "short_hop",
                                             "trials": 1}] * 3)
    out = tmp_path / "out"
    process = start_cli("Straight", spec, out, "--scheduler", cluster.address, "--worlds", worlds,
                        "--no-progress", cwd=str(tmp_path))
    stdout, stderr = process.communicate(timeout=240)
    assert process.returncode == 0, stderr
    assert stderr.splitlines() == [
        "warning: %s is plain TCP: anyone who can reach that scheduler runs any code on its "
        "workers, as their user; use tls:// (README \"On a Dask cluster\")" % cluster.address,
        "3 of 3 descriptions finished; results in %s" % (out / "results.json")]
    assert {b["WorldName"] for b in load(out / "results.json")["Benchmarks"]} == {"my_field"}
    manifest = manifest_of(out)
    assert manifest["runs"][-1]["worlds"]["dir"] == worlds
    assert manifest["worlds"]["files"]["my_field"]["file"] == path
    record = load(out / "records" / "00000.json")
    assert record["simulator"]["worlds_dir"] == worlds
    assert record["simulator"]["world_sha256"] == manifest["identity"]["worlds"]["my_field"]
    wait_for(lambda: not cluster.runners() and not cluster.simulators(), seconds=30,
             what="the runners to end")


def older_package(directory):
    """A copy of veskari_campaign with an edit: what a worker started before
    the edit still runs. Returns the folder to put on its path."""
    copy = directory / "old" / "veskari_campaign"
    shutil.copytree(os.path.join(PACKAGE_PARENT, "veskari_campaign"), str(copy),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(copy / "progress.py", "a") as f:
        f.write("# an older edit\n")
    return str(directory / "old")


def test_workers_running_other_campaign_code_are_refused(tmp_path):
    """Workers started by hand before an edit keep the old code: with no
    other worker, the campaign stops."""
    older_package(tmp_path)
    stale = HandStartedCluster(tmp_path / "cluster", workers=1, package_parent=str(tmp_path / "old"))
    try:
        spec = write_json(tmp_path / "d.json", grid(seeds=1, trials=1, far=False))
        process = start_cli("Straight", spec, tmp_path / "out", "--scheduler", stale.address,
                            cwd=str(tmp_path))
        stdout, stderr = process.communicate(timeout=240)
    finally:
        stale.stop()
    assert process.returncode == 1
    assert "runs other veskari_campaign code than the driver: restart the workers" in stderr
    assert manifest_of(tmp_path / "out")["summary"]["finished"] == 0


def test_description_that_keeps_killing_workers_fails_while_the_rest_finish(tmp_path):
    descriptions = [{"world_name": "open_field", "mission_name": "short_hop", "trials": 1},
                    {"world_name": "forest", "mission_name": "cross_forest", "trials": 1},
                    {"world_name": "open_field", "mission_name": "short_hop", "trials": 2},
                    {"world_name": "open_field", "mission_name": "short_hop", "trials": 3}]
    spec = write_json(tmp_path / "d.json", descriptions)
    deadly = HandStartedCluster(tmp_path / "cluster", workers=2)
    try:
        process = start_cli("KillsItsWorker", spec, tmp_path / "out", "--scheduler", deadly.address,
                            cwd=str(tmp_path))
        stdout, stderr = process.communicate(timeout=300)
    finally:
        deadly.stop()
    assert process.returncode == 1, stderr
    assert "1 of 4 descriptions failed (their trials count as errors):" in stderr
    assert "#1 forest/cross_forest: Dask: the worker running it died each of the 4 times it ran" in stderr
    manifest = manifest_of(tmp_path / "out")
    assert [e["status"] for e in manifest["descriptions"]] == ["finished", "failed", "finished", "finished"]


def test_lost_scheduler_ends_the_campaign_in_bounded_time_with_its_outputs(tmp_path):
    """The hand-started scheduler killed mid-campaign: its workers go with it,
    and the driver, after Dask's reconnect window, writes what finished and
    stops with one line instead of waiting for ever."""
    from veskari_campaign.cluster import CONNECT_SECONDS
    descriptions = parse_descriptions(grid(seeds=30, trials=1, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    doomed = HandStartedCluster(tmp_path / "cluster", workers=2)
    process = None
    try:
        process = start_cli("Slow", spec, out, "--scheduler", doomed.address, "--no-progress",
                            cwd=str(tmp_path))
        wait_for(lambda: os.path.isdir(out / "records") and os.listdir(out / "records"),
                 seconds=120, what="a finished description")
        doomed.processes[0].send_signal(signal.SIGKILL)
        killed = time.monotonic()
        stdout, stderr = process.communicate(timeout=CONNECT_SECONDS + 60)
        took = time.monotonic() - killed
    finally:
        if process is not None and process.poll() is None:
            kill_tree(process)
            process.wait()
        doomed.stop()
    assert process.returncode == 1, stderr
    assert took < CONNECT_SECONDS + 15
    assert "Traceback" not in stderr
    stopped = [line for line in stderr.splitlines() if line.startswith("campaign stopped: ")]
    assert len(stopped) == 1 and stopped[0].startswith(
        "campaign stopped: lost the Dask scheduler %s: its connection closed and it did not come "
        "back within " % doomed.address), stderr
    manifest = manifest_of(out)
    summary = manifest["summary"]
    assert summary["total"] == len(descriptions) and summary["finished"] >= 1
    assert summary["finished"] + summary["not_run"] == len(descriptions)
    assert manifest["runs"][-1]["exit_status"] == 1
    assert "%d of %d descriptions finished" % (summary["finished"], len(descriptions)) in stderr
    assert len(load(out / "results.json")["Benchmarks"]) == len(descriptions)
    with open(out / "trials.csv", newline="") as f:
        assert len(list(csv.DictReader(f))) == len(descriptions)


def test_stale_worker_joining_mid_campaign_is_left_out_and_the_campaign_completes(tmp_path):
    descriptions = parse_descriptions(grid(seeds=12, trials=1, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    mixed = HandStartedCluster(tmp_path / "cluster", workers=1)
    try:
        process = start_cli("Slow", spec, out, "--scheduler", mixed.address, "--no-progress",
                            cwd=str(tmp_path))
        wait_for(lambda: os.path.isdir(out / "records") and os.listdir(out / "records"),
                 seconds=120, what="a finished description")
        mixed.add_worker(package_parent=older_package(tmp_path))
        assert process.poll() is None   # it joined while descriptions were left to run
        stdout, stderr = process.communicate(timeout=300)
    finally:
        mixed.stop()
    assert process.returncode == 0, stderr
    warnings = [line for line in stderr.splitlines() if line.startswith("warning: worker ")]
    assert len(warnings) == 1 and warnings[0].endswith(
        "runs other veskari_campaign code than the driver: restart the workers after an update; "
        "it is left out, the descriptions go to the other workers"), stderr
    manifest = manifest_of(out)
    assert all(e["status"] == "finished" for e in manifest["descriptions"])
    # Every description ran on the one healthy worker, none on the stale one.
    stale_address = warnings[0].split()[2]
    ran_on = {e["worker"] for e in manifest["descriptions"]}
    assert len(ran_on) == 1 and stale_address not in ran_on
