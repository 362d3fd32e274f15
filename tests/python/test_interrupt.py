"""Ctrl-C while a remote call waits: a simulator stopped with SIGSTOP, one
killed after the connection was made, and none started at all. The program
runs in a child process that the test sends SIGINT, as a terminal does.

Each case must end in a KeyboardInterrupt with Python's own traceback, soon
after the signal rather than after the 10 s time-out the call would
otherwise wait out; a run must have written what it finished; and the
module must still work: a fresh Client calls a working simulator."""

import re
import signal
import socket
import subprocess
import time

import pytest

from child import child_command
from fakesim import FakeSimulator

# The call would wait 10 s; on a loaded machine the child may still need a
# moment to be scheduled. Anything under this answered the signal itself.
PROMPT = 3.0
# How long the call has waited when the signal comes.
WAITING = 0.5


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_line(proc, wanted, lines):
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if re.fullmatch(wanted, lines[-1]):
            return
    raise AssertionError("the child ended before %r: %s" % (wanted, lines))


@pytest.mark.parametrize("action", ["get_state", "run"])
@pytest.mark.parametrize("simulator", ["stalled", "killed", "none"])
def test_ctrl_c_ends_a_waiting_call(sim, module_dir, tmp_path, action, simulator):
    healthy = FakeSimulator()
    out = tmp_path / "out"
    config = {"module_dir": module_dir, "action": action, "port": sim.port, "out": str(out),
              "descriptions": [["W", "M", [], 3]], "algorithm": "idle", "fresh_port": healthy.port}
    if simulator == "none":
        config["port"] = free_port()
    elif action == "get_state":
        config["warm_up"] = True  # connected before the simulator goes away
    else:
        sim.reply_sequence("get_mission_state", [5])  # the first trial ends at once,
        sim.reply("get_mission_state", 0)             # the second never does
    if simulator == "stalled":
        config["again"] = action == "get_state"
    proc = subprocess.Popen(child_command(config), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    lines = []
    stopped = False
    try:
        wait_for_line(proc, "## Trial: '1'" if action == "run" and simulator != "none" else "calling", lines)
        if simulator == "stalled":
            sim._proc.send_signal(signal.SIGSTOP)
            stopped = True
        elif simulator == "killed":
            sim.stop()
        time.sleep(WAITING)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        wait_for_line(proc, r"interrupted [0-9.]+ [0-9.]+", lines)
        if stopped:
            sim._proc.send_signal(signal.SIGCONT)
            stopped = False
        _, at, waited = lines[-1].split()
        stdout, stderr = proc.communicate(timeout=60)
        lines += stdout.splitlines()
    finally:
        if stopped:
            sim._proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait(timeout=30)
        healthy.stop()

    latency = float(at) - sent
    assert latency < PROMPT, "KeyboardInterrupt %.3f s after SIGINT" % latency
    assert float(waited) >= WAITING * 0.9, "interrupted before the call waited: %s" % lines
    assert proc.returncode == 130, stderr
    assert stderr.startswith("Traceback (most recent call last):\n"), stderr
    assert stderr.endswith("\nKeyboardInterrupt\n"), stderr
    assert "lost sys.stderr" not in stderr and "Fatal Python error" not in stderr
    assert "fresh client works" in lines
    if config.get("again"):
        assert "same client works" in lines  # the late reply was dropped, the next one taken
    if action == "run":
        assert "## Benchmark Ended" not in lines
        files = [line for line in lines if line.startswith("file ")]
        # The first trial finished and was written; without a simulator the
        # check of the descriptions never got an answer, and no file was made.
        assert files == ([] if simulator == "none" else [files[0]])
        if files:
            assert files[0].endswith(" trials 1")
