"""A simulator that crashes, stalls or misbehaves, at each point of a call and
of a benchmark run. Every case states what the caller sees, and afterwards
checks the connection (usable, or lost and never remade) and the process: no
thread and no descriptor is left behind once the handles are released.

Faults that lose the connection cost a 10 s wait for the next call and another
for the cancel_task that releasing the Client sends, so those cases are slow.
"""

import gc
import json
import os
import time

import msgpack
import pytest

import veskari
from fakesim import Before, Bin, Close, Delay, Error, NoReply, Partial, Raw, RawResult, Split, ThenClose

CALL_TIMEOUT = "rpc::timeout: Timeout of 10000ms while calling RPC function '{}'"
INVALID = "rpc: invalid MessagePack"
MiB = 1 << 20


def resources():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


@pytest.fixture(autouse=True)
def nothing_left_behind(sim):
    """Threads and descriptors of the test process are back where they were."""
    gc.collect()
    before = resources()
    yield
    gc.collect()
    assert resources() == before


def packb(value):
    return msgpack.packb(value, use_bin_type=True)


def response(msgid, result, error=None):
    return packb([1, msgid, error, result])


class Stopwatch:
    """Times a release: `with Stopwatch() as watch: del client`."""

    def __enter__(self):
        self.start = time.monotonic()
        return self

    def __exit__(self, *exc):
        gc.collect()
        self.seconds = time.monotonic() - self.start


def timed(call):
    """(value, exception, seconds) of one call. The exception drops its
    traceback, which would keep the caller's handles alive."""
    start = time.monotonic()
    try:
        return call(), None, time.monotonic() - start
    except Exception as error:  # noqa: BLE001 - the test inspects it
        return None, error.with_traceback(None), time.monotonic() - start


def assert_waited_out(error, elapsed, name):
    """The call failed with the call time-out after its full wait, not longer."""
    assert type(error) is RuntimeError and str(error) == CALL_TIMEOUT.format(name)
    assert 9.5 <= elapsed < 15


# ------------------------------------------------ replies the call survives

# Valid MessagePack that is not the response the call waits for (the first
# call of a connection has id 1). Each is dropped, and the real reply that
# follows is returned.
NOT_OUR_RESPONSE = {
    "notification": packb([2, "event", [1, 2]]),
    "request-from-peer": packb([0, 1, "get_available_worlds", []]),
    "response-of-3": packb([1, 1, None]),
    "response-of-5": packb([1, 1, None, ["X"], 0]),
    "marker-2": packb([2, 1, None, ["X"]]),
    "marker-as-float": packb([1.0, 1, None, ["X"]]),
    "marker-as-text": packb(["1", 1, None, ["X"]]),
    "unknown-id": packb([1, 999, None, ["X"]]),
    "next-call's-id": packb([1, 2, None, ["X"]]),
    "negative-id": packb([1, -1, None, ["X"]]),
    "id-as-text": packb([1, "1", None, ["X"]]),
    "id-as-float": packb([1, 1.0, None, ["X"]]),
    "error-for-unknown-id": packb([1, 7, "boom", None]),
    "nil": packb(None),
    "integer": packb(1),
    "map": packb({"jsonrpc": "2.0", "id": 1}),
    "empty-array": b"\x90",
    "ext": b"\xd4\x01\x00",
    # Every ASCII byte is a positive fixint, so plain text is a run of integers.
    "ascii-text": b"HTTP/1.1 400 Bad Request\r\n\r\n",
    "thousand-notifications": packb([2, "tick", []]) * 1000,
    "notification-of-3-MiB": packb([2, "blob", [b"\x00" * (3 * MiB)]]),
}


