"""Stores with payload checksums: a flipped byte in a chunk raises DamagedStore
instead of coming back as data."""
import pytest

import korveth_ulv
from korveth_ulv import DamagedStore, Store

from conftest import fill

T0 = 1797933600
HEADER, SLOT, CHUNK_HEADER = 104, 16, 48


def third_chunk(path):
    data = path.read_bytes()
    at = HEADER + 2 * SLOT + 8
    return int.from_bytes(data[at:at + 8], "little")


@pytest.mark.parametrize("where", [CHUNK_HEADER + 3, 20, 41], ids=["payload", "header", "checksum"])
def test_a_flipped_byte_raises(tmp_path, clock, where):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=5, checksums=True) as store:
        assert store.checksums
        fill(store, clock, T0, 5, size=lambda i: 32)
        whole = list(store)
    data = bytearray(path.read_bytes())
    data[third_chunk(path) + where] ^= 0x01
    path.write_bytes(bytes(data))
    with Store(path) as store:
        assert store.checksums
        assert store.info()["checksums"] is True
        seen = []
        # Named as the C++ facade names it: the file, then the library's message.
        with pytest.raises(DamagedStore) as caught:
            for slot in store:
                seen.append(slot)
        assert str(caught.value) == f"{path}: Damaged data chunk."
        # The pass may read ahead; nothing from the damaged slot on comes out.
        assert seen == whole[:len(seen)] and len(seen) <= 2
        with pytest.raises(DamagedStore):
            store.extract(None, None, tmp_path / "clip.ulv")
    # The plain check reads no payload; the deep one finds the flip at its chunk.
    assert korveth_ulv.check(path).status == "sound"
    deep = korveth_ulv.check(path, deep=True)
    assert deep.status == "damaged" and not deep.interrupted_write
    assert [(f.offset, f.rule) for f in deep.findings] == [(third_chunk(path), "chunk-checksum")]
    assert deep.summary.startswith("damaged: 1 chunk does not match its checksum; ")
    with pytest.raises(DamagedStore, match="checksum"):
        korveth_ulv.compact(path)


def test_off_by_default_and_added_by_compaction(tmp_path, clock):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=5) as store:
        assert not store.checksums
        fill(store, clock, T0, 3, size=lambda i: 10)
        whole = list(store)
    assert path.read_bytes()[64:72] == bytes(8)
    korveth_ulv.compact(path, checksums=True)
    with Store(path) as store:
        assert store.checksums
        assert list(store) == whole
