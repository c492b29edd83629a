#!/usr/bin/env python3
"""Resident memory of the tool's commands on a store of a 1 GiB ring
(67,108,864 one-second slots), against the process's base (`ulvstore
--version`): the peak resident set (`/usr/bin/time -v`, file pages of the
mapping included), once on the ring as created (one slot written) and once
with 1,000,000 slots of 100 bytes (a data area of 148 MB).

  bench/ring_memory.py                   # the ci build's tool
  ULVSTORE=path/to/ulvstore bench/ring_memory.py
Needs about 2.5 GB of disk under $TMPDIR (sparse files) and /usr/bin/time.
BENCH_SLOTS sets the slots written in the second store (default 1000000)."""
import base64
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("ULVSTORE", str(ROOT / "build/ci/tools/ulvstore"))
RING = 1 << 26
T0 = 1797933600


def peak(args, stdin=None):
    """Peak resident set in KiB and wall seconds of `ulvstore ARGS`."""
    run = subprocess.run(["/usr/bin/time", "-v", TOOL, *args], input=stdin,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = run.stderr.decode()
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err).group(1)
    if run.returncode != 0:
        sys.exit(f"ulvstore {' '.join(args)} failed:\n{err}")
    return kib, wall


def dump_of(slots, path):
    """A dump of `slots` slots of 100 bytes into a ring of RING slots."""
    head = ('{"format":"ulvstore-dump","version":1,"total_time":%d,"interval":1,'
            '"ring_slots":%d,"whole":true}\n' % (RING, RING)).encode()
    crc = zlib.crc32(head)
    with open(path, "wb") as out:
        out.write(head)
        for i in range(slots):
            data = bytes([65 + i % 26]) * 100
            line = ('{"time":%d,"size":100,"crc32":"%08x","data":"%s"}\n' %
                    (T0 + i, zlib.crc32(data), base64.b64encode(data).decode())).encode()
            crc = zlib.crc32(line, crc)
            out.write(line)
        out.write(('{"end":true,"slots":%d,"bytes":%d,"crc32":"%08x"}\n' %
                   (slots, 100 * slots, crc)).encode())


def measure(store, label):
    base, _ = peak(["--version"])
    print(f"\n{label} (base {base / 1024:.1f} MiB)")
    print(f"  {'command':<10} {'peak MiB':>9} {'above base':>11} {'wall':>8}")
    for name, args, stdin in [
        ("info", ["info", store], None),
        ("check", ["check", store], None),
        ("slots", ["slots", store], None),
        ("cat", ["cat", store], None),
        ("record", ["record", store], b"x"),
        ("compact", ["compact", store], None),
    ]:
        kib, wall = peak(args, stdin)
        print(f"  {name:<10} {kib / 1024:>9.1f} {(kib - base) / 1024:>11.1f} {wall:>8}")


def main():
    slots = int(os.environ.get("BENCH_SLOTS", "1000000"))
    scratch = tempfile.mkdtemp(prefix="ring-memory-")
    try:
        empty = os.path.join(scratch, "empty.ulv")
        subprocess.run([TOOL, "create", empty, "--total", str(RING)], check=True)
        subprocess.run([TOOL, "record", empty], input=b"x", check=True, stderr=subprocess.DEVNULL)
        measure(empty, "1 GiB ring, one slot written")
        dump = os.path.join(scratch, "full.dump")
        dump_of(slots, dump)
        full = os.path.join(scratch, "full.ulv")
        subprocess.run([TOOL, "restore", dump, full], check=True, stdout=subprocess.DEVNULL)
        os.remove(dump)
        measure(full, f"1 GiB ring, {slots} slots of 100 bytes")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
