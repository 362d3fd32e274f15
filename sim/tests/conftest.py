"""Fixtures of the simulator's own tests: one server per test module, a fresh
connection per test."""
import pytest

from simclient import SimProcess


@pytest.fixture(scope="module")
def server():
    proc = SimProcess()
    yield proc
    proc.stop()


@pytest.fixture
def client(server):
    c = server.client()
    yield c
    c.call("cancel_task")
    c.close()
