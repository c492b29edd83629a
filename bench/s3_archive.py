#!/usr/bin/env python3
"""Figures of the archive against a real S3 gateway (scripts/s3-up):

- upload: `ulvstore archive` of a 24-hour store in hourly segments, against
  curl uploading the same segment files (cut beforehand with `ulvstore
  extract`) one PUT each, as a shell loop would;
- reading: a one-minute range from the 24-segment archive with `ulvstore cat
  URL` (ranged GETs), against downloading the segment that holds it whole
  with curl and reading the range from the local copy, and against
  downloading all 24.

  bench/s3_archive.py                  # starts and stops its own gateway
  S3_DIR=/tmp/s3 bench/s3_archive.py   # or uses one of scripts/s3-up
Needs the ci build (build/ci: the tool and tests/s3/s3_write_store).
Options by environment: BENCH_CHUNK (bytes a slot, default 4096),
BENCH_REPS (runs of each reading case, default 7)."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/s3"))
from conftest import Gateway, make_store  # noqa: E402

TOOL = os.environ.get("ULVSTORE", str(ROOT / "build/ci/tools/ulvstore"))
CHUNK = int(os.environ.get("BENCH_CHUNK", "4096"))
REPS = int(os.environ.get("BENCH_REPS", "7"))
T0 = 1797897600  # 2026-12-22T00:00:00Z
H = 3600


def timed(cmd, env, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, **kw)
    return time.perf_counter() - start


def main():
    own = None
    directory = os.environ.get("S3_DIR")
    if not directory:
        own = directory = tempfile.mkdtemp(prefix="ulvstore-s3-bench-")
        subprocess.run([str(ROOT / "scripts/s3-up"), directory], check=True)
    work = tempfile.mkdtemp(prefix="ulvstore-bench-")
    try:
        g = Gateway(directory)
        env = g.env
        bucket = g.new_bucket()
        store = make_store(TOOL, pathlib.Path(work) / "day.ulv", T0, 24 * H, interval=1,
                           size=lambda i: CHUNK)
        size = os.path.getsize(store)

        # Upload: the tool, cut and checksums included.
        t_archive = timed([TOOL, "archive", store, "s3://%s/tool" % bucket], env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The same segments cut by hand, then curl.
        segdir = pathlib.Path(work) / "segments"
        segdir.mkdir()
        files = []
        t_cut = 0.0
        for h in range(24):
            f = segdir / ("%02d.ulv" % h)
            t_cut += timed([TOOL, "extract", store, str(f), "--from", str(T0 + h * H),
                            "--to", str(T0 + (h + 1) * H - 1)], env)
            files.append(f)
        seg_bytes = sum(os.path.getsize(f) for f in files)
        start = time.perf_counter()
        for h, f in enumerate(files):
            g.curl("-T", str(f), "%s/%s/curl/%02d.ulv" % (g.endpoint, bucket, h))
        t_curl = time.perf_counter() - start

        # Reading one minute in the middle of hour 12.
        url = "s3://%s/tool" % bucket
        lo = T0 + 12 * H + 1800
        reads = []
        for _ in range(REPS):
            reads.append(timed([TOOL, "cat", url, "--from", str(lo), "--to", str(lo + 59)], env,
                               stdout=subprocess.DEVNULL))
        key = "tool/2026-12-22T12:00:00Z_2026-12-22T13:00:00Z.ulv"
        whole = []
        local = pathlib.Path(work) / "got.ulv"
        for _ in range(REPS):
            start = time.perf_counter()
            g.curl("-o", str(local), "%s/%s/%s" % (g.endpoint, bucket, urllib.parse.quote(key)))
            subprocess.run([TOOL, "cat", str(local), "--from", str(lo), "--to", str(lo + 59)],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            whole.append(time.perf_counter() - start)
            local.unlink()
        start = time.perf_counter()
        for h in range(24):
            g.curl("-o", os.devnull, "%s/%s/curl/%02d.ulv" % (g.endpoint, bucket, h))
        all24 = time.perf_counter() - start

        mib = 1 << 20
        print("store: 24 h of 1 s slots of %d bytes, %.1f MiB; 24 segments, %.1f MiB"
              % (CHUNK, size / mib, seg_bytes / mib))
        print()
        print("| case | time | MiB/s | ratio |")
        print("|---|---|---|---|")
        print("| `ulvstore archive` (cut, sha256, upload) | %.2f s | %.0f | %.2f |"
              % (t_archive, seg_bytes / mib / t_archive, t_archive / t_curl))
        print("| `ulvstore extract` x24 (the cut alone) | %.2f s | %.0f | %.2f |"
              % (t_cut, seg_bytes / mib / t_cut, t_cut / t_curl))
        print("| curl PUT x24 of the cut files | %.2f s | %.0f | 1.00 |"
              % (t_curl, seg_bytes / mib / t_curl))
        print()
        print("| one minute of the archive | median of %d | ratio |" % REPS)
        print("|---|---|---|")
        r = statistics.median(reads)
        w = statistics.median(whole)
        print("| `ulvstore cat URL` (ranged GETs) | %.1f ms | 1.00 |" % (r * 1e3))
        print("| curl GET of its segment whole, then cat | %.1f ms | %.1f |" % (w * 1e3, w / r))
        print("| curl GET of all 24 segments (once) | %.1f ms | %.1f |" % (all24 * 1e3, all24 / r))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if own:
            subprocess.run([str(ROOT / "scripts/s3-down"), own], check=False)


if __name__ == "__main__":
    main()
