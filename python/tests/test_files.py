"""New files appear whole, bounded, in place of what the path names; a Store does not survive fork()."""
import os

import pytest

import korveth_ulv
from korveth_ulv import InvalidArgument, Store, StoreError


def leftovers(directory):
    return [name for name in os.listdir(directory) if ".tmp-" in name]


def test_a_total_time_past_the_bound_is_refused_before_any_byte(tmp_path):
    path = tmp_path / "big.ulv"
    with pytest.raises(InvalidArgument) as caught:
        Store(path, "w", total_time=2**40)
    assert str(caught.value) == (
        f"{path}: a store of total time 1099511627776 s needs 17592186044520 bytes, more than the "
        "largest new store (34359738368 bytes)")
    assert not path.exists()
    assert leftovers(tmp_path) == []


OPEN_UNDER_A_LIMIT = """
import resource, sys
import korveth_ulv
# Less address space than the store's ring takes.
resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))
try:
    with korveth_ulv.Store(sys.argv[1], "w", total_time=1 << 26) as store:
        print("opened", len(store))
except Exception as e:
    print("raised", type(e).__name__)
"""


def test_a_large_ring_opens_in_bounded_memory_and_a_failed_creation_leaves_no_file(tmp_path):
    # A ring of 1 GiB is read a window at a time: the new store opens with
    # less memory than the ring. A creation that fails all the same (a file
    # system without room for it) leaves no file.
    import subprocess
    import sys
    path = tmp_path / "large.ulv"
    run = subprocess.run([sys.executable, "-c", OPEN_UNDER_A_LIMIT, str(path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    if run.stdout.split()[0] == "opened":
        assert run.stdout.split() == ["opened", "0"]
        assert path.stat().st_size == 104 + 16 * (1 << 26)
    else:
        assert run.stdout.split() != ["raised", "MemoryError"]
        assert not path.exists()
    assert leftovers(tmp_path) == []


def test_a_new_store_replaces_a_link_and_never_writes_through_it(tmp_path):
    real = tmp_path / "real.ulv"
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link = tmp_path / "link.ulv"
    link.symlink_to("real.ulv")
    with Store(link, "w", total_time=60) as store:
        store.write(b"abc")
    assert not link.is_symlink()
    assert real.read_bytes() == b"old"
    # A link lends the new file nothing: it gets what a new file gets.
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(link).st_mode & 0o777 == 0o666 & ~umask
    with Store(link) as store:
        assert [slot.data for slot in store.slots()] == [b"abc"]
    assert leftovers(tmp_path) == []


def test_a_new_store_keeps_the_mode_of_the_regular_file_it_replaces(tmp_path):
    path = tmp_path / "s.ulv"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    Store(path, "w", total_time=60).close()
    assert os.stat(path).st_mode & 0o7777 == 0o640
    assert leftovers(tmp_path) == []


def test_an_extract_that_fails_leaves_nothing(tmp_path, clock):
    with Store(tmp_path / "s.ulv", "w", total_time=60) as store:
        for i in range(5):
            clock(1797933600 + i)
            store.write(b"x" * 100)
        with pytest.raises(OSError) as caught:
            store.extract(None, None, tmp_path / "missing" / "x.ulv")
        assert caught.value.errno == 2
        assert caught.value.filename == str(tmp_path / "missing" / "x.ulv")
        store.extract(None, None, tmp_path / "x.ulv")
    assert leftovers(tmp_path) == []
    with Store(tmp_path / "x.ulv") as copy:
        assert len(list(copy.slots())) == 5


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_a_store_used_after_fork_refuses_every_call(tmp_path):
    store = Store(tmp_path / "s.ulv", "w", total_time=60)
    store.write(b"parent")
    store.write(b"more")
    made_before = store.slots()
    next(made_before)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        outcome = []
        for call in (lambda: store.write(b"child"), lambda: store.info(),
                     lambda: list(store.slots()), lambda: store.extract(None, None, "x.ulv"),
                     lambda: next(made_before)):
            try:
                call()
                outcome.append("ran")
            except StoreError as e:
                outcome.append("refused" if "does not survive fork()" in str(e) else str(e))
            except Exception as e:  # anything else is a failure of the test
                outcome.append(repr(e))
        os.write(write, ",".join(outcome).encode())
        os._exit(0)
    os.close(write)
    _, status = os.waitpid(pid, 0)
    report = os.read(read, 4096).decode()
    os.close(read)
    assert status == 0
    assert report == "refused,refused,refused,refused,refused"
    assert next(made_before).data == b"more"
    store.write(b"again")
    assert [slot.data for slot in store.slots()][-2:] == [b"more", b"again"]
    store.close()


@pytest.mark.parametrize("cut", [0, 50, 104, 150])
def test_append_completes_a_creation_cut_short(tmp_path, cut):
    # Nothing, a start of the header, the header alone, part of the ring:
    # mode "a" makes the store the creation was making, with checksums.
    whole = tmp_path / "whole.ulv"
    Store(whole, "w", total_time=10).close()
    path = tmp_path / "cut.ulv"
    path.write_bytes(whole.read_bytes()[:cut])
    with Store(path, "a", total_time=10) as store:
        assert store.checksums
        store.write(b"new")
    with Store(path) as store:
        assert [s.data for s in store] == [b"new"]
    assert korveth_ulv.check(path).sound
