"""An opening for writing waits a bounded time for a recorder, as sqlite3's timeout; Ctrl-C ends it."""
import os
import signal
import subprocess
import threading
import time

import pytest

from korveth_ulv import Store, StoreBusy

pytestmark = pytest.mark.skipif("ULVSTORE" not in os.environ or os.name == "nt",
                                reason="needs the built tool and POSIX signals")


@pytest.fixture
def recorder(tmp_path):
    """A `ulvstore record` holding r.ulv for its whole run; yields (path, pid)."""
    path = tmp_path / "r.ulv"
    proc = subprocess.Popen([os.environ["ULVSTORE"], "record", str(path), "--total", "60"],
                            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"abc")
    proc.stdin.flush()
    deadline = time.monotonic() + 10
    while True:
        try:
            if path.exists():
                Store(path, "a", timeout=0).close()
        except StoreBusy:
            break
        assert time.monotonic() < deadline, "the recorder never held the store"
        time.sleep(0.02)
    yield path, proc.pid
    proc.stdin.close()
    proc.wait(timeout=10)


@pytest.mark.parametrize("timeout", [0, 0.2])
def test_an_append_open_gives_up_naming_the_recorder(recorder, timeout):
    path, pid = recorder
    start = time.monotonic()
    with pytest.raises(StoreBusy) as caught:
        Store(path, "a", timeout=timeout)
    took = time.monotonic() - start
    assert timeout <= took < timeout + 1
    assert f"claimed by another writer (pid {pid})" in str(caught.value)


def test_a_replacement_of_a_recorded_store_is_refused_at_once(recorder):
    path, pid = recorder
    with pytest.raises(StoreBusy) as caught:
        Store(path, "w", total_time=10, timeout=None)
    assert str(caught.value) == f"{path}: busy: claimed by another writer (pid {pid})"


def test_ctrl_c_ends_a_wait_without_end(recorder):
    path, _ = recorder
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            Store(path, "a", timeout=None)
        assert time.monotonic() - sent[0] < 0.1
    finally:
        timer.cancel()


def test_a_wait_without_end_opens_once_the_recorder_ends(tmp_path):
    path = tmp_path / "r.ulv"
    proc = subprocess.Popen([os.environ["ULVSTORE"], "record", str(path), "--total", "60"],
                            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"abc")
    proc.stdin.flush()
    while not path.exists():
        time.sleep(0.02)
    time.sleep(0.3)
    threading.Timer(0.5, proc.stdin.close).start()
    with Store(path, "a", timeout=None) as store:
        store.write(b"def")
    proc.wait(timeout=10)
    with Store(path) as store:
        assert [slot.data for slot in store.slots()] == [b"abc", b"def"]
