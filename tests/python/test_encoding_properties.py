"""Every argument kind, round-tripped through the module's request encoder and
read back from the exact bytes the fake simulator received, with an
independent decoder (python3-msgpack): the value, and the encoding byte of
each shortest form.

One fake simulator and one connection serve all examples of a property."""

import math
import struct

import msgpack
import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import veskari
from fakesim import FakeSimulator

EXAMPLES = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

INT32_BOUNDARIES = [-2**31, -2**31 + 1, -32769, -32768, -32767, -129, -128, -127, -33, -32, -31,
                    -1, 0, 1, 127, 128, 255, 256, 65535, 65536, 2**31 - 1]
# Byte lengths around every str form boundary: fixstr, str 8, str 16, str 32.
LENGTH_BOUNDARIES = [0, 1, 31, 32, 255, 256, 65535, 65536, 70000]


def int_marker(value):
    """First byte of the shortest MessagePack form of a signed 32-bit int."""
    if 0 <= value <= 127 or -32 <= value <= -1:
        return value & 0xff
    if value > 0:
        return 0xcc if value <= 0xff else 0xcd if value <= 0xffff else 0xce
    return 0xd0 if value >= -128 else 0xd1 if value >= -32768 else 0xd2


def str_marker(length):
    if length <= 31:
        return 0xa0 | length
    return 0xd9 if length <= 0xff else 0xda if length <= 0xffff else 0xdb


def as_float32(value):
    with np.errstate(over="ignore"):  # out of range rounds to infinity, as intended
        return np.float32(value)


@pytest.fixture(scope="module")
def link():
    sim = FakeSimulator()
    client = veskari.Client(sim.host, sim.port)
    world = client.get_current_world()
    vehicle = client.get_vehicle()
    yield sim, client, world, vehicle
    del world, vehicle, client
    sim.stop()


def sent(sim, call):
    """Makes the call and returns (decoded params, raw bytes of the params)."""
    sim.clear_log()
    call()
    request, = sim.requests()
    raw = request.raw
    # Independent decoding of the whole request, then locate the params array:
    # the name is a str in its shortest form, followed by the params.
    message = msgpack.unpackb(raw, raw=False)
    assert raw[0] == 0x94 and raw[1] == 0x00 and message[0] == 0
    assert message[1] == request.msgid and raw[2] == int_marker(request.msgid)
    name = message[2].encode()
    head = msgpack.packb(request.msgid)
    prefix = b"\x94\x00" + head + msgpack.packb(message[2])
    assert raw.startswith(prefix) and len(name) < 32
    return message[3], raw[len(prefix):]


def check_text(encoded, text):
    """`encoded` starts with `text` in the shortest str form; returns the rest."""
    data = text.encode("utf-8")
    marker = str_marker(len(data))
    assert encoded[0] == marker
    header = {0xd9: 2, 0xda: 3, 0xdb: 5}.get(marker, 1)
    if header > 1:
        assert int.from_bytes(encoded[1:header], "big") == len(data)
    assert encoded[header:header + len(data)] == data
    return encoded[header + len(data):]


def check_float(encoded, value):
    """Always float 32, value rounded to the nearest float 32."""
    assert encoded[0] == 0xca
    bits = encoded[1:5]
    expected = as_float32(value)
    if math.isnan(expected):
        got = struct.unpack(">f", bits)[0]
        assert math.isnan(got) and (bits[0] >> 7) == int(np.signbit(expected))
    else:
        assert bits == struct.pack(">f", expected)
    return encoded[5:]


def check_int(encoded, value):
    marker = int_marker(value)
    assert encoded[0] == marker
    size = {0xcc: 1, 0xcd: 2, 0xce: 4, 0xd0: 1, 0xd1: 2, 0xd2: 4}.get(marker, 0)
    if size:
        assert int.from_bytes(encoded[1:1 + size], "big", signed=marker >= 0xd0) == value
    return encoded[1 + size:]


