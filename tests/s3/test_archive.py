"""ulvstore archive and the reading of an archive, against a real S3 gateway."""
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import time
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from conftest import LosingProxy, make_store

T0 = 1797933600  # 2026-12-22T10:00:00Z
H = 3600
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def run(tool, gateway, *args, check=True, timeout=120):
    p = subprocess.run([tool, *args], env=gateway.env, capture_output=True, timeout=timeout)
    if check and p.returncode != 0:
        raise AssertionError("%s -> %d: %s" % (args, p.returncode, p.stderr.decode()))
    return p


def keys(gateway, bucket, prefix):
    _, body = gateway.curl("%s/%s?list-type=2&prefix=%s%%2F" % (gateway.endpoint, bucket, prefix))
    root = ET.fromstring(body)
    # The archive's own objects (.lease, .newest) are not segments.
    return [(c.find(NS + "Key").text, int(c.find(NS + "Size").text))
            for c in root.iter(NS + "Contents")
            if not c.find(NS + "Key").text.rsplit("/", 1)[-1].startswith(".")]


def pending_uploads(gateway, bucket):
    _, body = gateway.curl("%s/%s?uploads=" % (gateway.endpoint, bucket))
    return [u.find(NS + "Key").text for u in ET.fromstring(body).iter(NS + "Upload")]


def obj(gateway, bucket, key):
    return "%s/%s/%s" % (gateway.endpoint, bucket, urllib.parse.quote(key, safe="/"))


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def seg(prefix, start, end, tail=".ulv"):
    return "%s/%s_%s%s" % (prefix, iso(start), iso(end), tail)


def cat(tool, gateway, source, lo, hi, *extra):
    return run(tool, gateway, "cat", source, "--from", str(lo), "--to", str(hi), *extra).stdout


@pytest.fixture(scope="module")
def archived(gateway, tool, tmp_path_factory):
    """Three hours and a quarter of 10 s slots, archived in hourly segments."""
    d = tmp_path_factory.mktemp("archived")
    store = make_store(tool, d / "full.ulv", T0, 3 * 360 + 90, total=4 * H)
    bucket = gateway.new_bucket()
    url = "s3://%s/rec" % bucket
    first = run(tool, gateway, "archive", store, url)
    return store, bucket, url, first


def test_segments_are_named_by_time_with_their_metadata(gateway, tool, archived):
    store, bucket, url, first = archived
    expected = [seg("rec", T0 + i * H, T0 + (i + 1) * H) for i in range(4)]
    listed = keys(gateway, bucket, "rec")
    assert [k for k, _ in listed] == expected
    assert first.stdout.decode().count(" slots ") == 4
    # The metadata tells the span and the checksum of the bytes stored.
    _, body = gateway.curl("-D", "-", obj(gateway, bucket, expected[1]))
    head, _, data = body.partition(b"\r\n\r\n")
    meta = dict(re.findall(rb"(?im)^x-amz-meta-([a-z0-9-]+): *([^\r\n]*)", head))
    assert meta[b"first-stamp"] == str(T0 + H).encode()
    assert meta[b"last-stamp"] == str(T0 + 2 * H - 10).encode()
    assert meta[b"slots"] == b"360" and meta[b"interval"] == b"10"
    assert meta[b"sha256"] == hashlib.sha256(data).hexdigest().encode()
    # The last segment holds what the store had of its hour.
    _, body = gateway.curl("-I", obj(gateway, bucket, expected[3]))
    assert re.search(rb"(?i)x-amz-meta-slots: 90\r", body)


def test_second_run_ships_nothing(gateway, tool, archived):
    store, bucket, url, _ = archived
    before = keys(gateway, bucket, "rec")
    again = run(tool, gateway, "archive", store, url)
    assert again.stdout == b""
    assert b"archived 0 segments" in again.stderr
    assert keys(gateway, bucket, "rec") == before


