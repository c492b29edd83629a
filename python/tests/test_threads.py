import threading

from korveth_ulv import Store
from conftest import fill

T0 = 1_700_000_000


def test_threads_reading_one_store_each(tmp_path, clock):
    paths = []
    for n in range(4):
        paths.append(tmp_path / f"s{n}.ulv")
        with Store(paths[-1], "w", total_time=300) as store:
            fill(store, clock, T0, 400, size=lambda i, n=n: 512 + n)
    expected = {p: [(T0 + i, bytes([i % 256]) * (512 + n)) for i in range(100, 400)]
                for n, p in enumerate(paths)}
    results, errors = {}, []

    def read(path):
        try:
            with Store(path) as store:
                for _ in range(5):
                    got = list(store)
                results[path] = got
        except Exception as e:  # reported below, a thread cannot fail the test itself
            errors.append(e)

    threads = [threading.Thread(target=read, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and results == expected


def test_one_store_shared_by_threads_serialises_the_calls(tmp_path, clock):
    # Not the intended use, but it must neither crash nor lose a write.
    clock(T0)
    with Store(tmp_path / "s.ulv", "w", total_time=2000) as store:
        def work(n):
            for i in range(200):
                store.write(bytes([n]) * 100)
                if i % 20 == 0:
                    list(store.slots(T0, T0))
                    store.info()

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        slots = list(store)
    assert len(slots) == 800
    assert sorted(s.data[0] for s in slots) == sorted(n for n in range(4) for _ in range(200))


def test_readers_beside_a_writer_in_another_process_never_see_damage(tmp_path):
    # A writer without pause in another process; this one reads passes,
    # len() and info() for a few seconds. A sound store being written never
    # looks damaged.
    import subprocess
    import sys
    import time

    from korveth_ulv import DamagedStore

    path = tmp_path / "s.ulv"
    Store(path, "w", total_time=16, checksums=False).close()
    writer = subprocess.Popen([sys.executable, "-c", (
        "import sys, time\n"
        "from korveth_ulv import Store\n"
        "end = time.monotonic() + 3\n"
        "with Store(sys.argv[1], 'a') as s:\n"
        "    n = 0\n"
        "    while time.monotonic() < end:\n"
        "        s.write(bytes([n % 256]) * (n * 997 % 5000))\n"
        "        n += 1\n"), str(path)])
    damage, calls = [], 0
    try:
        with Store(path) as reader:
            end = time.monotonic() + 3
            while time.monotonic() < end:
                for call in (lambda: list(reader), lambda: len(reader), reader.info):
                    try:
                        call()
                    except DamagedStore as e:
                        damage.append(str(e))
                    calls += 1
    finally:
        assert writer.wait(timeout=30) == 0
    assert calls > 0 and damage == []
