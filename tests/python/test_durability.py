"""The results file survives what a long run meets: the process killed at
any point (SIGKILL, and SIGTERM and SIGHUP, which `timeout`, a batch
scheduler or a closed terminal send), and writes that fail (a full disk, a
file-size limit, the output directory gone). Killed runs go against the
reference simulator; write failures against the fake one, in a child process
that can be limited and given its own mounts."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from child import child_command

ENDED = "## Benchmark Ended"
TRIAL = re.compile(r"^## Trial: '\d+'$")


def results_name(directory):
    return re.escape(str(directory)) + r"/Veskari_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d(_\d+)?\.json"


# Three descriptions of short flights, seven trials in all.
FLIGHTS = [["open_field", "short_hop", [], 3],
           ["open_field", "short_hop", [["field_center", 10.0, 3]], 2],
           ["forest", "cross_forest", [["north_edge", 5.0, 1]], 2]]

# When each kill strikes: after that many "## Trial" lines (0: after
# "starting benchmark"), then after this many seconds. A trial flies for
# about 50 ms here (the first one loads for longer), so the kills land at
# the start, in the middle and near the end of trials, and past the end.
KILL_POINTS = [(0, 0.0), (1, 0.0), (1, 0.2), (2, 0.02), (3, 0.04), (4, 0.01), (5, 0.03), (6, 0.045), (7, 0.3)]


def run_until(config, trial_lines, delay, signum):
    """Starts the benchmark, kills it at the point given, and returns every
    line it printed."""
    proc = subprocess.Popen(child_command(config), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    lines = []
    try:
        seen = 0
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            seen += TRIAL.match(lines[-1]) is not None
            if lines[-1] == "starting benchmark" and trial_lines == 0 or TRIAL.match(lines[-1]) and seen == trial_lines:
                time.sleep(delay)
                proc.send_signal(signum)
                break
        lines += proc.stdout.read().splitlines()
    finally:
        proc.kill()
        proc.wait(timeout=30)
    return lines


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_killed_run_keeps_every_finished_trial(reference_sim, module_dir, tmp_path, signum):
    for number, (trial_lines, delay) in enumerate(KILL_POINTS):
        out = tmp_path / str(number)
        config = {"module_dir": module_dir, "action": "run", "port": reference_sim, "out": str(out),
                  "descriptions": FLIGHTS, "algorithm": "position"}
        lines = run_until(config, trial_lines, delay, signum)
        point = "killed after %d trial lines and %.2f s: %s" % (trial_lines, delay, lines)
        assert "starting benchmark" in lines, point
        names = os.listdir(str(out))
        results = [n for n in names if re.fullmatch(r"Veskari_.*\.json", n)]
        assert len(results) == 1, point
        # Only a temporary file of a write cut short may lie beside it.
        assert all(n.startswith(".Veskari_") and n.endswith(".tmp") for n in names if n not in results), names
        with open(str(out / results[0]), encoding="utf-8") as f:
            document = json.load(f)
        kept = [r for d in document["Benchmarks"] for r in d["Results"]]
        started = sum(1 for line in lines if TRIAL.match(line))
        # Every trial whose line was followed by the next trial's line.
        assert len(kept) >= max(0, started - 1), point
        if ENDED in lines:
            assert len(kept) == 7
        for finished in document["Benchmarks"][:-1]:
            assert "CollisionPercentage" in finished


# ------------------------------------------------------------ failed writes

METRICS = json.dumps({"path": "x" * 160000})  # each trial adds 160 kB to the document


def can_mount_tmpfs(tmp_path):
    probe = tmp_path / "probe"
    probe.mkdir()
    try:
        done = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m tmpfs "$0"', str(probe)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


# How each write fails, the reason the error gives, and the trials the file
# keeps. With 160 kB trials a 1 MiB disk holds the file of two trials beside
# the temporary file of three, not the file of three beside that of four; a
# 500 kB size limit holds three.
WRITE_FAILURES = {
    "full disk": ({}, "No space left on device", 3),
    "file size limit": ({"fsize": 500000}, "File too large", 3),
    "directory removed": ({"remove_out_at": 2}, "No such file or directory", None),
}


@pytest.mark.parametrize("failure", list(WRITE_FAILURES))
def test_failed_write_ends_the_run_naming_the_path(sim, module_dir, tmp_path, failure):
    extra, reason, kept = WRITE_FAILURES[failure]
    sim.reply("get_metric_results", METRICS)
    out = tmp_path / "out"
    config = dict({"module_dir": module_dir, "action": "run", "port": sim.port, "out": str(out),
                   "descriptions": [["W", "M", [], 10]], "algorithm": "idle"}, **extra)
    command = child_command(config)
    if failure == "full disk":
        if not can_mount_tmpfs(tmp_path):
            pytest.skip("cannot mount a tmpfs here (unshare -m and mount need CAP_SYS_ADMIN)")
        out.mkdir()
        # The mount lives in the child's own namespace and ends with it.
        command = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"',
                   str(out)] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 1, done.stderr
    assert ENDED not in done.stdout
    [error] = [line for line in lines if line.startswith("error ")]
    assert re.fullmatch("error RuntimeError: Cannot write the results file '%s': %s" % (
        results_name(out), re.escape(reason)), error), error
    assert done.stderr.rstrip().endswith(error[len("error "):])  # a normal traceback
    trials = [line for line in lines if TRIAL.match(line)]
    if kept is not None:
        # The trial whose write failed ran; the file holds the ones before it.
        assert len(trials) == kept + 1
        [file_line] = [line for line in lines if line.startswith("file ")]
        assert file_line.endswith(" trials %d" % kept)
        assert not [line for line in lines if line.startswith("leftover ")]