@pytest.mark.parametrize("lo,hi", [
    (T0 + 600, T0 + 1200),            # within a segment
    (T0 + H - 35, T0 + H + 25),       # across a boundary, a minute
    (T0 + 1800, T0 + 2 * H + 1800),   # across three segments
    (T0, T0 + 3 * H + 890),           # everything
    (T0 + 2 * H + 5, T0 + 2 * H + 5), # between two slots: nothing
])
def test_ranges_read_back_as_from_the_store(gateway, tool, archived, lo, hi):
    store, bucket, url, _ = archived
    assert cat(tool, gateway, url, lo, hi) == cat(tool, gateway, store, lo, hi)
    remote = json.loads(run(tool, gateway, "slots", url, "--json", "--from", str(lo), "--to", str(hi)).stdout)
    local = json.loads(run(tool, gateway, "slots", store, "--json", "--from", str(lo), "--to", str(hi)).stdout)
    assert [(s["time"], s["size"]) for s in remote["slots"]] == \
        [(s["time"], s["size"]) for s in local["slots"]]


def test_extract_from_the_archive_makes_the_same_store(gateway, tool, archived, tmp_path):
    store, bucket, url, _ = archived
    lo, hi = T0 + H - 300, T0 + 2 * H + 300
    out = str(tmp_path / "clip.ulv")
    run(tool, gateway, "extract", url, out, "--from", str(lo), "--to", str(hi))
    local = str(tmp_path / "local.ulv")
    run(tool, gateway, "extract", store, local, "--from", str(lo), "--to", str(hi))
    assert run(tool, gateway, "dump", out).stdout == run(tool, gateway, "dump", local).stdout
    assert run(tool, gateway, "check", out).returncode == 0
    # The store has no checksums; the copy gets them unless asked not to.
    assert json.loads(run(tool, gateway, "info", out, "--json").stdout)["checksums"] is True
    bare = str(tmp_path / "bare.ulv")
    run(tool, gateway, "extract", url, bare, "--no-checksums", "--from", str(lo), "--to", str(hi))
    assert json.loads(run(tool, gateway, "info", bare, "--json").stdout)["checksums"] is False


def test_info_summarises_the_archive(gateway, tool, archived):
    store, bucket, url, _ = archived
    info = json.loads(run(tool, gateway, "info", url, "--json").stdout)
    assert info["segments"] == 4 and info["gaps"] == [] and info["lost"] == []
    assert info["first"] == T0 and info["last"] == T0 + 3 * H + 890
    assert info["bytes"] == sum(size for _, size in keys(gateway, bucket, "rec"))


def test_a_local_window_reads_on_from_the_archive(gateway, tool, archived, tmp_path):
    """The recorder's store keeps only its last hour; the archive has the rest."""
    store, bucket, url, _ = archived
    window = make_store(tool, tmp_path / "window.ulv", T0, 3 * 360 + 90, total=H)
    oldest = json.loads(run(tool, gateway, "info", window, "--json").stdout)
    lo, hi = T0 + H + 1200, T0 + 3 * H + 890
    assert cat(tool, gateway, window, lo, hi, "--archive", url) == cat(tool, gateway, store, lo, hi)
    # Without a range: the archive's oldest to the window's newest.
    whole = run(tool, gateway, "cat", window, "--archive", url).stdout
    assert whole == run(tool, gateway, "cat", store).stdout
    rows = json.loads(run(tool, gateway, "slots", window, "--archive", url, "--json").stdout)["slots"]
    assert len(rows) == 3 * 360 + 90
    assert len({r["time"] for r in rows}) == len(rows)
    assert oldest  # the window did wrap: its info names its own span


