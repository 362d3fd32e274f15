"""ImageResult through the buffer protocol: numpy and memoryview read the
record's own bytes without a copy, a view keeps the record alive, and `data`
cannot be replaced under a live view."""

import ctypes
import gc
import weakref

import numpy as np
import pytest

import veskari
from fakesim import Bin

PIXELS = bytes((i * 7 + i // 640) % 256 for i in range(640 * 480 * 3))


def address(array):
    return array.__array_interface__["data"][0]


@pytest.fixture
def fetch(sim):
    """Fetches a 640x480x3 picture; the test holds the only reference."""
    sim.reply("get_image", [640, 480, Bin(PIXELS)])
    vehicle = veskari.Client(sim.host, sim.port).get_vehicle()
    return lambda: vehicle.get_image("front")


def test_numpy_and_memoryview_share_the_records_bytes(fetch):
    image = fetch()
    first = np.frombuffer(image, dtype=np.uint8)
    second = np.frombuffer(image, dtype=np.uint8)
    through_memoryview = np.asarray(memoryview(image))
    assert first.tobytes() == PIXELS
    # A copy would need memory of its own; all three point at one block.
    assert address(first) == address(second) == address(through_memoryview)
    assert first.shape == (640 * 480 * 3,)
    pixels = first.reshape(image.height, image.width, 3)
    assert pixels[1, 2].tolist() == list(PIXELS[(640 + 2) * 3:(640 + 2) * 3 + 3])


def test_memoryview_is_a_flat_read_only_byte_buffer(fetch):
    view = memoryview(fetch())
    assert view.readonly
    assert (view.format, view.itemsize, view.ndim) == ("B", 1, 1)
    assert view.shape == (len(PIXELS),) and view.nbytes == len(PIXELS)
    assert view.c_contiguous
    assert view.tobytes() == PIXELS


def test_the_view_cannot_write_into_the_record(fetch):
    image = fetch()
    array = np.frombuffer(image, dtype=np.uint8)
    assert not array.flags.writeable
    with pytest.raises(ValueError):
        array[0] = 1
    with pytest.raises(ValueError):
        array.setflags(write=True)
    with pytest.raises(TypeError):
        memoryview(image)[0] = 1
    assert image.data[:4] == list(PIXELS[:4])


def test_a_view_keeps_the_record_alive(fetch):
    image = fetch()
    alive = weakref.ref(image)
    array = np.frombuffer(image, dtype=np.uint8)
    pointer = address(array)
    del image
    gc.collect()
    assert alive() is not None
    # Churn the allocator: freed memory would be reused and overwritten.
    churn = [bytes([n % 256]) * 4096 for n in range(2000)]
    del churn
    assert address(array) == pointer
    assert array.tobytes() == PIXELS
    del array
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("make_view", [
    memoryview,
    lambda image: np.frombuffer(image, dtype=np.uint8),
    lambda image: np.frombuffer(image, dtype=np.uint8)[10:20],
    lambda image: memoryview(image)[::2],
    lambda image: np.frombuffer(memoryview(image), dtype=np.uint8).reshape(480, 640, 3),
], ids=["memoryview", "frombuffer", "array slice", "memoryview slice", "reshaped"])
def test_assigning_data_under_a_live_view_is_refused(fetch, make_view):
    image = fetch()
    view = make_view(image)
    expected = bytes(memoryview(view))
    with pytest.raises(BufferError, match="cannot assign ImageResult.data while a buffer view"):
        image.data = [1, 2, 3]
    assert bytes(memoryview(view)) == expected
    assert len(image.data) == len(PIXELS)
    # Other fields do not move the bytes and stay assignable.
    image.width = 7
    assert image.width == 7

    del view
    gc.collect()
    image.data = [1, 2, 3]
    assert image.data == [1, 2, 3]
    assert np.frombuffer(image, dtype=np.uint8).tolist() == [1, 2, 3]


def test_each_view_counts_until_released(fetch):
    image = fetch()
    first = memoryview(image)
    second = memoryview(image)
    first.release()
    with pytest.raises(BufferError):
        image.data = [0]
    second.release()
    image.data = [0]
    assert bytes(memoryview(image)) == b"\x00"


def test_refused_and_closed_views_leave_no_export_behind():
    image = veskari.ImageResult()
    image.data = [5, 6]
    # ctypes asks for a writable buffer, which is refused.
    with pytest.raises(TypeError):
        ctypes.c_char.from_buffer(image)
    with memoryview(image) as view:
        assert view.tobytes() == b"\x05\x06"
    image.data = [7]
    assert bytes(memoryview(image)) == b"\x07"


def test_empty_and_assigned_records():
    image = veskari.ImageResult()
    assert memoryview(image).nbytes == 0
    assert np.frombuffer(image, dtype=np.uint8).size == 0
    image.data = [0, 128, 255]
    assert bytes(memoryview(image)) == b"\x00\x80\xff"
    assert np.frombuffer(image, dtype=np.uint8).tolist() == [0, 128, 255]
    # Still refused for the usual reasons, with the usual error.
    with pytest.raises(TypeError):
        image.data = b"\x01"
    with pytest.raises(TypeError):
        image.data = [256]
    assert image.data == [0, 128, 255]
