import errno
import time
from datetime import datetime, timezone
import io
import os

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
    assert issubclass(InvalidArgument, ValueError)
    assert issubclass(StoreError, Exception) and not issubclass(StoreError, OSError)
    for cls, os_class in (
        (korveth_ulv.StoreFileNotFoundError, FileNotFoundError),
        (korveth_ulv.StorePermissionError, PermissionError),
        (korveth_ulv.StoreIsADirectoryError, IsADirectoryError),
        (korveth_ulv.StoreFileExistsError, FileExistsError),
    ):
        assert issubclass(cls, StoreIOError) and issubclass(cls, os_class)


def test_system_refusals_are_oserrors_as_open_raises_them(tmp_path):
    missing = tmp_path / "missing.ulv"
    with pytest.raises(FileNotFoundError) as caught:
        Store(missing)
    assert isinstance(caught.value, StoreIOError)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.strerror == os.strerror(errno.ENOENT)
    assert caught.value.filename == str(missing)

    with pytest.raises(IsADirectoryError) as caught:
        Store(tmp_path)
    assert caught.value.filename == str(tmp_path)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for mode in ("r", "a"):
        with pytest.raises(StoreIOError, match="fifo: not a regular file"):
            Store(fifo, mode, total_time=10)

    with pytest.raises(FileNotFoundError) as caught:
        Store(tmp_path / "no" / "dir.ulv", "w", 10)
    assert caught.value.filename == str(tmp_path / "no" / "dir.ulv")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_permission_denied(store_file):
    store_file.chmod(0)
    try:
        with pytest.raises(PermissionError) as caught:
            Store(store_file)
        assert caught.value.errno == errno.EACCES
    finally:
        store_file.chmod(0o600)