texts = st.one_of(
    st.text(max_size=40),
    st.builds(lambda n, ch: ch * n, st.sampled_from(LENGTH_BOUNDARIES), st.just("a")),
    # Multi-byte characters: the forms go by byte length, not by characters.
    st.builds(lambda n, ch, tail: ch * (n // len(ch.encode())) + tail,
              st.sampled_from(LENGTH_BOUNDARIES), st.sampled_from(["\u00e9", "\u20ac", "\U0001f600"]),
              st.sampled_from(["", "a", "ab"])),
)
floats = st.one_of(st.floats(), st.floats(width=32), st.integers(-2**64, 2**64),
                   st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan, 3.4028235e38,
                                    3.4028236e38, 1e39, 1.4e-45, 7e-46, 1e-50, 0.1]))
int32s = st.one_of(st.sampled_from(INT32_BOUNDARIES), st.integers(-2**31, 2**31 - 1))


@EXAMPLES
@given(text=texts, radius=floats, seed=int32s)
@example(text="ab", radius=2.5, seed=300)
@example(text="", radius=math.nan, seed=-2**31)
def test_set_procedural_location_round_trip(link, text, radius, seed):
    sim, _, world, _ = link
    params, encoded = sent(sim, lambda: world.set_procedural_location(text, radius, seed))
    assert encoded[0] == 0x93
    rest = check_text(encoded[1:], text)
    rest = check_float(rest, radius)
    assert check_int(rest, seed) == b""
    # The independent decoder reads the same values.
    got_text, got_radius, got_seed = params
    assert got_text == text and got_seed == seed
    expected = float(as_float32(radius))
    assert (math.isnan(got_radius) and math.isnan(expected)) or got_radius == expected


@EXAMPLES
@given(text=texts)
@example(text="\U0001f600" * 16383 + "abcd")   # 65536 bytes, str 32
def test_load_world_text_round_trip(link, text):
    sim, client, _, _ = link
    params, encoded = sent(sim, lambda: client.load_world(text))
    assert encoded[0] == 0x91
    assert check_text(encoded[1:], text) == b""
    assert params == [text]


REFERENCES = [
    (veskari.ThrottleControllerReference, ("throttle_1", "throttle_2", "throttle_3", "throttle_4")),
    (veskari.RateControllerReference, ("roll_rate", "pitch_rate", "yaw_rate", "z")),
    (veskari.AttitudeControllerReference, ("roll", "pitch", "yaw", "z")),
    (veskari.VelocityControllerReference, ("vx", "vy", "vz", "yaw")),
    (veskari.PositionControllerReference, ("x", "y", "z", "yaw")),
]


@EXAMPLES
@given(kind=st.sampled_from(REFERENCES), values=st.lists(floats, min_size=4, max_size=4))
def test_controller_reference_floats_round_trip(link, kind, values):
    sim, _, _, vehicle = link
    cls, fields = kind
    reference = cls()
    for field, value in zip(fields, values):
        setattr(reference, field, value)
    params, encoded = sent(sim, lambda: vehicle.apply_controller_reference(reference))
    assert encoded[0] == 0x94
    rest = encoded[1:]
    for value in values:
        rest = check_float(rest, value)
    assert rest == b""
    for got, value in zip(params, values):
        expected = float(as_float32(value))
        assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_request_ids_take_every_shortest_form(link):
    """The id of every request: positive fixint up to 127, then uint 8, uint 16."""
    sim, client, _, _ = link
    sim.clear_log()
    for _ in range(300):
        client.get_available_worlds()
    for request in sim.requests():
        assert request.raw[2] == int_marker(request.msgid)
        assert msgpack.unpackb(request.raw)[1] == request.msgid
    ids = [r.msgid for r in sim.requests()]
    assert ids == list(range(ids[0], ids[0] + 300)) and ids[-1] > 256
