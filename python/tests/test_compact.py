import os

import pytest

import korveth_ulv
from korveth_ulv import Store
from conftest import fill

T0 = 1_700_000_000


def wrapped_store(path, clock):
    """A wrapped ring of 10 slots whose recycled chunks are larger than their data."""
    with Store(path, "w", total_time=10) as store:
        fill(store, clock, T0, 25, size=lambda i: 4000 if i < 10 else (i * 37) % 300)
        return list(store.slots())


def test_compaction_keeps_the_slots_and_shrinks_the_file(tmp_path, clock):
    path = tmp_path / "s.ulv"
    slots = wrapped_store(path, clock)
    size = path.stat().st_size
    result = korveth_ulv.compact(path)
    assert result.status == "compacted"
    assert result.summary.startswith("compacted: 10 slots")
    assert (result.slots, result.written_slots) == (10, 10)
    live = sum(len(s.data) for s in slots)
    assert result.before.as_dict() == {
        "file_bytes": size,
        "live_bytes": live,
        "live_capacity": result.before.live_capacity,
        "slots_with_data": 10,
        "ratio": size / live,
    }
    assert result.before.live_capacity > live
    assert (result.after.file_bytes, result.after.live_bytes, result.after.live_capacity) == (
        path.stat().st_size, live, live)
    assert path.stat().st_size < size
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".s.ulv.tmp-")]
    assert korveth_ulv.check(path).sound
    with Store(path, "a") as store:
        assert list(store.slots()) == slots
        info = store.info()
        assert (info["live"]["capacity"], info["free"]["bytes"]) == (live, 0)
        # The next write overwrites the oldest slot, as it would have before.
        clock(T0 + 25)
        store.write(b"next")
        assert [s.time for s in store.slots()] == [s.time for s in slots[1:]] + [T0 + 25]


@pytest.mark.parametrize("shared, why", [
    (False, "is claimed by another writer"),
    (True, "is open for writing by another program or object"),
])
def test_refused_while_a_store_is_open_for_writing(tmp_path, clock, shared, why):
    path = tmp_path / "s.ulv"
    slots = wrapped_store(path, clock)
    before = path.read_bytes()
    with Store(path, "a", shared=shared) as writer:
        with pytest.raises(korveth_ulv.StoreBusy, match=why):
            korveth_ulv.compact(path)
        assert path.read_bytes() == before
        clock(T0 + 25)
        writer.write(b"kept")
    slots = slots[1:] + [(T0 + 25, b"kept")]
    # A reader does not stand in the way; once the writer is closed it goes ahead.
    with Store(path) as reader:
        korveth_ulv.compact(path)
    with Store(path) as store:
        assert list(store.slots()) == slots


def test_failures(tmp_path, clock):
    with pytest.raises(korveth_ulv.StoreIOError, match="^unreadable: cannot open"):
        korveth_ulv.compact(tmp_path / "missing.ulv")
    short = tmp_path / "short.ulv"
    short.write_bytes(b"not a store")
    with pytest.raises(korveth_ulv.StoreIOError, match="^unreadable: file is shorter"):
        korveth_ulv.compact(short)
    assert short.read_bytes() == b"not a store"

    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=10) as store:
        fill(store, clock, T0, 3, size=lambda i: 10)
    data = bytearray(path.read_bytes())
    # The second slot's stamp, before the first one's.
    data[104 + 16:104 + 24] = (T0 - 5).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    with pytest.raises(korveth_ulv.DamagedStore, match="^damaged: offset 120: slot time"):
        korveth_ulv.compact(path)
    assert path.read_bytes() == bytes(data)
    assert issubclass(korveth_ulv.StoreBusy, korveth_ulv.StoreError)
