import gc
import os
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, HERE)

import build_tree  # noqa: E402
from fakesim import FakeSimulator  # noqa: E402

BUILD_DIR = build_tree.build_dir()
MODULE_DIR = build_tree.module_dir()
sys.path.insert(0, MODULE_DIR)


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", default=False,
                     help="also run the cases that wait out the 10 s time-outs")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out a 10 s time-out; run with --run-slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow"):
        return
    skip = pytest.mark.skip(reason="slow: run with --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def sim():
    server = FakeSimulator()
    try:
        yield server
    finally:
        # Clients caught in reference cycles (a traceback kept by pytest.raises,
        # say) must be released while the server still answers their
        # cancel_task; on a dead connection that call waits out its time-out.
        gc.collect()
        server.stop()


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def module_dir():
    return MODULE_DIR


@pytest.fixture(scope="module")
def reference_sim():
    """The reference simulator in lockstep (0.02 s) on a free port: its port."""
    binary = build_tree.sim_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip("veskari-sim is not built at %s" % binary)
    # Not a pipe: nothing reads it while the tests run.
    with tempfile.TemporaryFile("w+") as errors:
        proc = subprocess.Popen([binary, "--port", "0", "--lockstep", "0.02"], stdout=subprocess.PIPE,
                                stderr=errors, text=True)
        try:
            line = proc.stdout.readline()
            if not line.startswith("veskari-sim listening on "):
                errors.seek(0)
                raise AssertionError("veskari-sim did not start: %r %s" % (line, errors.read()))
            yield int(line.rsplit(":", 1)[1])
        finally:
            proc.terminate()
            proc.communicate(timeout=10)
