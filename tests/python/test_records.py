"""Records and the module's own face: defaults, vector views, conversions."""

import gc
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import veskari

# The whole registration table, in order.
CLASSES = [
    "Client", "World", "Vehicle", "ImageResult", "ControllerReference",
    "ThrottleControllerReference", "RateControllerReference",
    "AttitudeControllerReference", "VelocityControllerReference",
    "PositionControllerReference", "VehicleState", "Mission", "MissionInfo",
    "BenchmarkingDescription", "ProceduralGenerationDescription",
    "BenchmarkingInterface",
]
MODULE_STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

SET_POINTS = {
    veskari.ThrottleControllerReference: ["throttle_1", "throttle_2", "throttle_3", "throttle_4"],
    veskari.RateControllerReference: ["roll_rate", "pitch_rate", "yaw_rate", "z"],
    veskari.AttitudeControllerReference: ["roll", "pitch", "yaw", "z"],
    veskari.VelocityControllerReference: ["vx", "vy", "vz", "yaw"],
    veskari.PositionControllerReference: ["x", "y", "z", "yaw"],
}
STATE_VECTORS = ["position", "velocity", "acceleration", "orientation",
                 "angularRate", "angularAcceleration"]
VECTOR_FIELDS = ([(veskari.VehicleState, name) for name in STATE_VECTORS]
                 + [(veskari.MissionInfo, "start_position"), (veskari.MissionInfo, "end_position")])
FLOAT_FIELDS = ([(cls, f) for cls, fields in SET_POINTS.items() for f in fields]
                + [(veskari.MissionInfo, "goal_heading")])


def f32(x):
    return float(np.float32(x))


# ---------------------------------------------------------------- the module

def test_module_defines_exactly_the_classes_in_registration_order():
    own = [k for k in vars(veskari) if k not in MODULE_STANDARD]
    assert own == CLASSES
    assert all(isinstance(getattr(veskari, k), type) for k in own)


def test_module_has_no_docstring():
    assert veskari.__doc__ is None


@pytest.mark.parametrize("cls", list(SET_POINTS))
def test_set_points_are_python_subclasses_of_controller_reference(cls):
    assert cls.__bases__ == (veskari.ControllerReference,)
    assert isinstance(cls(), veskari.ControllerReference)


def test_controller_reference_has_no_constructor():
    with pytest.raises(TypeError) as info:
        veskari.ControllerReference()
    assert str(info.value) == "veskari.ControllerReference: No constructor defined!"


def _run_python(module_dir, code):
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                         stdout=subprocess.PIPE, timeout=60)
    return out.stdout.decode().split()


def test_import_leaves_numpy_alone_until_a_vector_crosses(module_dir):
    code = ("import sys, veskari\n"
            "print('numpy' in sys.modules)\n"
            "s = veskari.VehicleState()\n"
            "print('numpy' in sys.modules)\n"
            "s.position\n"
            "print('numpy' in sys.modules)\n")
    assert _run_python(module_dir, code) == ["False", "False", "True"]


def test_assigning_a_vector_loads_numpy_too(module_dir):
    code = ("import sys, veskari\n"
            "m = veskari.MissionInfo()\n"
            "m.start_position = [1, 2, 3]\n"
            "print('numpy' in sys.modules)\n")
    assert _run_python(module_dir, code) == ["True"]


# ---------------------------------------------------------------- defaults

@pytest.mark.parametrize("cls,fields", list(SET_POINTS.items()), ids=lambda x: getattr(x, "__name__", ""))
def test_set_point_defaults_are_zero(cls, fields):
    ref = cls()
    assert [getattr(ref, f) for f in fields] == [0.0] * 4


def test_record_defaults():
    state = veskari.VehicleState()
    for name in STATE_VECTORS:
        assert getattr(state, name).tolist() == [[0.0], [0.0], [0.0]]
    info = veskari.MissionInfo()
    assert info.start_position.tolist() == [[0.0]] * 3
    assert info.end_position.tolist() == [[0.0]] * 3
    assert info.goal_heading == 0.0 and info.mission_time == 0.0
    image = veskari.ImageResult()
    assert (image.width, image.height, image.data) == (0, 0, [])