def test_multipart_above_the_part_size(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/big" % bucket
    # 60 slots of 200 KiB a minute: 12 MiB per segment, three parts of 5 MiB.
    store = make_store(tool, tmp_path / "big.ulv", T0, 120, interval=1, size=lambda i: 200 << 10)
    run(tool, gateway, "archive", store, url, "--every", "1m", "--part-size", "5M")
    listed = keys(gateway, bucket, "big")
    assert len(listed) == 2
    _, head = gateway.curl("-I", obj(gateway, bucket, listed[0][0]))
    assert re.search(rb'(?i)etag: "?[0-9a-f]+-3"?\r', head), head
    assert cat(tool, gateway, url, T0 + 30, T0 + 89) == cat(tool, gateway, store, T0 + 30, T0 + 89)


def test_segments_are_cut_in_a_private_folder_that_goes_with_them(gateway, tool, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(gateway.env, TMPDIR=str(scratch))
    store = make_store(tool, tmp_path / "s.ulv", T0, 120, interval=1)
    url = "s3://%s/p" % gateway.new_bucket()
    # A folder of that name already there is left alone, and no other is followed.
    planted = scratch / "ulvstore-archive-planted"
    planted.mkdir()
    seen = []
    p = subprocess.Popen([tool, "archive", store, url, "--every", "1m"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while p.poll() is None:
        seen += [(d.name, d.stat().st_mode & 0o777) for d in scratch.iterdir() if d != planted]
        time.sleep(0.005)
    out, err = p.communicate()
    assert p.returncode == 0, err
    assert out.count(b"\n") == 2
    assert all(mode == 0o700 for _, mode in seen), seen
    assert list(scratch.iterdir()) == [planted]
    # Without a folder for it, one clear line and nothing shipped.
    env["TMPDIR"] = str(tmp_path / "missing")
    p = subprocess.run([tool, "archive", store, "s3://%s/q" % gateway.new_bucket(), "--every", "1m"],
                       env=env, capture_output=True)
    assert p.returncode == 1 and p.stderr.count(b"\n") == 1
    assert b"cannot make a temporary directory: No such file or directory" in p.stderr, p.stderr


def test_lost_segment_is_reported_once_and_marked(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/rec" % bucket
    path = tmp_path / "ring.ulv"
    # A one-hour ring, archived in 10-minute segments after 70 minutes...
    make_store(tool, path, T0, 420, total=H)
    run(tool, gateway, "archive", str(path), url, "--every", "10m")
    shipped = [k for k, _ in keys(gateway, bucket, "rec")]
    assert shipped[0] == seg("rec", T0 + 600, T0 + 1200) and len(shipped) == 6
    # ... then not again until minute 150: minutes 70 to 90 left the ring unshipped.
    make_store(tool, path, T0, 900, total=H)
    p = run(tool, gateway, "archive", str(path), url, "--every", "10m", check=False)
    assert p.returncode == 1
    assert b"lost: 2026-12-22T11:10:00Z (1797937800) to 2026-12-22T11:29:59Z" in p.stderr
    assert seg("rec", T0 + 4200, T0 + 5400, ".lost") in [k for k, _ in keys(gateway, bucket, "rec")]
    again = run(tool, gateway, "archive", str(path), url, "--every", "10m")
    assert b"lost" not in again.stderr
    info = json.loads(run(tool, gateway, "info", url, "--json").stdout)
    assert info["lost"] == [{"from": T0 + 4200, "to": T0 + 5400}] and info["gaps"] == []
    # Reading across the hole gives what exists on both sides of it.
    got = cat(tool, gateway, url, T0 + 4000, T0 + 5600)
    assert got == cat(tool, gateway, url, T0 + 4000, T0 + 4199) + cat(tool, gateway, url, T0 + 5400, T0 + 5600)


def check_exactly_once(gateway, tool, bucket, prefix, store, starts, every):
    listed = [k for k, _ in keys(gateway, bucket, prefix)]
    assert listed == [seg(prefix, s, s + every) for s in starts]
    assert pending_uploads(gateway, bucket) == []
    url = "s3://%s/%s" % (bucket, prefix)
    lo, hi = starts[0], starts[-1] + every - 1
    assert cat(tool, gateway, url, lo, hi) == cat(tool, gateway, store, lo, hi)


def test_killed_at_random_moments_then_complete(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/k" % bucket
    # Ten segments of 6 MiB: each goes up in two parts.
    store = make_store(tool, tmp_path / "k.ulv", T0, 600, interval=1, size=lambda i: 100 << 10)
    rng = random.Random(27)
    for _ in range(8):
        p = subprocess.Popen([tool, "archive", store, url, "--every", "1m", "--part-size", "5M"],
                             env=gateway.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.05, 0.5))
        p.send_signal(rng.choice([signal.SIGKILL, signal.SIGKILL, signal.SIGTERM]))
        p.wait(timeout=30)
    run(tool, gateway, "archive", store, url, "--every", "1m", "--part-size", "5M")
    check_exactly_once(gateway, tool, bucket, "k", store, [T0 + 60 * i for i in range(10)], 60)


def test_lost_replies_leave_no_upload_behind(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/r" % bucket
    store = make_store(tool, tmp_path / "r.ulv", T0, 120, interval=1, size=lambda i: 100 << 10)
    # The gateway starts an upload and completes one, but neither reply comes back.
    proxy = LosingProxy(gateway, r"POST /%s/r/[^ ]*\?uploads[= ]" % bucket,
                        r"POST /%s/r/[^ ]*\?uploadId=" % bucket)
    try:
        p = subprocess.run([tool, "archive", store, url, "--every", "1m", "--part-size", "5M"],
                           env=proxy.env, capture_output=True, timeout=120)
    finally:
        proxy.close()
    assert len(proxy.dropped) == 2, proxy.dropped
    assert p.returncode == 0, p.stderr
    check_exactly_once(gateway, tool, bucket, "r", store, [T0, T0 + 60], 60)


def test_gateway_stopped_during_uploads(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/g" % bucket
    store = make_store(tool, tmp_path / "g.ulv", T0, 600, interval=1, size=lambda i: 100 << 10)
    args = [tool, "archive", store, url, "--every", "1m", "--part-size", "5M"]
    # Down for a moment: the retries ride it out.
    p = subprocess.Popen(args, env=gateway.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    gateway.stop_gateway()
    time.sleep(1.5)
    gateway.start_gateway()
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    check_exactly_once(gateway, tool, bucket, "g", store, [T0 + 60 * i for i in range(10)], 60)

    # Down for longer than the retries last: the run fails, the next completes.
    store2 = make_store(tool, tmp_path / "g2.ulv", T0, 600, interval=1, size=lambda i: 100 << 10)
    url2 = url + "2"
    p = subprocess.Popen([tool, "--tries", "3", "archive", store2, url2, "--every", "1m",
                          "--part-size", "5M"],
                         env=gateway.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    gateway.stop_gateway()
    try:
        out, err = p.communicate(timeout=60)
    finally:
        gateway.start_gateway()
    assert p.returncode == 1 and b"gave up after" in err, err
    run(tool, gateway, "archive", store2, url2, "--every", "1m", "--part-size", "5M")
    check_exactly_once(gateway, tool, bucket, "g2", store2, [T0 + 60 * i for i in range(10)], 60)


def test_follow_ships_segments_as_they_complete(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/live" % bucket
    store = str(tmp_path / "live.ulv")
    feeder = subprocess.Popen(["bash", "-c", "while :; do echo tick; sleep 0.2; done"],
                              stdout=subprocess.PIPE)
    record = subprocess.Popen([tool, "record", store, "--total", "1m"], stdin=feeder.stdout,
                              env=gateway.env, stderr=subprocess.DEVNULL)
    while not os.path.exists(store):
        time.sleep(0.1)
    follow = subprocess.Popen([tool, "archive", store, url, "--every", "2s", "--follow"],
                              env=gateway.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(7)
    follow.send_signal(signal.SIGTERM)
    out, err = follow.communicate(timeout=30)
    record.send_signal(signal.SIGINT)
    record.wait(timeout=30)
    feeder.kill()
    feeder.wait()
    assert follow.returncode == 0, err
    shipped = [k for k, _ in keys(gateway, bucket, "live")]
    assert len(shipped) >= 2, (shipped, err)
    for k in shipped:
        start = int(time.mktime(time.strptime(k.split("/")[1][:20], "%Y-%m-%dT%H:%M:%SZ"))) - time.timezone
        assert start % 2 == 0
        assert cat(tool, gateway, url, start, start + 1) == cat(tool, gateway, store, start, start + 1)


def test_refusals_are_one_clear_line(gateway, tool, archived, tmp_path):
    store, bucket, url, _ = archived
    env = dict(gateway.env, AWS_SECRET_ACCESS_KEY="wrong")
    p = subprocess.run([tool, "info", url], env=env, capture_output=True)
    assert p.returncode == 1 and b"403" in p.stderr and p.stderr.count(b"\n") == 1
    p = run(tool, gateway, "info", "s3://no-such-bucket-here/x", check=False)
    assert p.returncode == 1 and b"NoSuchBucket" in p.stderr
    p = run(tool, gateway, "archive", store, "s3://B/x", check=False)
    assert p.returncode == 2 and b"bad bucket" in p.stderr
    # Dot segments would be folded on the way: another prefix than the one named.
    p = run(tool, gateway, "archive", store, "s3://%s/a/../b" % bucket, check=False)
    assert p.returncode == 2 and b"'.' and '..' parts" in p.stderr, p.stderr
    p = run(tool, gateway, "archive", store, url, "--every", "15s", check=False)
    assert p.returncode == 2 and b"whole number of the store's interval" in p.stderr


def test_ls_prune_json_and_a_verbose_exchange_without_secrets(gateway, tool, tmp_path):
    bucket = gateway.new_bucket()
    url = "s3://%s/m" % bucket
    store = make_store(tool, tmp_path / "m.ulv", T0, 180, interval=1)
    shipped = run(tool, gateway, "archive", store, url, "--every", "1m", "--json").stdout
    rows = [json.loads(line) for line in shipped.splitlines()]
    assert [(r["from"], r["to"], r["slots"]) for r in rows] == \
        [(T0 + 60 * i, T0 + 60 * i + 59, 60) for i in range(3)]
    listed = json.loads(run(tool, gateway, "archive", "ls", url, "--json").stdout)
    assert [(s["from"], s["to"]) for s in listed["segments"]] == \
        [(T0 + 60 * i, T0 + 60 * (i + 1)) for i in range(3)]
    assert listed["bytes"] == sum(r["bytes"] for r in rows)
    # The segments ended in 2026: all older than a day.
    pruned = run(tool, gateway, "archive", "prune", url, "--older-than", "1d")
    assert pruned.stdout.count(b"\n") == 3 and keys(gateway, bucket, "m") == []
    # The endpoint and region from the profile of ~/.aws/config.
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    (home / ".aws" / "config").write_text("[profile cam]\nregion = us-east-1\nendpoint_url = %s\n"
                                          % gateway.endpoint)
    env = {k: v for k, v in gateway.env.items() if k not in ("AWS_ENDPOINT_URL", "AWS_DEFAULT_REGION")}
    env.update(HOME=str(home), AWS_PROFILE="cam")
    p = subprocess.run([tool, "info", url], env=env, capture_output=True)
    assert p.returncode == 0 and b"segments: 0" in p.stdout, p.stderr
    env = dict(gateway.env, ULVSTORE_CURL_VERBOSE="1", AWS_SESSION_TOKEN="token-not-to-print")
    p = subprocess.run([tool, "info", url], env=env, capture_output=True)
    assert b"Authorization: (left out)" in p.stderr and b"GET /" in p.stderr
    for secret in (b"token-not-to-print", gateway.env["AWS_SECRET_ACCESS_KEY"].encode()):
        assert secret not in p.stderr
