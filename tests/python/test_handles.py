"""Client, World, Mission and Vehicle against the fake simulator: what goes on
the wire, what comes back, and how failures surface."""

import re
import socket
import subprocess
import sys
import os
import threading
import time

import msgpack
import numpy as np
import pytest

import veskari
from fakesim import Bin, Delay, Error, F32, pack_f32


def f32(x):
    return float(np.float32(x))


def request_bytes(req, name, params_bytes):
    """The exact request frame for this request's id."""
    return b"\x94\x00" + msgpack.packb(req.msgid) + msgpack.packb(name) + params_bytes


def floats32(*values):
    return bytes([0x90 | len(values)]) + b"".join(pack_f32(v) for v in values)


def raises_exactly(exception, text):
    # match= instead of "as info": a kept ExceptionInfo ties the test's frame, and
    # with it a Client, into a cycle that outlives the simulator, and a Client
    # released then waits out the call time-out on its cancel_task.
    return pytest.raises(exception, match="^" + re.escape(text) + r"\Z")


def connect(sim):
    # Clients are made in the test body, never in a fixture: pytest keeps fixture
    # values until after the simulator has stopped, and a Client released then
    # waits out the call time-out on its cancel_task.
    return veskari.Client(sim.host, sim.port)


def handle_from(sim, make):
    """A handle made through a Client that is then released; the log starts empty."""
    c = connect(sim)
    handle = make(c)
    del c
    sim.clear_log()
    return handle


# ---------------------------------------------------------------- Client

def test_client_constructor_sends_nothing(sim):
    c = veskari.Client(sim.host, sim.port)
    time.sleep(0.2)
    assert sim.names() == []
    del c
    assert sim.names() == ["cancel_task"]


@pytest.mark.parametrize("port", [65536, -1, 1.0, "1"])
def test_client_port_must_be_uint16(port):
    with pytest.raises(TypeError):
        veskari.Client("127.0.0.1", port)


def test_client_takes_no_keywords(sim):
    with pytest.raises(TypeError):
        veskari.Client(host=sim.host, port=sim.port)


def test_unresolvable_host():
    with pytest.raises(RuntimeError) as info:
        veskari.Client("no-such-host.invalid", 1)
    assert str(info.value).startswith("resolve")


def test_get_available_worlds(sim):
    client = connect(sim)
    sim.reply("get_available_worlds", ["A", "Wörld", Bin(b"B")])
    assert client.get_available_worlds() == ["A", "Wörld", "B"]
    sim.reply("get_available_worlds", [])
    assert client.get_available_worlds() == []
    req = sim.requests("get_available_worlds")[0]
    assert req.raw == request_bytes(req, "get_available_worlds", b"\x90")


@pytest.mark.parametrize("name", ["A", ""])
def test_get_current_world_makes_a_world_without_loading(sim, name):
    client = connect(sim)
    sim.reply("get_current_world", name)
    world = client.get_current_world()
    assert isinstance(world, veskari.World)
    assert world.get_name() == name
    assert sim.names() == ["get_current_world"]


def test_load_world_sends_the_name(sim):
    client = connect(sim)
    world = client.load_world("Wörld")
    assert world.get_name() == "Wörld"
    req, = sim.requests("load_world")
    assert req.params == ["Wörld"]
    assert req.raw == request_bytes(req, "load_world", b"\x91" + msgpack.packb("Wörld"))


def test_reload_world_loads_the_current_world(sim):
    client = connect(sim)
    sim.reply("get_current_world", "Current")
    world = client.reload_world()
    assert world.get_name() == "Current"
    assert sim.names() == ["get_current_world", "load_world"]
    assert sim.requests("load_world")[0].params == ["Current"]


@pytest.mark.parametrize("call", [
    lambda c: c.load_world("X"),
    lambda c: c.reload_world(),
], ids=["load_world", "reload_world"])
def test_refused_world_load(sim, call):
    client = connect(sim)
    sim.reply("load_world", False)
    with raises_exactly(RuntimeError, "Unknown exception"):
        call(client)


def test_get_vehicle_makes_distinct_handles_on_one_vehicle(sim):
    client = connect(sim)
    a, b = client.get_vehicle(), client.get_vehicle()
    assert isinstance(a, veskari.Vehicle) and a is not b
    assert sim.names() == []
    a.get_state()
    b.get_state()
    assert [r.conn for r in sim.requests()] == [1, 1]


