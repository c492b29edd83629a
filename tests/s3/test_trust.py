"""What an archive must never do: lose or double slots at the seam with the
local window or when --every changes, keep bytes that changed on the way,
give up on one reset, hang on an endpoint that is down, share a prefix with a
second archiver, or leave a killed run's segment behind."""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import time

from conftest import Proxy, make_store
from test_archive import T0, cat, keys, obj, run, seg


def spans(gateway, bucket, prefix):
    out = []
    for k, _ in keys(gateway, bucket, prefix):
        name = k.rsplit("/", 1)[1]
        a, b = name[:20], name[21:41]
        t = lambda s: int(time.mktime(time.strptime(s, "%Y-%m-%dT%H:%M:%SZ"))) - time.timezone
        out.append((t(a), t(b), name.endswith(".lost")))
    return out


def stamps(tool, env, *args):
    p = subprocess.run([tool, "slots", *args, "--json"], env=env, capture_output=True, timeout=120)
    rows = json.loads(p.stdout)["slots"] if p.stdout else []
    return p, [r["time"] for r in rows]


def test_a_read_across_the_seam_behind_a_slow_link_gives_every_slot_or_names_the_loss(
        gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/seam" % bucket
    store = str(tmp_path / "live.ulv")
    feeder = subprocess.Popen(["bash", "-c", "while :; do echo tick; sleep 0.1; done"],
                              stdout=subprocess.PIPE)
    record = subprocess.Popen([tool, "record", store, "--total", "10s"], stdin=feeder.stdout,
                              env=gateway.env, stderr=subprocess.DEVNULL)
    archiver = None
    proxy = Proxy(gateway, delay=0.3)
    try:
        while not os.path.exists(store):
            time.sleep(0.05)
        archiver = subprocess.Popen([tool, "archive", store, url, "--every", "2s", "--follow"],
                                    env=gateway.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        # Until the window has wrapped and the archive holds what it dropped.
        deadline = time.time() + 40
        while len(keys(gateway, bucket, "seam")) < 8 and time.time() < deadline:
            time.sleep(0.2)
        lo = int(time.time()) - 12
        # Archive first, then the window: the read through the slow link
        # takes seconds while the 10 s window moves on.
        p, got = stamps(tool, proxy.env, store, "--archive", url, "--from", str(lo))
        assert got, p.stderr
        hi = got[-1]
        while time.time() < deadline + 30:
            info = json.loads(run(tool, gateway, "info", url, "--json").stdout)
            if info.get("last", 0) >= hi:
                break
            time.sleep(0.2)
        _, truth = stamps(tool, gateway.env, url, "--from", str(lo), "--to", str(hi))
        if p.returncode == 0:
            assert got == truth, (sorted(set(truth) - set(got)), p.stderr)
        else:
            assert b"missing: " in p.stderr, p.stderr
            assert set(got) <= set(truth)
    finally:
        proxy.close()
        if archiver is not None:
            archiver.send_signal(signal.SIGTERM)
            archiver.wait(timeout=30)
        record.send_signal(signal.SIGINT)
        record.wait(timeout=30)
        feeder.kill()
        feeder.wait()


def test_changing_every_continues_one_segmentation(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/e" % bucket
    path = tmp_path / "e.ulv"
    make_store(tool, path, T0, 300, interval=1, total=600)
    run(tool, gateway, "archive", str(path), url, "--every", "1m")
    make_store(tool, path, T0, 600, interval=1, total=600)
    run(tool, gateway, "archive", str(path), url, "--every", "90s")
    run(tool, gateway, "archive", str(path), url, "--every", "30s")
    got = spans(gateway, bucket, "e")
    assert [s for s in got if s[2]] == []
    assert all(a[1] <= b[0] for a, b in zip(got, got[1:])), got  # no overlap
    assert got[0][0] == T0 and got[-1][1] >= T0 + 600
    assert got[4:6] == [(T0 + 240, T0 + 300, False), (T0 + 300, T0 + 360, False)]
    assert cat(tool, gateway, url, T0, T0 + 599) == cat(tool, gateway, str(path), T0, T0 + 599)
    assert json.loads(run(tool, gateway, "info", url, "--json").stdout)["overlaps"] == []
    # An object another tool put over the span is named, and read once.
    gateway.curl("-T", str(path), obj(gateway, bucket, seg("e", T0 + 30, T0 + 90)))
    info = json.loads(run(tool, gateway, "info", url, "--json").stdout)
    assert [o["from"] for o in info["overlaps"]] == [T0 + 30, T0 + 60]
    _, once = stamps(tool, gateway.env, url)
    assert once == list(range(T0, T0 + 600))


def flip_once(pattern):
    """An on_request for Proxy: flips one bit in the body of the first
    request whose request line matches `pattern`."""
    state = {"armed": True, "body_next": False}  # noqa

    def meddle(data):
        if not state["armed"]:
            return data
        if state["body_next"] and len(data) > 64:
            state["armed"] = False
            data = bytearray(data)
            data[len(data) // 2] ^= 0x10
            return bytes(data)
        if re.match(pattern, data):
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0 and len(data) > head_end + 4 + 64:
                state["armed"] = False
                data = bytearray(data)
                data[head_end + 4 + (len(data) - head_end - 4) // 2] ^= 0x10
                return bytes(data)
            state["body_next"] = True
        return data

    return meddle


def test_a_bit_flipped_on_the_way_up_is_sent_again(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/f" % bucket
    store = make_store(tool, tmp_path / "f.ulv", T0, 120, interval=1, size=lambda i: 2000)
    proxy = Proxy(gateway, on_request=flip_once(rb"PUT /%s/f/[^ ]*\.ulv " % bucket.encode()))
    try:
        p = subprocess.run([tool, "archive", store, url, "--every", "1m"], env=proxy.env,
                           capture_output=True, timeout=120)
    finally:
        proxy.close()
    assert p.returncode == 0, p.stderr
    for k, _ in keys(gateway, bucket, "f"):
        _, body = gateway.curl("-D", "-", obj(gateway, bucket, k))
        head, _, data = body.partition(b"\r\n\r\n")
        meta = dict(re.findall(rb"(?im)^x-amz-meta-([a-z0-9-]+): *([^\r\n]*)", head))
        assert meta[b"sha256"] == hashlib.sha256(data).hexdigest().encode(), k
    assert cat(tool, gateway, url, T0, T0 + 119) == cat(tool, gateway, store, T0, T0 + 119)


def test_a_connection_reset_at_the_start_of_an_upload_is_retried(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    store = make_store(tool, tmp_path / "r.ulv", T0, 120, interval=1, size=lambda i: 100 << 10)
    for prefix, part in (("single", "8M"), ("multi", "5M")):
        state = {"armed": True, "left": None}
        pattern = re.compile(rb"PUT /%s/%s/[^ ]*\.ulv" % (bucket.encode(), prefix.encode()))

        def reset(data):
            # The first upload's request is taken whole, then the connection
            # is dropped without a reply, as a server closing a kept-alive
            # connection does: the client must send the body again.
            if state["left"] is not None:
                state["left"] -= len(data)
                if state["left"] > 0:
                    return b""
                state["left"] = None
                return None
            if state["armed"] and pattern.match(data):
                state["armed"] = False
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                state["left"] = length - len(body)
                if state["left"] <= 0:
                    state["left"] = None
                    return None
                return b""
            return data

        proxy = Proxy(gateway, on_request=reset)
        try:
            p = subprocess.run([tool, "archive", store, "s3://%s/%s" % (bucket, prefix), "--every",
                                "1m", "--part-size", part], env=proxy.env, capture_output=True,
                               timeout=120)
        finally:
            proxy.close()
        assert not state["armed"], prefix
        assert p.returncode == 0, (prefix, p.stderr)
        assert [k for k, _ in keys(gateway, bucket, prefix)] == \
            [seg(prefix, T0, T0 + 60), seg(prefix, T0 + 60, T0 + 120)]


def flip_in_bucket(gateway, tool, bucket, key, tmp_path):
    """Flips a payload byte of the slot 10 of the object, keeping its metadata."""
    _, body = gateway.curl("-D", "-", obj(gateway, bucket, key))
    head, _, data = body.partition(b"\r\n\r\n")
    local = tmp_path / "seg.ulv"
    local.write_bytes(data)
    row = json.loads(run(tool, gateway, "slots", str(local), "--json").stdout)["slots"][10]
    data = bytearray(data)
    data[row["offset"] + 48 + 3] ^= 0x01
    local.write_bytes(bytes(data))
    meta = re.findall(rb"(?im)^(x-amz-meta-[a-z0-9-]+: *[^\r\n]*)", head)
    args = []
    for m in meta:
        args += ["-H", m.decode()]
    gateway.curl("-T", str(local), *args, obj(gateway, bucket, key))


def test_a_bit_flipped_in_the_bucket_is_damage_named_with_its_key(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/b" % bucket
    store = make_store(tool, tmp_path / "b.ulv", T0, 120, interval=1, checksums=True)
    run(tool, gateway, "archive", store, url, "--every", "1m")
    sound = run(tool, gateway, "check", url)
    assert b"sound: 2 segments" in sound.stdout, sound.stdout
    key = seg("b", T0 + 60, T0 + 120)
    flip_in_bucket(gateway, tool, bucket, key, tmp_path)  # the slot at T0+70
    p = run(tool, gateway, "cat", url, "--from", str(T0 + 65), "--to", str(T0 + 75), check=False)
    assert p.returncode == 4 and key.encode() in p.stderr, p.stderr
    assert cat(tool, gateway, url, T0, T0 + 59) == cat(tool, gateway, store, T0, T0 + 59)
    p = run(tool, gateway, "check", url, check=False)
    assert p.returncode == 4, p.stdout
    assert key.encode() in p.stdout and b"damaged: 2 segments" in p.stdout, p.stdout
    # An extract keeps the checksums of the segments it reads.
    clip = str(tmp_path / "clip.ulv")
    run(tool, gateway, "extract", url, clip, "--from", str(T0), "--to", str(T0 + 30))
    assert json.loads(run(tool, gateway, "info", clip, "--json").stdout)["checksums"] is True
    # Without checksums: a read of the whole segment compares it with its sha256.
    plain = make_store(tool, tmp_path / "plain.ulv", T0, 120, interval=1)
    run(tool, gateway, "archive", plain, "s3://%s/n" % bucket, "--every", "1m")
    flip_in_bucket(gateway, tool, bucket, seg("n", T0, T0 + 60), tmp_path)
    p = run(tool, gateway, "cat", "s3://%s/n" % bucket, "--from", str(T0), "--to", str(T0 + 119),
            check=False)
    assert p.returncode == 4 and b"do not match their sha256" in p.stderr, p.stderr


def test_follow_waits_for_an_endpoint_that_is_down_at_the_start(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/d" % bucket
    store = make_store(tool, tmp_path / "d.ulv", T0, 120, interval=1)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env = dict(gateway.env, AWS_ENDPOINT_URL="http://127.0.0.1:%d" % port)
    follow = subprocess.Popen([tool, "--tries", "2", "archive", store, url, "--every", "1m",
                               "--follow"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proxy = None
    try:
        time.sleep(2.5)
        assert follow.poll() is None
        proxy = Proxy(gateway, port=port)
        deadline = time.time() + 30
        while len(keys(gateway, bucket, "d")) < 2 and time.time() < deadline:
            time.sleep(0.2)
    finally:
        follow.send_signal(signal.SIGTERM)
        out, err = follow.communicate(timeout=30)
        if proxy:
            proxy.close()
    assert follow.returncode == 0, err
    assert err.count(b"trying again") == 1 and b"answers again" in err, err
    assert b"127.0.0.1:%d" % port in err  # the endpoint named
    assert [k for k, _ in keys(gateway, bucket, "d")] == [seg("d", T0, T0 + 60),
                                                          seg("d", T0 + 60, T0 + 120)]


def test_one_archiver_per_prefix(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/o" % bucket
    one = make_store(tool, tmp_path / "one.ulv", T0, 120, interval=1)
    other = make_store(tool, tmp_path / "other.ulv", T0, 180, interval=1, size=lambda i: 99)
    first = subprocess.Popen([tool, "archive", one, url, "--every", "1m", "--follow"],
                             env=gateway.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 30
        while len(keys(gateway, bucket, "o")) < 2 and time.time() < deadline:
            time.sleep(0.1)
        for store in (other, one):
            p = run(tool, gateway, "archive", store, url, "--every", "1m", check=False)
            assert p.returncode == 1 and b"one archiver per prefix" in p.stderr, p.stderr
            assert os.path.abspath(one).encode() in p.stderr
        assert first.poll() is None
    finally:
        first.send_signal(signal.SIGTERM)
        out, err = first.communicate(timeout=30)
    assert first.returncode == 0, err
    _, head = gateway.curl("-I", obj(gateway, bucket, seg("o", T0, T0 + 60)))
    assert os.path.abspath(one).encode() in head  # the source named in the metadata
    # Once the first is gone, the other store only adds what is not there.
    run(tool, gateway, "archive", other, url, "--every", "1m")
    assert [k for k, _ in keys(gateway, bucket, "o")] == \
        [seg("o", T0 + 60 * i, T0 + 60 * (i + 1)) for i in range(3)]


def test_a_killed_run_leaves_nothing_in_tmpdir_after_the_next(gateway, tool, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(gateway.env, TMPDIR=str(scratch))
    url = "s3://%s/k" % gateway.new_bucket()
    store = make_store(tool, tmp_path / "k.ulv", T0, 600, interval=1, size=lambda i: 100 << 10)
    p = subprocess.Popen([tool, "archive", store, url, "--every", "1m", "--part-size", "5M"],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not list(scratch.glob("*/segment.ulv")) and time.time() < deadline:
        time.sleep(0.01)
    p.send_signal(signal.SIGKILL)
    p.wait()
    assert list(scratch.glob("*/segment.ulv")), "the run was killed before it cut a segment"
    again = subprocess.run([tool, "archive", store, url, "--every", "1m", "--part-size", "5M"],
                           env=env, capture_output=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert b"left by a stopped archiver" in again.stderr
    assert list(scratch.iterdir()) == []
