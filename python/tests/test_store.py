import datetime
import errno
import re
import time

import pytest

import korveth_ulv
from korveth_ulv import Store
from conftest import fill

T0 = 1_700_000_000


def times(slots):
    return [s.time for s in slots]


def test_round_trip_with_a_controlled_clock(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=60) as store:
        clock(T0)
        assert store.write(b"first") == T0
        # Two writes within one second share the stamp.
        assert store.write(b"") == T0
        clock(T0 + 5)
        assert store.write(bytearray(b"third")) == T0 + 5
        # A clock that steps back stamps the newest stored time.
        clock(T0 + 2)
        assert store.write(b"fourth") == T0 + 5
    with Store(path) as store:
        assert (store.total_time, store.interval, store.mode) == (60, 1, "r")
        assert len(store) == 4
        assert (store.first_time, store.last_time) == (T0, T0 + 5)
        assert list(store) == [(T0, b"first"), (T0, b""), (T0 + 5, b"third"), (T0 + 5, b"fourth")]
        assert list(store.slots(T0 + 1, T0 + 5)) == [(T0 + 5, b"third"), (T0 + 5, b"fourth")]
        assert list(store.slots(end=T0)) == [(T0, b"first"), (T0, b"")]
        slot = next(store.slots(T0 + 5))
        assert (slot.time, slot.data) == (T0 + 5, b"third")


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (None, None, list(range(T0 + 15, T0 + 25))),
        # Across the wrap: the ring's last slots, then its first ones.
        (T0 + 18, T0 + 21, [T0 + 18, T0 + 19, T0 + 20, T0 + 21]),
        # Reaching past either end keeps what the store holds.
        (T0, T0 + 16, [T0 + 15, T0 + 16]),
        (T0 + 23, T0 + 99, [T0 + 23, T0 + 24]),
        (T0 + 20, T0 + 19, []),
    ],
)
def test_iteration_across_a_wrap(tmp_path, clock, start, end, expected):
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        fill(store, clock, T0, 25)
        info = store.info()
        assert (info["ring_slots"], info["slots_written"], info["wrapped"], info["wraps"]) == (
            10, 10, True, 2)
        got = list(store.slots(start, end))
        assert times(got) == expected
        # Each payload is the one written at that stamp.
        assert all(s.data == bytes([(s.time - T0) % 256]) * (s.time - T0) for s in got)