def test_release_sends_cancel_task_once_and_the_world_keeps_working(sim):
    c = veskari.Client(sim.host, sim.port)
    world = c.load_world("A")
    vehicle = c.get_vehicle()
    del c
    assert sim.wait_for_count("cancel_task", 1)
    sim.reply("get_available_missions", ["M1", "M2"])
    assert world.get_available_missions() == ["M1", "M2"]
    mission = world.load_mission("M1")
    mission.start()
    vehicle.get_state()
    assert world.get_name() == "A"
    assert sim.count("cancel_task") == 1
    assert sim.connection_count() == 1
    del world, vehicle, mission
    time.sleep(0.1)
    assert sim.count("cancel_task") == 1


def test_release_ignores_a_failing_cancel_task(sim):
    sim.reply("cancel_task", Error("busy"))
    c = veskari.Client(sim.host, sim.port)
    c.get_available_worlds()
    del c
    assert sim.count("cancel_task") == 1


def test_two_clients_use_two_connections(sim):
    a = veskari.Client(sim.host, sim.port)
    b = veskari.Client(sim.host, sim.port)
    a.get_available_worlds()
    b.get_available_worlds()
    conn_a, conn_b = (r.conn for r in sim.requests())
    assert conn_a != conn_b
    del a
    assert [r.conn for r in sim.requests("cancel_task")] == [conn_a]
    assert b.get_available_worlds() == ["W"]
    del b
    assert sim.count("cancel_task") == 2


@pytest.mark.slow
def test_never_connected_client(module_dir):
    # Nothing listens on a port that was just bound and closed.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    code = (
        "import time, veskari\n"
        "c = veskari.Client('127.0.0.1', %d)\n"
        "try:\n"
        "    c.get_available_worlds()\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "t = time.monotonic()\n"
        "del c\n"
        "print('released after %%.1f' %% (time.monotonic() - t))\n" % port)
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert lines[0] == "rpc::timeout: Timeout of 10000ms while connecting to 127.0.0.1:%d" % port
    assert lines[1].startswith("released after")
    assert 9.5 <= float(lines[1].split()[-1]) < 15
    assert out.stderr == b""


# ---------------------------------------------------------------- World

@pytest.fixture
def world(sim):
    return handle_from(sim, lambda c: c.get_current_world())


def test_world_get_name_is_local_and_stays(sim, world):
    client = connect(sim)
    sim.clear_log()
    assert world.get_name() == "W"
    client.load_world("B")
    assert world.get_name() == "W"
    assert sim.names() == ["load_world"]


def test_world_lists(sim, world):
    sim.reply("get_procedural_locations", ["L1", "L2"])
    sim.reply("get_available_missions", ["M1"])
    assert world.get_procedural_locations() == ["L1", "L2"]
    assert world.get_available_missions() == ["M1"]
    for req in sim.requests():
        assert req.raw == request_bytes(req, req.name, b"\x90")  # the world name is never sent


def test_set_procedural_location_encoding(sim, world):
    assert world.set_procedural_location("ab", 2.5, 300) is None
    req, = sim.requests("set_procedural_location")
    assert req.raw == request_bytes(req, "set_procedural_location",
                                    bytes.fromhex("93a26162ca40200000cd012c"))
    world.set_procedural_location("", 0.1, -2147483648)
    req = sim.requests("set_procedural_location")[1]
    assert req.raw == request_bytes(req, "set_procedural_location",
                                    b"\x93\xa0" + pack_f32(0.1) + b"\xd2\x80\x00\x00\x00")
    world.set_procedural_location("x", 3, 7)   # an int radius is a float too
    assert sim.requests("set_procedural_location")[2].raw.endswith(b"\xca\x40\x40\x00\x00\x07")


@pytest.mark.parametrize("args", [("x", 1.0, 2 ** 31), ("x", 1.0, 1.5), ("x", "1", 1), (None, 1.0, 1)])
def test_set_procedural_location_refuses_bad_arguments(sim, world, args):
    with pytest.raises(TypeError):
        world.set_procedural_location(*args)
    assert sim.names() == []


def test_load_mission(sim, world):
    mission = world.load_mission("M")
    assert isinstance(mission, veskari.Mission)
    assert sim.requests("load_mission")[0].params == ["M"]
    sim.reply("load_mission", False)
    with raises_exactly(RuntimeError, "Unknown exception"):
        world.load_mission("M")


# ---------------------------------------------------------------- Mission

@pytest.fixture
def mission(sim, world):
    m = world.load_mission("M")
    sim.clear_log()
    return m


def test_get_mission_info_fills_every_field(sim, mission):
    t = 1234.000000001  # needs all 64 bits
    sim.reply("get_mission_info", [1, 2, 3, 4.5, 5.5, 6.5, 0.1, t])
    info = mission.get_mission_info()
    assert isinstance(info, veskari.MissionInfo)
    assert info.start_position.ravel().tolist() == [1, 2, 3]
    assert info.end_position.ravel().tolist() == [4.5, 5.5, 6.5]
    assert info.goal_heading == f32(0.1)
    assert info.mission_time == t
    assert info is not mission.get_mission_info()
    assert sim.names() == ["get_mission_info"] * 2


