"""Ctrl-C while a remote call waits: a simulator stopped with SIGSTOP, one
killed after the connection was made, and none started at all. The program
runs in a child process that the test sends SIGINT, as a terminal does.

Each case must end in a KeyboardInterrupt with Python's own traceback, soon
after the signal rather than after the 10 s time-out the call would
otherwise wait out; a run must have written what it finished; and the
module must still work: a fresh Client calls a working simulator."""

import os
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


def stop_process(pid):
    """SIGSTOP, returning once every thread of the process has stopped: the
    signal alone is only on its way, and a thread that is not stopped yet
    could still answer the call."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if all(state in "tT" for state in states):
            return
        time.sleep(0.001)
    raise AssertionError("process %d did not stop" % pid)


def wait_for_line(proc, wanted, lines):
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if re.fullmatch(wanted, lines[-1]):
            return
    raise AssertionError("the child ended before %r: %s %s rc=%s" % (wanted, lines, proc.stderr.read(), proc.wait()))


@pytest.mark.parametrize("action", ["get_state", "run"])
@pytest.mark.parametrize("simulator", ["stalled", "killed", "none"])
def test_ctrl_c_ends_a_waiting_call(sim, module_dir, tmp_path, record_property, action, simulator):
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
    proc = subprocess.Popen(child_command(config), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    stopped = False
    try:
        # A run is stopped in its second trial, which calls and calls; a
        # single call only once the simulator is stopped, or it could answer.
        wait_for_line(proc, {"run": "## Trial: '1'", "get_state": "connected"}[action]
                      if simulator != "none" else "calling", lines)
        if simulator == "stalled":
            stopped = True
            stop_process(sim._proc.pid)
        elif simulator == "killed":
            sim.stop()
        if config.get("warm_up"):
            proc.stdin.write("go\n")
            proc.stdin.flush()
            wait_for_line(proc, "calling", lines)
        time.sleep(WAITING)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        wait_for_line(proc, r"interrupted [0-9.]+ [0-9.]+", lines)
        if stopped:
            sim._proc.send_signal(signal.SIGCONT)
            stopped = False
        _, at, waited = lines[-1].split()
        # Not communicate(): it would miss what the line reader holds already.
        lines += proc.stdout.read().splitlines()
        stderr = proc.stderr.read()
        proc.wait(timeout=60)
    finally:
        if stopped:
            sim._proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait(timeout=30)
        healthy.stop()

    latency = float(at) - sent
    record_property("sigint_to_keyboard_interrupt_s", round(latency, 4))
    assert latency < PROMPT, "KeyboardInterrupt %.3f s after SIGINT" % latency
    assert float(waited) >= WAITING * 0.9, "interrupted before the call waited: %s" % lines
    assert proc.returncode == 130, stderr
    assert stderr.startswith("Traceback (most recent call last):\n"), stderr
    assert stderr.endswith("\nKeyboardInterrupt\n"), stderr
    assert "lost sys.stderr" not in stderr and "Fatal Python error" not in stderr
    assert "fresh client works" in lines, lines
    if config.get("again"):
        assert "same client works" in lines  # the late reply was dropped, the next one taken
    if action == "run":
        assert "## Benchmark Ended" not in lines
        files = [line for line in lines if line.startswith("file ")]
        # The first trial finished and was written; without a simulator the
        # check of the descriptions never got an answer, and no file was made.
        assert files == ([] if simulator == "none" else [files[0]]), lines
        if files:
            assert files[0].endswith(" trials 1")