def test_a_range_outside_the_store_is_refused(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        fill(store, clock, T0, 25)  # holds T0 + 15 to T0 + 24
        held = f"the store holds {iso(T0 + 15)} ({T0 + 15}) to {iso(T0 + 24)} ({T0 + 24})"
        naive = datetime.datetime.fromtimestamp(T0 + 3)
        for start, end, shown in [
            (T0 + 30, None, (T0 + 30, T0 + 24)),
            (None, T0 + 3, (T0 + 15, T0 + 3)),
            (T0, naive, (T0, T0 + 3)),
            (datetime.datetime.fromtimestamp(T0 + 25, datetime.timezone.utc), T0 + 99,
             (T0 + 25, T0 + 99)),
        ]:
            want = (f"s.ulv: range {iso(shown[0])} ({shown[0]}) to {iso(shown[1])} ({shown[1]}) "
                    f"lies outside the store; {held}")
            with pytest.raises(korveth_ulv.InvalidArgumentError, match=re.escape(want)):
                store.slots(start, end)
        # Touching either end, a gap or a reversed range is no refusal; extract() makes no file.
        assert times(store.slots(T0, T0 + 15)) == [T0 + 15]
        assert times(store.slots(T0 + 24, T0 + 99)) == [T0 + 24]
        assert store.extract(T0 + 30, None, tmp_path / "x.ulv") == 0
    with Store(tmp_path / "e.ulv", "w", total_time=10) as empty:
        assert list(empty.slots(T0, T0 + 5)) == []


def test_passes_and_writes_do_not_disturb_each_other(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=20) as store:
        fill(store, clock, T0, 8)
        a, b = store.slots(), store.slots(T0 + 4)
        interleaved = [(next(a).time, next(b).time) for _ in range(3)]
        assert interleaved == [(T0, T0 + 4), (T0 + 1, T0 + 5), (T0 + 2, T0 + 6)]
        # Writes in between; first_time and len() read the file meanwhile.
        clock(T0 + 8)
        store.write(b"late")
        assert store.first_time == T0 and len(store) == 9
        # A pass reads a few slots ahead: it may end before the late slot.
        rest = times(a)
        assert rest[:5] == list(range(T0 + 3, T0 + 8)) and rest[5:] in ([], [T0 + 8])
        assert times(store.slots(T0 + 7)) == [T0 + 7, T0 + 8]


def test_times_as_datetime(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        fill(store, clock, T0, 6)
        utc = datetime.datetime.fromtimestamp(T0 + 1, datetime.timezone.utc)
        naive = utc.replace(tzinfo=None)
        plus_two = utc.astimezone(datetime.timezone(datetime.timedelta(hours=2)))
        assert times(store.slots(utc, naive + datetime.timedelta(seconds=1))) == [T0 + 1, T0 + 2]
        assert times(store.slots(plus_two, plus_two)) == [T0 + 1]
        # A fraction of a second: a range starts at the next second and ends at the last one.
        half = datetime.timedelta(milliseconds=500)
        assert times(store.slots(utc + half, utc + 2 * half + half)) == [T0 + 2]
        clock(naive + datetime.timedelta(seconds=10))
        assert store.write(b"x") == T0 + 11


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def test_times_of_every_kind(tmp_path, clock):
    # Each kind of time that slots() takes, against the seconds it stands for.
    with Store(tmp_path / "s.ulv", "w", total_time=100) as store:
        for i in range(5):
            store.write(bytes([i]), stamp=T0 + i)
        now = T0 + 4
        day = datetime.datetime.fromtimestamp(T0, datetime.timezone.utc).date()
        cases = [
            (T0 + 1, T0 + 1),
            (T0 + 0.5, T0 + 1),             # a start rounds up
            (f"@{T0 + 1}", T0 + 1),
            ("newest-3", T0 + 1),
            ("oldest+1s", T0 + 1),
            (iso(T0 + 1), T0 + 1),
        ]
        for start, want in cases:
            assert times(store.slots(start, T0 + 1)) == [want], start
        assert times(store.slots(None, T0 + 1.9)) == [T0, T0 + 1]  # an end rounds down
        assert times(store.slots(iso(T0 + 3)[:-1].replace("T", " "), utc=True)) == [T0 + 3, T0 + 4]
        assert times(store.slots(day, utc=True)) == [T0 + i for i in range(5)]
        # A timedelta and a relative string count from the system's now.
        ago = datetime.timedelta(seconds=T0 + 2 - time.time())
        assert times(store.slots(ago)) in ([T0 + 2, T0 + 3, T0 + 4], [T0 + 3, T0 + 4])
        assert times(store.slots(f"-{int(time.time()) - T0 - 3}s")) in (
            [T0 + 3, T0 + 4], [T0 + 4])
        with pytest.raises(korveth_ulv.InvalidArgumentError, match="bad time for start: 'soon'"):
            store.slots("soon")
        with pytest.raises(ValueError, match="finite"):
            store.slots(float("nan"))
        # Own stamps: rounded down, never before the newest.
        assert store.write(b"s", stamp=T0 + 6.7) == T0 + 6
        with pytest.raises(korveth_ulv.InvalidArgumentError, match="not before the newest"):
            store.write(b"late", stamp=T0 + 5)
        assert store.write(b"t", stamp=datetime.datetime.fromtimestamp(
            T0 + 7.5, datetime.timezone.utc)) == T0 + 7
        assert len(store) == 7
        assert now == T0 + 4


def test_empty_store(tmp_path):
    with Store(tmp_path / "s.ulv", "w", total_time=4, interval=2) as store:
        assert len(store) == 0 and store.first_time is None and store.last_time is None
        assert list(store.slots()) == []
        info = store.info()
        assert info == {
            "file": str(tmp_path / "s.ulv"),
            "file_bytes": (tmp_path / "s.ulv").stat().st_size,
            "total_time": 4,
            "interval": 2,
            "ring_slots": 2,
            "slots_written": 0,
            "fill": 0.0,
            "wrapped": False,
            "wraps": 0,
            "checksums": True,
            "oldest": None,
            "newest": None,
            "duration": 0,
            "live": {"chunks": 0, "bytes": 0, "size": 0, "capacity": 0},
            "free": {"chunks": 0, "bytes": 0},
            "file_per_live": 0.0,
        }
        # Nothing to copy: 0, and no file, as the tool's note and exit 0.
        assert store.extract(None, None, tmp_path / "out.ulv") == 0
    assert not (tmp_path / "out.ulv").exists()


def test_info_figures(tmp_path, clock):
    # The keys, nesting and figures of `ulvstore info --json` on the same store.
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=4) as store:
        # The last writes reuse the chunks of 100 bytes freed by the first ones.
        fill(store, clock, T0, 6, size=lambda i: 100 if i < 2 else 10)
        info = store.info()
    file_bytes = path.stat().st_size
    assert info == {
        "file": str(path),
        "file_bytes": file_bytes,
        "total_time": 4,
        "interval": 1,
        "ring_slots": 4,
        "slots_written": 4,
        "fill": 1.0,
        "wrapped": True,
        "wraps": 1,
        "checksums": True,
        "oldest": {"time": T0 + 2, "iso": "2023-11-14T22:13:22Z"},
        "newest": {"time": T0 + 5, "iso": "2023-11-14T22:13:25Z"},
        "duration": 4,
        # Chunk headers are 48 bytes.
        "live": {"chunks": 4, "bytes": 4 * 48 + 220, "size": 40, "capacity": 2 * 100 + 2 * 10},
        "free": {"chunks": 0, "bytes": 0},
        "file_per_live": file_bytes / 40,
    }


@pytest.mark.parametrize(
    "stamp, iso",
    [
        (1, "1970-01-01T00:00:01Z"),
        (951_782_400, "2000-02-29T00:00:00Z"),
        # Past datetime's last year.
        (253_402_300_800, "10000-01-01T00:00:00Z"),
    ],
)
def test_info_times(tmp_path, clock, stamp, iso):
    with Store(tmp_path / "s.ulv", "w", total_time=4) as store:
        clock(stamp)
        store.write(b"x")
        assert store.info()["oldest"] == {"time": stamp, "iso": iso}


def test_append_reads_the_geometry_from_the_file(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "a", total_time=30, interval=5) as store:
        fill(store, clock, T0, 2)
    with Store(path, "a") as store:
        assert (store.total_time, store.interval) == (30, 5)
        clock(T0 + 7)
        store.write(b"more")
        assert len(store) == 3
    with Store(str(path).encode()) as store:
        assert list(store)[-1] == (T0 + 7, b"more")


def test_a_writer_is_the_only_one_unless_it_shares(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "a", total_time=30) as store:
        # A second writer that would claim the file is refused at once.
        with pytest.raises(korveth_ulv.StoreBusy, match="the store is busy"):
            Store(path, "a")
        clock(T0)
        store.write(b"a")
    with Store(path, "a", shared=True) as one, Store(path, "a", shared=True) as two:
        with pytest.raises(korveth_ulv.StoreBusy):
            Store(path, "a")
        clock(T0 + 1)
        one.write(b"b")
        two.write(b"c")
    with Store(path) as store:
        assert [s.data for s in store] == [b"a", b"b", b"c"]


def test_copy_false_gives_read_only_views_that_outlive_the_pass(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        fill(store, clock, T0, 4)
        views = [s.data for s in store.slots(copy=False)]
    assert all(isinstance(v, memoryview) and v.readonly for v in views)
    assert [bytes(v) for v in views] == [bytes([i]) * i for i in range(4)]
    with pytest.raises(TypeError):
        views[1][0] = 7


def test_extraction(tmp_path, clock):
    source, clip = tmp_path / "s.ulv", tmp_path / "clip.ulv"
    with Store(source, "w", total_time=10) as store:
        fill(store, clock, T0, 15)
        assert store.extract(T0 + 7, T0 + 11, clip) == 5
        with pytest.raises(korveth_ulv.InvalidArgument):
            store.extract(None, None, source)
        assert store.extract(T0 + 20, T0 + 30, tmp_path / "none.ulv") == 0
        assert not (tmp_path / "none.ulv").exists()
        whole = list(store)
    with Store(clip) as c:
        assert list(c) == [s for s in whole if T0 + 7 <= s.time <= T0 + 11]
        assert c.interval == 1
    assert korveth_ulv.check(clip).sound
    # None for both ends: everything the store holds.
    with Store(source) as store:
        store.extract(None, None, tmp_path / "all.ulv")
    with Store(tmp_path / "all.ulv") as a:
        assert list(a) == whole


def test_extraction_gives_checksums_unless_asked_not_to(tmp_path, clock):
    source = tmp_path / "bare.ulv"
    with Store(source, "w", total_time=10, checksums=False) as store:
        fill(store, clock, T0, 5)
        store.extract(None, None, tmp_path / "summed.ulv")
        store.extract(None, None, tmp_path / "kept.ulv", checksums=False)
        whole = list(store)
    for name, summed in (("summed.ulv", True), ("kept.ulv", False)):
        with Store(tmp_path / name) as c:
            assert (c.checksums, list(c)) == (summed, whole)
        assert korveth_ulv.check(tmp_path / name, deep=True).sound


def test_check(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=10) as store:
        fill(store, clock, T0, 3)
    result = korveth_ulv.check(path)
    assert (result.status, result.sound, result.findings) == ("sound", True, [])
    assert (result.slots, result.written_slots, result.slots_with_data) == (10, 3, 2)
    assert result.summary.startswith("sound: ")
    with pytest.raises(FileNotFoundError) as missing:
        korveth_ulv.check(tmp_path / "missing.ulv")
    assert (missing.value.errno, missing.value.filename) == (errno.ENOENT,
                                                             str(tmp_path / "missing.ulv"))
    # The names of the tool's JSON.
    assert (result.ok, result.problems, result.total_problems, result.slots_written) == (
        True, [], 0, 3)
    # The newest slot's stamp, made older than the one before it.
    data = bytearray(path.read_bytes())
    newest = 104 + 2 * 16  # the third slot of the ring, after the 104-byte header
    data[newest:newest + 8] = (T0 - 100).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    result = korveth_ulv.check(path)
    assert result.status == "damaged" and not result.sound
    assert result.total_findings == len(result.findings) >= 1
    assert all(isinstance(f.offset, int) and f.text for f in result.findings)
    # Each finding names its rule as the tool does; the tuple stays (offset, text).
    assert {f.rule for f in result.findings} == {"chunk-stamp", "slot-order", "last-time"}
    assert len(result.findings[0]) == 2


@pytest.mark.parametrize("content, status, summary", [
    (b"", "not-a-store", "not a store file (file is shorter than a store header (104 bytes))"),
    (b"\1" * 300, "not-a-store", "not a store file (header size is 72340172838076673, not 104)"),
])
def test_check_names_what_is_no_store(tmp_path, content, status, summary):
    path = tmp_path / "f.bin"
    if content is not None:
        path.write_bytes(content)
    result = korveth_ulv.check(path)
    assert (result.status, result.sound, result.summary) == (status, False, summary)


def test_check_of_a_store_never_written_is_sound(tmp_path):
    with Store(tmp_path / "e.ulv", "w", total_time=10):
        pass
    result = korveth_ulv.check(tmp_path / "e.ulv")
    assert (result.status, result.written_slots, result.findings) == ("sound", 0, [])


def test_operations_on_a_closed_store(tmp_path):
    store = Store(tmp_path / "s.ulv", "w", total_time=10)
    store.close()
    store.close()
    assert store.closed and "closed" in repr(store)
    for operation in (lambda: store.write(b"x"), lambda: len(store), store.info, store.slots,
                      lambda: store.first_time):
        with pytest.raises(ValueError):
            operation()