def test_start_sends_start_mission(sim, mission):
    sim.reply("start_mission", "anything at all")
    assert mission.start() is None
    req, = sim.requests()
    assert req.raw == request_bytes(req, "start_mission", b"\x90")


# ---------------------------------------------------------------- Vehicle

@pytest.fixture
def vehicle(sim):
    return handle_from(sim, lambda c: c.get_vehicle())


def test_get_available_cameras(sim, vehicle):
    sim.reply("get_camera_names", ["front", "down"])
    assert vehicle.get_available_cameras() == ["front", "down"]
    assert sim.names() == ["get_camera_names"]


@pytest.mark.parametrize("pixels", [Bin(bytes(range(256)) * 4), bytes(range(256)) * 4], ids=["bin", "str"])
def test_get_image(sim, vehicle, pixels):
    sim.reply("get_image", [32, 8, pixels])
    image = vehicle.get_image("down")
    assert (image.width, image.height) == (32, 8)
    assert image.data == list(range(256)) * 4
    req, = sim.requests("get_image")
    assert req.params == ["down"]
    assert req.raw == request_bytes(req, "get_image", b"\x91\xa4down")


def test_get_state_maps_the_18_values_in_order(sim, vehicle):
    values = [F32(i + 0.5) for i in range(17)] + [0.1]
    sim.reply("get_drone_state", values)
    state = vehicle.get_state()
    assert isinstance(state, veskari.VehicleState)
    names = ["position", "velocity", "acceleration", "orientation", "angularRate", "angularAcceleration"]
    got = [x for n in names for x in getattr(state, n).ravel().tolist()]
    assert got == [i + 0.5 for i in range(17)] + [f32(0.1)]
    assert state is not vehicle.get_state()


SET_POINT_CASES = [
    (veskari.ThrottleControllerReference, "set_reference_thrust",
     ["throttle_1", "throttle_2", "throttle_3", "throttle_4"]),
    (veskari.RateControllerReference, "set_reference_rate", ["roll_rate", "pitch_rate", "yaw_rate", "z"]),
    (veskari.AttitudeControllerReference, "set_reference_attitude", ["roll", "pitch", "yaw", "z"]),
    (veskari.VelocityControllerReference, "set_reference_velocity", ["vx", "vy", "vz", "yaw"]),
    (veskari.PositionControllerReference, "set_reference_position", ["x", "y", "z", "yaw"]),
]


@pytest.mark.parametrize("cls,procedure,fields", SET_POINT_CASES, ids=[c[1] for c in SET_POINT_CASES])
def test_apply_controller_reference_sends_four_float32_in_field_order(sim, vehicle, cls, procedure, fields):
    ref = cls()
    values = [0.5, -1, 2, 0.1]
    for field, value in zip(fields, values):
        setattr(ref, field, value)
    assert vehicle.apply_controller_reference(ref) is None
    req, = sim.requests()
    assert req.name == procedure
    assert req.params == [f32(v) for v in values]
    assert req.raw == request_bytes(req, procedure, floats32(*values))
    assert [getattr(ref, f) for f in fields] == [f32(v) for v in values]  # unchanged


def test_attitude_worked_example(sim, vehicle):
    ref = veskari.AttitudeControllerReference()
    ref.roll, ref.pitch, ref.yaw, ref.z = 0.5, -1, 2, 10
    vehicle.apply_controller_reference(ref)
    req, = sim.requests()
    assert req.raw.endswith(bytes.fromhex("94ca3f000000cabf800000ca40000000ca41200000"))


def test_apply_controller_reference_refuses_none_with_empty_runtime_error(sim, vehicle):
    with raises_exactly(RuntimeError, "") as info:
        vehicle.apply_controller_reference(None)
    assert type(info.value) is RuntimeError
    assert sim.names() == []


@pytest.mark.parametrize("value", [veskari.VehicleState(), 5, "x", veskari.ControllerReference])
def test_apply_controller_reference_refuses_other_types(sim, vehicle, value):
    with pytest.raises(TypeError):
        vehicle.apply_controller_reference(value)
    assert sim.names() == []


# ---------------------------------------------------------------- failures