@pytest.mark.parametrize("junk", list(NOT_OUR_RESPONSE.values()), ids=list(NOT_OUR_RESPONSE))
def test_messages_that_are_not_our_response_are_dropped(sim, junk):
    sim.reply_sequence("get_available_worlds", [Before(junk, ["A", "B"])])
    client = veskari.Client(sim.host, sim.port)
    assert client.get_available_worlds() == ["A", "B"]
    # Nothing of the junk is kept for the next call, which gets its own reply.
    assert client.get_available_worlds() == ["W"]
    assert sim.connection_count() == 1 and sim.closed_count() == 0
    del client
    assert sim.wait_for_count("cancel_task", 1)


LONG_NAME = "n" * 300


@pytest.mark.parametrize("cuts", [
    [1],                       # after the array header
    [2, 3, 4],                 # around the id and the error
    [9],                       # inside the str 16 header
    [200],                     # in the middle of the text
    [-1],                      # all but the last byte
    list(range(1, 320, 7)),    # in many small pieces
], ids=["header", "id-error", "str-header", "mid-text", "last-byte", "many-pieces"])
def test_reply_cut_into_pieces_is_reassembled(sim, cuts):
    frame_length = len(response(1, [LONG_NAME]))
    cuts = [c % frame_length for c in cuts]
    sim.reply_sequence("get_available_worlds", [Split([LONG_NAME], cuts, seconds=0.02)])
    client = veskari.Client(sim.host, sim.port)
    assert client.get_available_worlds() == [LONG_NAME]
    assert client.get_available_worlds() == ["W"]
    del client


def test_two_replies_in_one_segment(sim):
    # The reply of the first call arrives together with one for a call that
    # has not been made yet; that one is not ours to keep.
    sim.reply_sequence("get_available_worlds", [Raw(response(1, ["A"]) + response(2, ["B"]))])
    client = veskari.Client(sim.host, sim.port)
    assert client.get_available_worlds() == ["A"]
    sim.reply_sequence("get_available_worlds", [["C"]])
    assert client.get_available_worlds() == ["C"]
    del client


@pytest.mark.parametrize("reply, message", [
    (Error("no"), "rpc::rpc_error during call"),
    (Error({"nested": [1, 2, {"deep": None}]}), "rpc::rpc_error during call"),
    (Error("e" * (4 * MiB)), "rpc::rpc_error during call"),
    (Error(["", Bin(b""), {"": []}]), "rpc::rpc_error during call"),
    ({"a": 1}, "bad cast"),
    ([None], "bad cast"),
    ("text", "bad cast"),
    (RawResult(b"\xd4\x01\x00"), "bad cast"),  # an ext value
], ids=["error-text", "error-nested", "error-of-4-MiB", "error-of-empty-strings", "map", "list-with-nil", "text", "ext"])
def test_error_and_wrong_kind_replies_leave_the_connection_usable(sim, reply, message):
    sim.reply_sequence("get_available_worlds", [reply])
    client = veskari.Client(sim.host, sim.port)
    with pytest.raises(RuntimeError) as raised:
        client.get_available_worlds()
    assert str(raised.value) == message
    assert client.get_available_worlds() == ["W"]
    assert sim.connection_count() == 1 and sim.closed_count() == 0
    del client