def in_child(body):
    """Runs body() in a forked child and returns its exit code: 0 when it
    returned, 1 with the failed assertion on stderr when it raised."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_a_write_the_system_refuses_carries_its_reason(store_file):
    # A file size limit stands in for a full disk: the write fails with the
    # system's errno, as an OSError naming the file.
    def body():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        with Store(store_file, "a") as store:
            with pytest.raises(StoreIOError) as caught:
                store.write(b"x" * 8192)
        assert caught.value.errno == errno.EFBIG, caught.value
        assert caught.value.strerror == os.strerror(errno.EFBIG)
        assert caught.value.filename == str(store_file)
    assert in_child(body) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become another user")
def test_another_users_file_is_a_permission_error(store_file):
    store_file.chmod(0o600)
    def body():
        os.setgid(65534)
        os.setuid(65534)
        with pytest.raises(PermissionError) as caught:
            Store(store_file)
        assert isinstance(caught.value, StoreIOError)
        assert (caught.value.errno, caught.value.filename) == (errno.EACCES, str(store_file))
    assert in_child(body) == 0


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda d, s: Store(s, "r", interval=2), InvalidArgument,
         "interval 2 s differs from the store's 1 s"),
        (lambda d, s: Store(s, "a", interval=2), InvalidArgument,
         "interval 2 s differs from the store's 1 s"),
        (lambda d, s: Store(s, "a", total_time=20), ValueError,
         "total time 20 s differs from the store's 10 s"),
        (lambda d, s: Store(damage_header(s)), DamagedStore, "not a store file"),
        (lambda d, s: Store(damage_header(s), "a"), DamagedStore, "not a store file"),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=-10), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=10, interval=-1), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w", total_time=10, interval=3), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(d / "n.ulv", "w"), InvalidArgument,
         "a new store needs a positive total time and interval"),
        (lambda d, s: Store(d / "n.ulv", "a"), InvalidArgument,
         "a new store needs a positive total time and interval"),
        (lambda d, s: Store(d / "n.ulv", "w", 10, 2**40), InvalidArgument,
         "Invalid total time or interval."),
        (lambda d, s: Store(s, "x"), ValueError, "invalid mode 'x': expected 'r'"),
    ],
)
def test_each_error_class_from_a_bad_input(tmp_path, store_file, make, error, match):
    with pytest.raises(error, match=match):
        make(tmp_path, store_file)


def test_write_to_a_store_opened_for_reading(store_file):
    with Store(store_file) as store:
        with pytest.raises(io.UnsupportedOperation, match="open for reading only"):
            store.write(b"x")
        assert len(store) == 0


def test_extract_refuses_an_existing_target_unless_asked(tmp_path, store_file, clock):
    with Store(store_file, "a") as store:
        clock(1000)
        store.write(b"one")
        target = tmp_path / "clip.ulv"
        target.write_bytes(b"keep")
        with pytest.raises(FileExistsError) as caught:
            store.extract(None, None, target)
        assert isinstance(caught.value, StoreIOError)
        assert target.read_bytes() == b"keep"
        store.extract(None, None, target, overwrite=True)
    with Store(target) as clip:
        assert [s.data for s in clip.slots()] == [b"one"]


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
        with pytest.raises(DamagedStore) as caught:
            store.info()
        assert str(caught.value) == f"{path}: Damaged data chunk."
        with pytest.raises(StoreError):
            list(store.slots())
        # A header that no longer describes a store, while the store is open.
        damage_header(path)
        with pytest.raises(DamagedStore) as caught:
            store.info()
        assert str(caught.value) == f"{path}: not a store file (header size is 99, not 104)"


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


@pytest.mark.skipif(not os.environ.get("ULVSTORE"), reason="ULVSTORE names no tool to compare with")
@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York"])
@pytest.mark.parametrize("utc", [False, True])
def test_naive_datetimes_select_what_the_tool_selects(tmp_path, clock, zone, utc, monkeypatch):
    # The same wall-clock times, given to the tool and to the module.
    import json
    import subprocess
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        path = tmp_path / "s.ulv"
        base = 1_766_000_000
        with Store(path, "w", total_time=30) as store:
            for i in range(27):
                clock(base + i)
                store.write(b"x")
            zone_of = timezone.utc if utc else None
            start = datetime.fromtimestamp(base + 3, zone_of).replace(tzinfo=None)
            end = datetime.fromtimestamp(base + 20, zone_of).replace(tzinfo=None)
            mine = [s.time for s in store.slots(start, end, utc=utc)]
        tool = subprocess.run(
            [os.environ["ULVSTORE"], "slots", "--json", "--from", start.isoformat(sep=" "),
             "--to", end.isoformat(sep=" "), str(path)] + (["--utc"] if utc else []),
            capture_output=True, text=True, check=True)
        assert mine == [s["time"] for s in json.loads(tool.stdout)["slots"]]
        assert mine == list(range(base + 3, base + 21))
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin", "America/New_York"])
def test_naive_datetimes_are_local_time(tmp_path, clock, zone, monkeypatch):
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        path = tmp_path / "s.ulv"
        base = 1_766_000_000
        with Store(path, "w", total_time=10) as store:
            for i in range(6):
                clock(base + i)
                store.write(b"%d" % i)
            by_int = [s.time for s in store.slots(base + 2, base + 4)]
            naive = [s.time for s in store.slots(datetime.fromtimestamp(base + 2),
                                                 datetime.fromtimestamp(base + 4))]
            aware = [s.time for s in store.slots(datetime.fromtimestamp(base + 2, timezone.utc),
                                                 datetime.fromtimestamp(base + 4, timezone.utc))]
            as_utc = [s.time for s in store.slots(
                datetime.fromtimestamp(base + 2, timezone.utc).replace(tzinfo=None),
                datetime.fromtimestamp(base + 4, timezone.utc).replace(tzinfo=None), utc=True)]
        assert by_int == naive == aware == as_utc == [base + 2, base + 3, base + 4]
    finally:
        monkeypatch.undo()
        time.tzset()


RECYCLING_FIELD = 56  # offset of the header's wrap count (docs/format.md)


def test_a_wrap_count_past_64_bits_is_a_damaged_header(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=5) as store:
        for t in range(1000, 1007):
            clock(t)
            store.write(b"x")
    data = bytearray(path.read_bytes())
    data[RECYCLING_FIELD:RECYCLING_FIELD + 8] = (2**63 - 2).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    expected = f"{path}: damaged store: header at offset {RECYCLING_FIELD}: wrap count"
    with pytest.raises(DamagedStore) as caught:
        Store(path)
    assert str(caught.value).startswith(expected), str(caught.value)
    with pytest.raises(DamagedStore, match="Damaged store header."):
        Store(path, "a")
    assert korveth_ulv.check(path).status == "damaged"
    assert path.read_bytes() == bytes(data)