@pytest.mark.parametrize("cls", [veskari.VehicleState, veskari.MissionInfo, veskari.ImageResult,
                                 *SET_POINTS])
def test_constructors_take_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)


def test_properties_are_defined_in_order():
    def props(cls):
        return [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props(veskari.MissionInfo) == ["start_position", "end_position", "goal_heading", "mission_time"]
    assert props(veskari.VehicleState) == STATE_VECTORS
    assert props(veskari.ImageResult) == ["width", "height", "data"]
    for cls, fields in SET_POINTS.items():
        assert props(cls) == fields


# ---------------------------------------------------------------- vectors

@pytest.mark.parametrize("cls,name", VECTOR_FIELDS)
def test_vector_reads_as_read_only_float32_column_view(cls, name):
    record = cls()
    array = getattr(record, name)
    assert isinstance(array, np.ndarray)
    assert array.dtype == np.float32 and array.shape == (3, 1)
    assert array.base is record
    assert not array.flags.writeable
    setattr(record, name, [1, 2, 3])
    assert array.ravel().tolist() == [1.0, 2.0, 3.0]   # the earlier read shows the assignment
    with pytest.raises(ValueError, match="read-only"):
        array[0, 0] = 7
    assert getattr(record, name).ravel().tolist() == [1.0, 2.0, 3.0]


def test_vector_view_keeps_the_record_alive():
    record = veskari.VehicleState()
    record.velocity = [4, 5, 6]
    array = record.velocity
    del record
    gc.collect()
    _ = [veskari.VehicleState() for _ in range(100)]  # reuse freed memory, were it freed
    assert array.ravel().tolist() == [4.0, 5.0, 6.0]
    assert isinstance(array.base, veskari.VehicleState)


def test_each_vector_field_is_its_own_storage():
    state = veskari.VehicleState()
    for i, name in enumerate(STATE_VECTORS):
        setattr(state, name, [i, i + 0.5, -i])
    for i, name in enumerate(STATE_VECTORS):
        assert getattr(state, name).ravel().tolist() == [i, i + 0.5, -i]
    info = veskari.MissionInfo()
    info.start_position = [1, 2, 3]
    info.end_position = [4, 5, 6]
    info.goal_heading = 7
    info.mission_time = 8
    assert info.start_position.ravel().tolist() == [1, 2, 3]
    assert info.end_position.ravel().tolist() == [4, 5, 6]
    assert (info.goal_heading, info.mission_time) == (7.0, 8.0)


@pytest.mark.parametrize("value", [
    np.array([1.0, 2.0, 0.1]),                        # float64 (3,)
    np.array([[1.0], [2.0], [0.1]]),                  # float64 (3, 1)
    np.array([1, 2, 0.1], dtype=np.float32),
    np.array([1, 2, 0.1], dtype=">f4"),                # foreign byte order
    np.array([1.0, 0, 2.0, 0, 0.1, 0])[::2],           # strided
    [1, 2, 0.1],
    (1, 2.0, 0.1),
    [[1], [2], [0.1]],
    [np.float64(1), np.int8(2), 0.1],
    [Fraction(1), Decimal(2), 0.1],
], ids=["f64", "f64col", "f32", "f32be", "strided", "list", "tuple", "nested", "npscalars", "numbers"])
def test_vector_assignment_accepts_three_numbers(value):
    state = veskari.VehicleState()
    state.position = value
    assert state.position.ravel().tolist() == [1.0, 2.0, f32(0.1)]


def test_vector_assignment_copies():
    source = np.array([1, 2, 3], dtype=np.float32)
    state = veskari.VehicleState()
    state.position = source
    source[0] = 9
    assert state.position.ravel().tolist() == [1.0, 2.0, 3.0]


def test_vector_from_another_record_view():
    a = veskari.VehicleState()
    a.position = [1, 2, 3]
    b = veskari.MissionInfo()
    b.end_position = a.position
    a.position = [0, 0, 0]
    assert b.end_position.ravel().tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("value", [
    np.ones((1, 3)), np.ones(4), [1, 2, 3, 4], [1, 2], np.ones((3, 2)), np.ones((3, 1, 1)),
    5.0, None, "abc", ["a", "b", "c"], [1, 2, "3"], [1, 2, None], [1j, 2, 3],
    np.array(["1", "2", "3"]), [[1, 2, 3]], {"x": 1}, object(),
])
def test_vector_assignment_refuses_and_keeps_the_value(value):
    state = veskari.VehicleState()
    state.orientation = [7, 8, 9]
    with pytest.raises(TypeError):
        state.orientation = value
    assert state.orientation.ravel().tolist() == [7.0, 8.0, 9.0]


def test_vector_signature_text():
    prop = veskari.VehicleState.position
    assert "-> numpy.ndarray[float32[3, 1]]" in prop.fget.__doc__
    assert "numpy.ndarray[float32[3, 1]]) -> None" in prop.fset.__doc__


# ---------------------------------------------------------------- numbers

def test_mission_time_keeps_64_bits_where_goal_heading_narrows():
    info = veskari.MissionInfo()
    info.mission_time = 0.1
    info.goal_heading = 0.1
    assert info.mission_time == 0.1
    assert info.goal_heading == 0.10000000149011612


@pytest.mark.parametrize("cls,name", FLOAT_FIELDS, ids=lambda x: getattr(x, "__name__", x))
def test_float_fields_narrow_to_float32(cls, name):
    record = cls()
    setattr(record, name, 0.1)
    assert getattr(record, name) == f32(0.1)
    setattr(record, name, 3)          # int
    assert getattr(record, name) == 3.0
    setattr(record, name, Fraction(1, 3))
    assert getattr(record, name) == f32(1 / 3)


@pytest.mark.parametrize("value", ["1.5", None, b"1", [1.0], 10 ** 400])
def test_float_field_refuses_non_numbers(value):
    ref = veskari.VelocityControllerReference()
    ref.vx = 2.5
    with pytest.raises(TypeError):
        ref.vx = value
    assert ref.vx == 2.5
    info = veskari.MissionInfo()
    info.mission_time = 2.5
    with pytest.raises(TypeError):
        info.mission_time = value
    assert info.mission_time == 2.5


@pytest.mark.parametrize("name", ["width", "height"])
def test_image_sizes_take_uint32(name):
    image = veskari.ImageResult()
    setattr(image, name, 4294967295)
    assert getattr(image, name) == 4294967295
    setattr(image, name, 0)
    for bad in (-1, 4294967296, 1.0, np.float64(2.0), "1", None):
        with pytest.raises(TypeError):
            setattr(image, name, bad)
        assert getattr(image, name) == 0


# ---------------------------------------------------------------- data

def test_data_reads_as_a_new_list_each_time():
    image = veskari.ImageResult()
    image.data = [0, 255, 7]
    first = image.data
    assert first == [0, 255, 7] and type(first) is list
    first.append(1)
    first[0] = 99
    assert image.data == [0, 255, 7]
    assert image.data is not image.data


@pytest.mark.parametrize("value", [(1, 2, 3), range(1, 4), bytearray(b"\x01\x02\x03"),
                                   np.array([1, 2, 3], dtype=np.uint8)])
def test_data_takes_any_int_sequence(value):
    image = veskari.ImageResult()
    image.data = value
    assert image.data == [1, 2, 3]


@pytest.mark.parametrize("value", [b"\x01\x02", "ab", [1, 256], [-1], [1, 2.0], [1, None], 5, None])
def test_data_refusals_leave_the_bytes_as_they_were(value):
    image = veskari.ImageResult()
    image.data = [9, 8]
    with pytest.raises(TypeError):
        image.data = value
    assert image.data == [9, 8]


def test_data_empty_and_large():
    image = veskari.ImageResult()
    image.data = list(range(256)) * 1000
    assert len(image.data) == 256000 and image.data[-1] == 255
    image.data = []
    assert image.data == []
