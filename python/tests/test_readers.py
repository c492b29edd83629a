"""Each kind of damage and what the module's readers do with it: every intact
slot in order, or DamagedStore after the slots before it (the verdict table
of docs/design.md)."""
import struct
import warnings

import pytest

import korveth_ulv
from korveth_ulv import DamagedStore, Store

T0 = 1797933600
PAYLOADS = [b"aaaaaaaa", b"bbbbbb", b"cccccccc"]


def image(slots, last=None, first=None):
    """A store of 5 one-second slots; `slots` as (slot stamp, chunk stamp,
    payload), a slot stamp of 0 for a slot never written (its chunk stays in
    the data area, named by none)."""
    ring_end = 104 + 16 * 5
    data, chunks, at = b"", [], ring_end
    for _, stamp, payload in slots:
        data += struct.pack("<h6xqB3xiqqi4x", 0, stamp, 4, 0, len(payload), len(payload), 0)
        data += payload
        chunks.append(at)
        at += 48 + len(payload)
    ring = b"".join(struct.pack("<qq", s[0], chunks[i] if s[0] else 0) for i, s in enumerate(slots))
    ring += b"\0" * (16 * (5 - len(slots)))
    stamps = [s[0] for s in slots if s[0]]
    header = struct.pack("<qqqqqqqqqqqqii", 0, 104, 5, 104, ring_end, 104 + 16 * len(slots), at,
                         0, 0, stamps[0] if first is None else first,
                         stamps[-1] if last is None else last, 0, 1, 0)
    return header + ring + data


def rows(*stamps):
    return [(t, c, p) for (t, c), p in zip(stamps, PAYLOADS)]


CASES = [
    # name, image, payloads read, whether the readers then fail
    ("sound", image(rows((T0, T0), (T0 + 1, T0 + 1), (T0 + 2, T0 + 2))), "abc", False),
    ("chunk stamp differs", image(rows((T0, T0), (T0 + 1, T0 + 50), (T0 + 2, T0 + 2))), "a", True),
    ("stamps out of order", image(rows((T0, T0), (T0 + 2, T0 + 2), (T0 + 1, T0 + 1))), "a", True),
    ("never-written slot", image(rows((T0, T0), (0, 0), (T0 + 2, T0 + 2))), "ac", False),
    ("negative stamps", image(rows((-30, -30), (-20, -20), (-10, -10))), "abc", False),
    # A writer whose clock stepped back: stamps out of order, the newest slot
    # stamped before the oldest.
    ("newest stamped before the oldest",
     image(rows((T0, T0), (T0 + 1, T0 + 1), (T0 - 10, T0 - 10))), "", True),
]


@pytest.mark.parametrize("name, content, read, fails", CASES, ids=[c[0] for c in CASES])
def test_readers_give_every_intact_slot_or_fail(tmp_path, name, content, read, fails):
    path = tmp_path / "d.ulv"
    path.write_bytes(content)
    expected = [PAYLOADS[ord(k) - ord("a")] for k in read]
    with Store(path) as store:
        got = []
        with pytest.raises(DamagedStore) if fails else _nothing():
            for slot in store.slots():
                got.append(slot.data)
        assert got == expected
        got = []
        with pytest.raises(DamagedStore) if fails else _nothing():
            for slot in store:
                got.append(slot.data)
        assert got == expected
        clip = tmp_path / "clip.ulv"
        if fails:
            with pytest.raises(DamagedStore):
                store.extract(None, None, clip)
            assert not clip.exists()
        else:
            assert store.extract(None, None, clip) == len(expected)
            with Store(clip) as c:
                assert [s.data for s in c] == expected
    assert path.read_bytes() == content


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_extract_copies_exactly_the_range(tmp_path, clock):
    """A range whose end falls in a gap of the recording ends at the last
    slot before the gap; one wholly in the gap copies nothing and makes no
    file."""
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=20) as store:
        for t in (165, 166, 172, 173):
            clock(t)
            store.write(str(t).encode())
        assert store.extract(165, 168, tmp_path / "a.ulv") == 2
        with Store(tmp_path / "a.ulv") as a:
            assert [s.time for s in a] == [165, 166]
        assert store.extract(167, 171, tmp_path / "b.ulv") == 0
        assert not (tmp_path / "b.ulv").exists()
        assert store.extract(167, 172, tmp_path / "c.ulv") == 1
        with Store(tmp_path / "c.ulv") as c:
            assert [s.time for s in c] == [172]


def test_skip_damaged_reads_past_damage_and_warns_for_each_slot_left_out(tmp_path):
    """The plain reader raises at a chunk whose stamp differs from its slot's;
    skip_damaged=True gives every intact slot and one SkippedSlotWarning
    naming the slot it left out."""
    path = tmp_path / "d.ulv"
    path.write_bytes(image(rows((T0, T0), (T0 + 1, T0 + 50), (T0 + 2, T0 + 2))))
    with Store(path) as store:
        with pytest.raises(DamagedStore):
            list(store.slots())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = [(s.time, s.data) for s in store.slots(skip_damaged=True)]
        assert got == [(T0, PAYLOADS[0]), (T0 + 2, PAYLOADS[2])]
        assert len(caught) == 1
        w = caught[0].message
        assert isinstance(w, korveth_ulv.SkippedSlotWarning)
        assert (w.time, w.rank, w.offset, w.rule) == (T0 + 1, 1, 104 + 16, "chunk-stamp")
        assert str(path) in str(w) and "chunk-stamp" in str(w)
        # A range without the damaged slot warns of nothing; a filter of
        # "error" makes the warning an error at the slot left out.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert [s.time for s in store.slots(T0 + 2, skip_damaged=True)] == [T0 + 2]
        assert caught == []
        with warnings.catch_warnings():
            warnings.simplefilter("error", korveth_ulv.SkippedSlotWarning)
            it = store.slots(skip_damaged=True)
            assert next(it).time == T0
            with pytest.raises(korveth_ulv.SkippedSlotWarning):
                next(it)


def test_len_of_an_interrupted_store_is_the_headers_count(tmp_path):
    """len() is the header's count of slots written, read without the ring:
    on a store that a lost write left with a slot never written it counts
    that slot, which iteration reads past; check() names the store
    interrupted and counts the slots iteration returns."""
    path = tmp_path / "i.ulv"
    path.write_bytes(image(rows((T0, T0), (0, 0), (T0 + 2, T0 + 2))))
    with Store(path) as store:
        assert len(store) == 3
        assert [s.time for s in store] == [T0, T0 + 2]
    result = korveth_ulv.check(path)
    assert result.status == "interrupted" and result.interrupted_write
    assert result.written_slots == 2
