import threading
import time

import pytest

import korveth_ulv
from korveth_ulv import Follower, Store

T0 = 1700000000


def test_follower_hands_on_each_new_slot_once_and_ends_after_its_timeout(tmp_path):
    path = tmp_path / "s.ulv"
    with Store(path, "w", total_time=100) as store:
        store.write(b"before", stamp=T0)

        def writer():
            time.sleep(0.2)
            store.write(b"one", stamp=T0 + 1)
            store.write(b"two", stamp=T0 + 1)  # two slots in one second
            time.sleep(0.4)
            store.write(b"three", stamp=T0 + 2)

        thread = threading.Thread(target=writer)
        thread.start()
        started = time.monotonic()
        # From now on: the slot stored before is passed over.
        with Follower(path, timeout=1.5) as follower:
            got = [(s.time, s.data) for s in follower]
        thread.join()
        assert got == [(T0 + 1, b"one"), (T0 + 1, b"two"), (T0 + 2, b"three")]
        assert follower.lost == 0 and follower.after == T0 + 2
        assert 1.5 <= time.monotonic() - started < 10
    # From a start on: the stored slots first, in any time form.
    assert [s.data for s in Follower(path, "oldest+1", timeout=0)] == [b"one", b"two", b"three"]
    assert [s.data for s in Follower(path, T0 + 2, timeout=0)] == [b"three"]


def test_follower_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        Follower(tmp_path / "missing.ulv")
    assert missing.value.filename == str(tmp_path / "missing.ulv")
    Store(tmp_path / "s.ulv", "w", total_time=10).close()
    with pytest.raises(korveth_ulv.InvalidArgumentError, match="timeout"):
        Follower(tmp_path / "s.ulv", timeout=-1)
    follower = Follower(tmp_path / "s.ulv", timeout=0)
    follower.close()
    with pytest.raises(ValueError, match="closed"):
        next(follower)


def test_error_names_with_the_old_ones_kept():
    assert korveth_ulv.DamagedStore is korveth_ulv.DamagedStoreError
    assert korveth_ulv.InvalidArgument is korveth_ulv.InvalidArgumentError
    assert korveth_ulv.StoreBusy is korveth_ulv.StoreBusyError
    assert korveth_ulv.DamagedStoreError.__name__ == "DamagedStoreError"
    # The stub's annotation types are private: nothing of theirs at run time.
    for name in ("Time", "Path", "Buffer", "Info", "_Time"):
        assert not hasattr(korveth_ulv, name)