CALLS = {
    "get_available_worlds": lambda c: c.get_available_worlds(),
    "get_current_world": lambda c: c.get_current_world(),
    "load_world": lambda c: c.load_world("W"),
    "get_drone_state": lambda c: c.get_vehicle().get_state(),
    "get_image": lambda c: c.get_vehicle().get_image("front"),
    "get_camera_names": lambda c: c.get_vehicle().get_available_cameras(),
    "get_mission_info": lambda c: c.get_current_world().load_mission("M").get_mission_info(),
    "load_mission": lambda c: c.get_current_world().load_mission("M"),
    "set_reference_rate": lambda c: c.get_vehicle().apply_controller_reference(veskari.RateControllerReference()),
    "start_mission": lambda c: c.get_current_world().load_mission("M").start(),
}


@pytest.mark.parametrize("procedure", list(CALLS))
def test_error_reply_surfaces_and_the_connection_stays_usable(sim, procedure):
    client = connect(sim)
    sim.reply_sequence(procedure, [Error("no")])
    with raises_exactly(RuntimeError, "rpc::rpc_error during call"):
        CALLS[procedure](client)
    CALLS[procedure](client)


@pytest.mark.parametrize("procedure,reply", [
    ("get_available_worlds", [None]),
    ("get_current_world", 5),
    ("load_world", 1),
    ("load_mission", None),
    ("get_drone_state", {"x": 1}),
    ("get_mission_info", "text"),
    ("get_image", [-1, 1, Bin(b"")]),
    ("get_image", [640.0, 1, Bin(b"")]),
    ("get_camera_names", "front"),
])
def test_bad_reply_is_bad_cast(sim, procedure, reply):
    client = connect(sim)
    sim.reply_sequence(procedure, [reply])
    with raises_exactly(RuntimeError, "bad cast"):
        CALLS[procedure](client)
    CALLS[procedure](client)


def test_short_and_long_replies_fill_records(sim):
    client = connect(sim)
    sim.reply("get_drone_state", [1.0] * 17)
    assert client.get_vehicle().get_state().angularAcceleration.ravel().tolist() == [1, 1, 0]
    sim.reply("get_drone_state", [2] * 19)
    assert client.get_vehicle().get_state().position.ravel().tolist() == [2, 2, 2]


# ---------------------------------------------------------------- Python face

HANDLE_METHODS = {
    veskari.Client: ["get_available_worlds", "get_current_world", "load_world", "reload_world", "get_vehicle"],
    veskari.World: ["get_name", "get_procedural_locations", "set_procedural_location",
                    "get_available_missions", "load_mission"],
    veskari.Mission: ["get_mission_info", "start"],
    veskari.Vehicle: ["get_available_cameras", "get_image", "apply_controller_reference", "get_state"],
}


@pytest.mark.parametrize("cls", list(HANDLE_METHODS), ids=lambda c: c.__name__)
def test_handles_expose_only_their_methods(cls):
    own = sorted(k for k in vars(cls) if not k.startswith("__"))
    assert own == sorted(HANDLE_METHODS[cls])
    assert not hasattr(cls, "get_mission_state") and not hasattr(cls, "get_metric_results")


@pytest.mark.parametrize("cls", [veskari.World, veskari.Mission, veskari.Vehicle], ids=lambda c: c.__name__)
def test_handles_have_no_python_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "veskari.%s: No constructor defined!" % cls.__name__


def test_arguments_are_positional_only(sim):
    client = connect(sim)
    with pytest.raises(TypeError):
        client.load_world(name="W")
    with pytest.raises(TypeError):
        client.get_vehicle().get_image(camera="front")
    assert sim.names() == []


@pytest.mark.parametrize("call", [
    lambda c: c.get_vehicle().get_state(),
    lambda c: c.get_vehicle().apply_controller_reference(veskari.PositionControllerReference()),
    lambda c: c.get_available_worlds(),
], ids=["get_state", "apply_controller_reference", "get_available_worlds"])
def test_calls_keep_the_interpreter_lock_while_waiting(sim, call):
    client = connect(sim)
    for name in ("get_drone_state", "set_reference_position", "get_available_worlds"):
        sim.reply(name, Delay(0.4, [0.0] * 18 if name == "get_drone_state" else ["W"]))
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        call(client)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert end - start >= 0.35
    # Another Python thread could not run while the call waited.
    assert not [t for t in ticks if start + 0.05 < t < end - 0.05]


@pytest.mark.parametrize("cls,method,args", [
    (cls, method, {"load_world": ("W",), "load_mission": ("M",), "get_image": ("front",),
                   "set_procedural_location": ("L", 1.0, 1),
                   "apply_controller_reference": (veskari.RateControllerReference(),)}.get(method, ()))
    for cls, methods in HANDLE_METHODS.items() for method in methods
], ids=lambda x: x if isinstance(x, str) else "")
def test_unbound_call_with_none_for_self_is_refused_not_crashed(cls, method, args):
    with raises_exactly(RuntimeError, ""):
        getattr(cls, method)(None, *args)