def test_huge_picture_is_taken_whole(sim):
    pixels = bytes(range(256)) * (40 * MiB // 256)
    sim.reply("get_image", [4096, 3413, Bin(pixels)])
    client = veskari.Client(sim.host, sim.port)
    image = client.get_vehicle().get_image("front")
    assert (image.width, image.height) == (4096, 3413)
    view = memoryview(image)
    assert view.nbytes == 40 * MiB and view.tobytes() == pixels
    del view, image
    # The receive buffer went back to normal use: small replies still work.
    assert client.get_available_worlds() == ["W"]
    del client


@pytest.mark.parametrize("procedure, reply, fetch, check", [
    ("get_current_world", "m" * (40 * MiB),
     lambda c: c.get_current_world().get_name(),
     lambda value: len(value) == 40 * MiB and value[:1] == "m"),
    ("get_available_worlds", RawResult(packb(["world %d" % i for i in range(200000)])),
     lambda c: c.get_available_worlds(),
     lambda value: len(value) == 200000 and value[-1] == "world 199999"),
], ids=["text-of-40-MiB", "list-of-200k-texts"])
def test_huge_replies_are_taken_whole(sim, procedure, reply, fetch, check):
    sim.reply(procedure, reply)
    client = veskari.Client(sim.host, sim.port)
    assert check(fetch(client))
    assert client.get_vehicle().get_available_cameras() == ["front"]
    del client


def test_huge_request_goes_out_whole(sim):
    # 16 MiB cannot leave in one write: the rest goes out as the socket drains.
    name = "w" * (16 * MiB)
    client = veskari.Client(sim.host, sim.port)
    world = client.load_world(name)
    assert world.get_name() == name
    request, = sim.requests("load_world")
    assert request.params == [name] and request.raw.startswith(b"\x94\x00\x01\xaaload_world\x91\xdb")
    assert client.get_available_worlds() == ["W"]
    del world, client


def test_many_clients_created_and_released(sim):
    for i in range(300):
        client = veskari.Client(sim.host, sim.port)
        assert client.get_available_worlds() == ["W"]
        if i % 3 == 0:
            vehicle = client.get_vehicle()  # a handle that outlives its Client for a moment
            del client
            assert vehicle.get_available_cameras() == ["front"]
            del vehicle
        else:
            del client
    # Many at once too, released in another order than made.
    clients = [veskari.Client(sim.host, sim.port) for _ in range(50)]
    for client in clients:
        client.get_available_worlds()
    del client
    while clients:
        clients.pop(len(clients) // 2)
    assert sim.wait_for_count("cancel_task", 350)
    assert sim.connection_count() == 350


# ------------------------------------------- faults that lose the connection

LONG = ["x" * 100]
LOSING = {
    # what the peer does instead of the reply: (action, what the first call sees)
    "close-before-reply": (Close(), "timeout"),
    "cut-after-1-byte": (Partial(LONG, 1), "timeout"),
    "cut-mid-reply": (Partial(LONG, 60), "timeout"),
    "cut-before-last-byte": (Partial(LONG, -1), "timeout"),
    "garbage-byte": (Raw(b"\xc1"), "invalid"),
    "garbage-after-valid-prefix": (Raw(b"\x94\x01\x01\xc0\x91\xc1"), "invalid"),
    "text-then-byte-0xc1": (Raw(b"HTTP/1.1 400 Bad Request\r\n\xc1"), "invalid"),
    "array-announcing-4G-elements": (Raw(b"\x94\x01\x01\xc0\xdd\xff\xff\xff\xff"), "invalid"),
    "map-announcing-4G-pairs": (Raw(b"\x94\x01\x01\xc0\xdf\xff\xff\xff\xff"), "invalid"),
    "nested-100000-deep": (Raw(b"\x94\x01\x01\xc0" + b"\x91" * 100000 + b"\xc0"), "invalid"),
    "close-after-reply": (ThenClose(["A"]), "reply"),
}


@pytest.mark.slow
@pytest.mark.timeout(90)
@pytest.mark.parametrize("fault", list(LOSING.values()), ids=list(LOSING))
def test_fault_that_loses_the_connection(sim, fault):
    action, first = fault
    sim.reply_sequence("get_available_worlds", [action])
    client = veskari.Client(sim.host, sim.port)
    value, error, elapsed = timed(client.get_available_worlds)
    if first == "timeout":
        assert_waited_out(error, elapsed, "get_available_worlds")
    elif first == "invalid":
        # At once: the stream cannot be followed any further.
        assert type(error) is RuntimeError and str(error).startswith(INVALID)
        assert elapsed < 5
    else:
        assert error is None and value == ["A"]
    # Lost: the next call waits out its time-out, and nothing reconnects.
    value, error, elapsed = timed(lambda: client.get_current_world())
    assert_waited_out(error, elapsed, "get_current_world")
    assert sim.connection_count() == 1
    assert sim.wait_for_count("get_available_worlds", 1) and sim.count("get_current_world") == 0
    # Releasing it sends cancel_task into the lost connection, which waits
    # out its time-out too, and then leaves nothing behind.
    with Stopwatch() as release:
        del client
    assert 9.5 <= release.seconds < 15
    assert sim.connection_count() == 1


@pytest.mark.slow
@pytest.mark.timeout(60)
@pytest.mark.parametrize("junk", [NOT_OUR_RESPONSE["notification"], NOT_OUR_RESPONSE["unknown-id"],
                                  NOT_OUR_RESPONSE["response-of-3"], NOT_OUR_RESPONSE["ascii-text"]],
                         ids=["notification", "unknown-id", "response-of-3", "ascii-text"])
def test_only_messages_that_are_not_our_response_time_out(sim, junk):
    sim.reply_sequence("get_available_worlds", [Before(junk, NoReply())])
    client = veskari.Client(sim.host, sim.port)
    value, error, elapsed = timed(client.get_available_worlds)
    assert_waited_out(error, elapsed, "get_available_worlds")
    # The connection was never in doubt: the next call goes out and succeeds.
    assert client.get_available_worlds() == ["W"]
    assert [r.msgid for r in sim.requests("get_available_worlds")] == [1, 2]
    with Stopwatch() as release:
        del client
    assert release.seconds < 5


@pytest.mark.slow
@pytest.mark.timeout(60)
def test_late_reply_after_a_time_out_is_not_taken_by_the_next_call(sim):
    sim.reply_sequence("get_available_worlds", [Delay(10.5, ["LATE"])])
    client = veskari.Client(sim.host, sim.port)
    value, error, elapsed = timed(client.get_available_worlds)
    assert_waited_out(error, elapsed, "get_available_worlds")
    time.sleep(1)  # the late reply is in the socket before the next call
    assert client.get_available_worlds() == ["W"]
    sim.reply_sequence("get_current_world", [Delay(10.5, "LATE")])
    value, error, elapsed = timed(client.get_current_world)
    assert_waited_out(error, elapsed, "get_current_world")
    # The late reply arrives while this call waits; it is dropped by id.
    assert client.get_available_worlds() == ["W"]
    assert sim.connection_count() == 1
    with Stopwatch() as release:
        del client
    assert release.seconds < 5


# ---------------------------------------------------------- benchmark runs

def description(trials):
    item = veskari.BenchmarkingDescription()
    item.world_name = "W"
    item.mission_name = "M"
    item.trials = trials
    return item


class Algorithm(veskari.BenchmarkingInterface):
    def __init__(self, sim, trials=2):
        super().__init__(sim.host, sim.port)
        self.add_benchmarking_description(description(trials))
        self.ticks = 0

    def _init(self):
        pass

    def _tick(self, vehicle, mission_info):
        self.ticks += 1

    def _cleanup(self):
        pass


def results_document(directory):
    names = [n for n in os.listdir(str(directory)) if n.startswith("Veskari_")]
    assert len(names) == 1
    with open(os.path.join(str(directory), names[0])) as f:
        return json.load(f)


def assert_first_trial_kept(directory):
    """The document keeps trial 1, and shows the description as unfinished."""
    benchmark, = results_document(directory)["Benchmarks"]
    assert benchmark["Trials"] == 2 and "CollisionPercentage" not in benchmark
    trial, = benchmark["Results"]
    assert trial["MissionStatus"] == "Completed" and trial["Metrics"] == {"trial": 1}


def trial_two(sim, procedure, action):
    """Trial 1 runs clean; `action` answers `procedure` in trial 2."""
    # Each trial: load_world, load_mission, start_mission, get_mission_state
    # (2 = running, one tick), get_mission_info, get_mission_state (5).
    sim.reply_sequence("get_mission_state", [2, 5] + ([action, 5] if procedure == "get_mission_state" else [2, 5]))
    sim.reply("get_metric_results", '{"trial": 2}')
    sim.reply_sequence("get_metric_results", ['{"trial": 1}'] +
                       ([action] if procedure == "get_metric_results" else []))
    if procedure in ("load_world", "load_mission", "get_mission_info"):
        sim.reply_sequence(procedure, [{"load_world": True, "load_mission": True,
                                        "get_mission_info": [0.0] * 8}[procedure], action])


NOISE = Before(NOT_OUR_RESPONSE["notification"] + NOT_OUR_RESPONSE["unknown-id"], 2)


@pytest.mark.parametrize("procedure, action", [
    ("get_mission_state", NOISE),
    ("get_mission_state", Split(2, [1, 3])),
    ("get_metric_results", '{"blob": "%s"}' % ("b" * (8 * MiB))),
], ids=["junk-before-the-reply", "reply-in-pieces", "metrics-of-8-MiB"])
def test_run_through_noise_finishes_every_trial(sim, tmp_path, procedure, action):
    trial_two(sim, procedure, action)
    algorithm = Algorithm(sim)
    algorithm.run(str(tmp_path))
    benchmark, = results_document(tmp_path)["Benchmarks"]
    assert benchmark["CollisionPercentage"] == 0.0
    assert [t["MissionStatus"] for t in benchmark["Results"]] == ["Completed", "Completed"]
    del algorithm


@pytest.mark.parametrize("procedure, action, message", [
    ("load_world", Error("refused"), "rpc::rpc_error during call"),
    ("load_mission", 1, "bad cast"),
    ("get_mission_info", {"start": 0}, "bad cast"),
    ("get_mission_state", "running", "bad cast"),
    ("get_metric_results", Error(["x"] * 1000), "rpc::rpc_error during call"),
], ids=["error-loading-the-world", "int-for-bool", "map-for-mission-info", "text-for-state",
        "error-for-metrics"])
def test_fault_in_trial_two_keeps_trial_one(sim, tmp_path, capfd, procedure, action, message):
    trial_two(sim, procedure, action)
    algorithm = Algorithm(sim)
    with pytest.raises(RuntimeError) as raised:
        algorithm.run(str(tmp_path))
    assert str(raised.value) == message
    assert_first_trial_kept(tmp_path)
    assert "## Benchmark Ended" not in capfd.readouterr().out
    # The interface's connection is still good: another run goes through.
    sim.reply_sequence("get_mission_state", [5, 5])
    algorithm.run(str(tmp_path / "again"))
    assert len(results_document(tmp_path / "again")["Benchmarks"][0]["Results"]) == 2
    del algorithm


@pytest.mark.slow
@pytest.mark.timeout(90)
@pytest.mark.parametrize("procedure, action, first", [
    ("get_mission_state", Close(), "timeout"),
    ("get_mission_info", Partial([0.0] * 8, 10), "timeout"),
    ("get_metric_results", Raw(b"\xc1\xc1\xc1"), "invalid"),
    ("load_world", Raw(b"\x94\x01\x05\xc0\xdd\x7f\xff\xff\xff"), "invalid"),
], ids=["close-polling-the-state", "cut-mission-info", "garbage-for-metrics", "huge-array-header"])
def test_lost_connection_in_trial_two_keeps_trial_one(sim, tmp_path, procedure, action, first):
    trial_two(sim, procedure, action)
    algorithm = Algorithm(sim)
    value, error, elapsed = timed(lambda: algorithm.run(str(tmp_path)))
    if first == "timeout":
        assert_waited_out(error, elapsed, procedure)
    else:
        assert type(error) is RuntimeError and str(error).startswith(INVALID) and elapsed < 5
    assert_first_trial_kept(tmp_path)
    assert sim.connection_count() == 1
    # The interface's own Client sends cancel_task into the lost connection.
    with Stopwatch() as release:
        del algorithm
    assert 9.5 <= release.seconds < 15
