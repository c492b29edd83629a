import array

import pytest

from korveth_ulv import Store


@pytest.fixture
def store(tmp_path):
    with Store(tmp_path / "s.ulv", "w", total_time=20) as s:
        yield s


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"bytes", b"bytes"),
        (bytearray(b"bytearray"), b"bytearray"),
        (memoryview(b"a memoryview"), b"a memoryview"),
        (memoryview(b"0123456789")[2:5], b"234"),
        (array.array("H", [1, 2]), bytes(array.array("H", [1, 2]))),
        (memoryview(array.array("i", [7, 8, 9])).cast("B"), bytes(array.array("i", [7, 8, 9]))),
        (b"", b""),
    ],
)
def test_bytes_like_objects(store, data, expected):
    store.write(data)
    assert next(iter(store)).data == expected


def test_numpy_array(store):
    numpy = pytest.importorskip("numpy")
    values = numpy.arange(1000, dtype=numpy.float64)
    store.write(values)
    store.write(values.reshape(10, 100)[:, :50].copy())
    first, second = list(store)
    assert numpy.array_equal(numpy.frombuffer(first.data, dtype=numpy.float64), values)
    assert len(second.data) == 500 * 8
    # numpy refuses a simple buffer of a strided array with ValueError.
    with pytest.raises((BufferError, ValueError)):
        store.write(values[::2])


def test_bytearray_locked_during_the_write_and_free_after(store):
    data = bytearray(b"grow me")
    store.write(data)
    data.extend(b" later")  # the buffer was released: resizing works again
    assert next(iter(store)).data == b"grow me"


@pytest.mark.parametrize("data", ["text", 42, None, [1, 2]])
def test_objects_without_the_buffer_protocol(store, data):
    with pytest.raises(TypeError):
        store.write(data)
    assert len(store) == 0


def test_non_contiguous_buffer(store):
    with pytest.raises(BufferError):
        store.write(memoryview(b"0123456789")[::2])
    assert len(store) == 0
