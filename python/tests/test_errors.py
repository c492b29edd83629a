import pytest

import korveth_ulv
from korveth_ulv import DamagedStore, InvalidArgument, Store, StoreError, StoreIOError

HEADER_SIZE_FIELD = 8  # offset of the header's _header_size (docs/format.md)


@pytest.fixture
def store_file(tmp_path):
    path = tmp_path / "s.ulv"
    Store(path, "w", total_time=10).close()
    return path


def damage_header(path):
    data = bytearray(path.read_bytes())
    data[HEADER_SIZE_FIELD:HEADER_SIZE_FIELD + 8] = (99).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    return path


def test_exception_classes():
    for cls in (DamagedStore, InvalidArgument, StoreIOError):
        assert issubclass(cls, StoreError)
    assert issubclass(StoreIOError, OSError)
    assert issubclass(StoreError, Exception) and not issubclass(StoreError, OSError)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda d, s: Store(d / "missing.ulv"), StoreIOError, "Can't open file for read."),
        # A new store is made aside and renamed into place: the failure is the
        # operating system's, naming the file.
        (lambda d, s: Store(d / "no" / "dir.ulv", "w", 10), StoreIOError,
         lambda d: f"[Errno 2] No such file or directory: '{d / 'no' / 'dir.ulv'}'"),
        (lambda d, s: Store(d / "no" / "dir.ulv", "a", 10), StoreIOError,
         "Can't open file for append or creation."),
        (lambda d, s: Store(s, "r", interval=2), InvalidArgument,
         "Interval times not match with file."),
        (lambda d, s: Store(s, "a", interval=2), InvalidArgument,
         "Interval times not match with file."),
        (lambda d, s: Store(damage_header(s)), DamagedStore, "Damaged store header."),
        (lambda d, s: Store(damage_header(s), "a"), DamagedStore, "Damaged store header."),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=-10), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=10, interval=-1), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=10, interval=3), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w"), InvalidArgument, "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w", 10, 2**40), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(s, "rw"), InvalidArgument, "Unkown mode."),
    ],
)
def test_each_error_class_from_a_bad_input(tmp_path, store_file, make, error, message):
    with pytest.raises(error) as caught:
        make(tmp_path, store_file)
    assert str(caught.value) == (message(tmp_path) if callable(message) else message)


def test_write_to_a_store_opened_for_reading(store_file):
    with Store(store_file) as store:
        with pytest.raises(StoreIOError):
            store.write(b"x")
        assert len(store) == 0


def test_damaged_ring_in_info(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=10) as store:
        clock(1000)
        store.write(b"payload")
    data = bytearray(path.read_bytes())
    slot_offset = 104 + 8  # the first slot's chunk offset, after the 104-byte header
    data[slot_offset:slot_offset + 8] = (len(data) + 4096).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    with Store(path) as store:
        with pytest.raises(DamagedStore, match="Damaged data chunk."):
            store.info()
        with pytest.raises(StoreError):
            list(store.slots())


@pytest.mark.parametrize("value", [1.5, "1000", b"1000", None.__class__])
def test_times_of_other_types(store_file, value):
    with Store(store_file) as store:
        with pytest.raises(TypeError):
            store.slots(value)


def test_other_argument_types(tmp_path):
    with pytest.raises(TypeError):
        Store(tmp_path / "n.ulv", "w", total_time="10")
    with pytest.raises(OverflowError):
        Store(tmp_path / "n.ulv", "w", total_time=2**70)
    with pytest.raises(TypeError):
        Store(42)
