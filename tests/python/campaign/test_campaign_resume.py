"""Durability: the driver killed with SIGKILL loses no finished description
and a rerun resumes; a rerun after a change to what the results depend on is
refused with what changed; stopped by a signal or by --out failing under it,
the campaign says so in one line and keeps what it can."""
import json
import os
import shutil
import signal
import subprocess

import pytest

from campaign_support import (ALGORITHMS, PYTHON, REPO, SIM, command, env, grid, kill_tree, load,
                              manifest_of, needs_sim, run_cli, sequential, start_cli, wait_for,
                              wait_gone, without_runtimes, write_json)
from veskari_campaign import parse_descriptions

pytestmark = [needs_sim, pytest.mark.slow, pytest.mark.timeout(400)]


def records(out):
    directory = out / "records"
    if not directory.is_dir():
        return {}
    # A temporary file is a write the kill cut short: not a record.
    return {name: (directory / name).read_bytes() for name in os.listdir(directory)
            if name.endswith(".json")}


def test_driver_killed_then_resumed(tmp_path):
    descriptions = parse_descriptions(grid(seeds=4, trials=1))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    process = start_cli("Slow", spec, out, "--workers", "2", cwd=str(tmp_path))
    wait_for(lambda: len(records(out)) >= 2, seconds=180, what="two finished descriptions")
    process.send_signal(signal.SIGKILL)
    process.communicate()
    # Its runners and simulators die with it.
    assert wait_gone(tmp_path) == []
    kept = records(out)
    assert 2 <= len(kept) < len(descriptions)
    for name, data in kept.items():
        record = json.loads(data.decode())   # whole, never a torn write
        assert record["index"] == int(name[:5]) and record["document"]["Results"]

    done = run_cli("Slow", spec, out, "--workers", "2", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "resuming: %d of %d descriptions had finished" % (len(kept), len(descriptions)) in done.stderr
    after = records(out)
    assert all(after[name] == data for name, data in kept.items())   # not run again
    manifest = manifest_of(out)
    assert manifest["runs"][-1]["resumed"] == len(kept)
    assert manifest["runs"][-1]["finished"] == len(descriptions) - len(kept)
    assert manifest["summary"]["finished"] == len(descriptions)
    reference, _ = sequential(descriptions, tmp_path / "seq", algorithm="Slow")
    assert without_runtimes(load(out / "results.json")) == without_runtimes(reference)
    assert not [n for d in ("", "records", "logs") for n in os.listdir(out / d) if ".tmp-" in n]


def snapshot(directory):
    return {os.path.relpath(os.path.join(d, f), str(directory)): open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(str(directory)) for f in files}


def change_algorithm(ctx):
    with open(ctx["algorithm"], "a") as f:
        f.write("\n# tuned\n")
    return "the algorithm file changed (sha256 "


def change_descriptions(ctx):
    descriptions = json.load(open(ctx["spec"]))
    descriptions[0]["trials"] = 2
    write_json(ctx["spec"], descriptions)
    return "the descriptions changed (description 0, trials: 1 -> 2)"


def add_description(ctx):
    descriptions = json.load(open(ctx["spec"]))
    write_json(ctx["spec"], descriptions * 2)
    return "the descriptions changed (1 -> 2 descriptions)"


def change_module(ctx):
    manifest = load(ctx["out"] / "manifest.json")
    manifest["identity"]["module_sha256"] = "0" * 64   # as if built from other sources
    write_json(ctx["out"] / "manifest.json", manifest)
    return "the veskari module build changed (sha256 000000000000 -> "


def change_simulator(ctx):
    with open(ctx["simulator"], "ab") as f:
        f.write(b"\0")
    return "the simulator build changed (sha256 "


def change_lockstep(ctx):
    ctx["extra"] = ["--lockstep", "0.01"]
    return "the lockstep step changed (0.02 -> 0.01)"


@pytest.mark.parametrize("change", [change_algorithm, change_descriptions, add_description,
                                    change_module,
                                    change_simulator, change_lockstep])
def test_resume_after_a_change_is_refused(tmp_path, change):
    algorithm = tmp_path / "algorithms.py"
    shutil.copy(ALGORITHMS, str(algorithm))
    # A simulator of our own to rebuild: a copy laid out as installed, so it
    # finds its worlds in share/ beside bin/.
    simulator = tmp_path / "bin" / "veskari-sim"
    simulator.parent.mkdir()
    shutil.copy(SIM, str(simulator))
    (tmp_path / "share" / "veskari").mkdir(parents=True)
    os.symlink(os.path.join(REPO, "sim", "worlds"), str(tmp_path / "share" / "veskari" / "worlds"))
    spec = write_json(tmp_path / "d.json", [{"world_name": "open_field", "mission_name": "short_hop",
                                             "trials": 1}])
    out = tmp_path / "out"
    ctx = {"algorithm": str(algorithm), "spec": spec, "out": out, "simulator": str(simulator),
           "extra": []}

    def run():
        from campaign_support import command, env
        import subprocess
        args = command("Straight", spec, out, "--workers", "1", "--simulator", str(simulator),
                       *ctx["extra"])
        args[args.index("--algorithm") + 1] = "%s:Straight" % algorithm
        return subprocess.run(args, env=env(), cwd=str(tmp_path), capture_output=True, text=True,
                              timeout=240)

    assert run().returncode == 0
    expected = change(ctx)
    before = snapshot(out)
    done = run()
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("veskari_campaign: error: cannot resume the campaign in %s: " % out)
    assert expected in line
    assert snapshot(out) == before


@pytest.mark.parametrize("signal_number, stopped", [(signal.SIGINT, "interrupted (Ctrl-C)"),
                                                     (signal.SIGHUP, "interrupted (SIGHUP)")],
                         ids=["ctrl-c", "closed-terminal"])
def test_ctrl_c_stops_the_campaign_and_keeps_what_finished(tmp_path, signal_number, stopped):
    descriptions = parse_descriptions(grid(seeds=16, trials=1, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    out = tmp_path / "out"
    process = subprocess.Popen(command("Slow", spec, out, "--workers", "2"), env=env(),
                               cwd=str(tmp_path), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               # As at a terminal (a test runner may have SIGINT ignored).
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    wait_for(lambda: len(records(out)) >= 1, seconds=180, what="a finished description")
    process.send_signal(signal_number)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    kept = records(out)
    assert 1 <= len(kept) < len(descriptions)
    manifest = manifest_of(out)
    # One line: what finished, and the command that resumes.
    assert [line for line in stderr.splitlines() if not line.startswith("done #")] == [
        "interrupted: %d of %d descriptions finished, kept in %s; to resume, run: %s"
        % (len(kept), len(descriptions), out, manifest["command"])]
    run = manifest["runs"][-1]
    assert (run["exit_status"], run["interrupted"], run["stopped"]) == \
        (130, True, stopped)
    assert manifest["summary"]["finished"] == len(kept)
    # Every planned description is in results.json, those not run without trials.
    benchmarks = load(out / "results.json")["Benchmarks"]
    assert len(benchmarks) == len(descriptions)
    assert sum(1 for b in benchmarks if b["Results"]) == len(kept)
    assert wait_gone(tmp_path) == []

    # The command works as it stands, from another folder, with nothing
    # in the environment.
    bare = {k: v for k, v in env().items() if k not in ("PYTHONPATH", "VESKARI_SIM")}
    again = subprocess.run(["bash", "-c", manifest["command"]], cwd="/", env=bare,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert "resuming: %d of %d descriptions had finished" % (len(kept), len(descriptions)) in again.stderr


def test_ctrl_c_right_after_a_record_is_saved_still_counts_it(tmp_path):
    # The window the signal test above can only hit by chance: the record is
    # on disk, the driver's bookkeeping for it has not run yet.
    spec = write_json(tmp_path / "d.json", parse_descriptions(grid(seeds=2, trials=1, far=False)))
    out = tmp_path / "out"
    script = (
        "from veskari_campaign import run_campaign, folder\n"
        "save = folder.CampaignFolder.save_record\n"
        "def save_then_interrupt(self, record):\n"
        "    save(self, record)\n"
        "    raise KeyboardInterrupt\n"
        "folder.CampaignFolder.save_record = save_then_interrupt\n"
        "if __name__ == '__main__':\n"
        "    import json\n"
        "    result = run_campaign(%r, json.load(open(%r)), %r, workers=1, progress=False)\n"
        "    print(result.interrupted, result.finished)\n"
        % ("%s:Straight" % ALGORITHMS, spec, str(out)))
    done = subprocess.run([PYTHON, "-c", script], env=env(), cwd=str(tmp_path),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "True [0]"
    assert list(records(out)) == ["00000.json"]
    manifest = manifest_of(out)
    assert manifest["summary"]["finished"] == 1 and manifest["runs"][-1]["finished"] == 1
    assert manifest["descriptions"][0]["status"] == "finished"
    assert [len(b["Results"]) for b in load(out / "results.json")["Benchmarks"]] == [1, 0]
    assert wait_gone(tmp_path) == []


def mount(*args):
    """(done, why not) of mount(8) with these arguments."""
    try:
        done = subprocess.run(["mount", *args], capture_output=True, text=True, timeout=30)
    except OSError as e:
        return False, str(e)
    return done.returncode == 0, done.stderr.strip()


def fill(directory):
    with open(os.path.join(str(directory), "filler"), "wb") as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
                f.flush()
        except OSError:
            pass


@pytest.mark.parametrize("fault, reason", [
    ("full", "No space left on device"),
    ("read-only", "Read-only file system"),
    ("removed", "No such file or directory (%s is gone)"),
])
def test_out_failing_under_the_campaign_ends_it_in_one_line(tmp_path, fault, reason):
    """The first error is said, naming the file; the outputs that cannot be
    written after it do not hide it, and nothing is a traceback."""
    descriptions = parse_descriptions(grid(seeds=20, trials=1, far=False))
    spec = write_json(tmp_path / "d.json", descriptions)
    disk = tmp_path / "disk"
    disk.mkdir()
    out = disk / "out"
    mounted, process = [], None
    try:
        if fault == "full":
            done, why = mount("-t", "tmpfs", "-o", "size=16m", "tmpfs", str(disk))
            if not done:
                pytest.skip("cannot mount a small tmpfs here: %s" % why)
            mounted.append(disk)
        process = start_cli("Slow", spec, out, "--workers", "1", "--no-progress", cwd=str(tmp_path))
        wait_for(lambda: len(records(out)) >= 1, seconds=180, what="a finished description")
        if fault == "full":
            fill(disk)
        elif fault == "read-only":
            # The driver's open files stay writable; everything it opens anew is not.
            done, why = mount("--bind", str(out), str(out))
            if done:
                mounted.append(out)
                done, why = mount("-o", "remount,bind,ro", str(out))
            if not done:
                pytest.skip("cannot make a read-only mount here: %s" % why)
        else:
            os.rename(str(out), str(tmp_path / "gone"))
            shutil.rmtree(str(tmp_path / "gone"))
        stdout, stderr = process.communicate(timeout=120)
        finished = len(records(out))
    finally:
        if process is not None and process.poll() is None:
            kill_tree(process)
            process.wait()
        for directory in reversed(mounted):
            subprocess.run(["umount", "-l", str(directory)], capture_output=True, timeout=30)
    assert process.returncode == 1, stderr
    assert "Traceback" not in stderr and "Logging error" not in stderr
    lines = stderr.splitlines()
    stopped = [line for line in lines if line.startswith("campaign stopped: ")]
    assert len(stopped) == 1, stderr
    assert stopped[0].startswith("campaign stopped: cannot write %s%s" % (out, os.sep))
    assert stopped[0].endswith(": " + (reason % out if "%s" in reason else reason))
    # What finished is said last.
    if fault == "removed":
        assert lines[-1].endswith("descriptions had finished; %s is gone, and their records with it"
                                  % out)
    else:
        assert lines[-1].startswith("%d of %d descriptions finished; the outputs were not rebuilt "
                                    "(cannot write %s" % (finished, len(descriptions), out))
    assert wait_gone(tmp_path) == []
