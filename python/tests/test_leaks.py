import gc
import sys
import tracemalloc

import pytest

import korveth_ulv
from korveth_ulv import Store
from conftest import fill

T0 = 1_700_000_000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.fixture
def store(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=100) as s:
        fill(s, clock, T0, 100, size=lambda i: 4096)
        yield s


def test_no_references_left_behind(store):
    data = b"x" * 100
    view = memoryview(bytearray(64))
    before = sys.getrefcount(data), sys.getrefcount(view)
    for _ in range(2000):
        store.write(data)
        store.write(view)
    assert (sys.getrefcount(data), sys.getrefcount(view)) == before


def test_passes_leak_nothing(store, tmp_path):
    def work():
        for slot in store.slots():
            pass
        for slot in store.slots(T0 + 10, T0 + 20, copy=False):
            bytes(slot.data)
        next(store.slots())  # a pass left unfinished
        store.info()
        len(store)
        try:
            Store(tmp_path / "missing.ulv")
        except korveth_ulv.StoreIOError:
            pass
        try:
            korveth_ulv.compact(store.path)
        except korveth_ulv.StoreBusy:
            pass

    for _ in range(50):  # warm up caches and allocator pools
        work()
    gc.collect()
    tracemalloc.start()
    rss = resident_bytes()
    traced = tracemalloc.get_traced_memory()[0]
    # 500 rounds read 55,000 payloads of 4 KiB: 220 MB if their buffers leaked.
    for _ in range(500):
        work()
    gc.collect()
    grown_traced = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    grown_rss = resident_bytes() - rss
    assert grown_traced < 64 * 1024
    assert grown_rss < 16 * 1024 * 1024
