#!/usr/bin/env python3
"""Speed of the Python module against the C++ library it wraps.

A 3,600-slot pass of 4 KiB slots through the module's public API
(Store.slots(): bytes, and memoryviews with copy=False), next to the cost of
an empty Python loop over 3,600 bytes objects. The C++ reader's figure for
the same pass is scripts/bench's ReadChunk/3600x4KiB; given as --cpp-ms, the
target Python <= 2 x C++ + that loop is judged. Then threads that read one
store each, against the same passes one after the other.

Run with the module on PYTHONPATH, e.g.
  PYTHONPATH=build/default/python/module /usr/bin/python3 python/bench.py
Store files go to a temporary directory under --dir (default: the system's).
"""
import argparse
import os
import shutil
import tempfile
import threading
import time

import korveth_ulv

SLOTS = 3600
SLOT_BYTES = 4096
T0 = 1_700_000_000


def make_store(path):
    payload = os.urandom(SLOT_BYTES)
    with korveth_ulv.Store(path, "w", total_time=SLOTS) as store:
        for i in range(SLOTS):
            korveth_ulv._set_clock(T0 + i)
            store.write(payload)
    korveth_ulv._set_clock(None)


def best_of(repeat, run):
    best = None
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        took = time.perf_counter() - started
        best = took if best is None or took < best else best
    return best


def python_pass(store, copy=True):
    n = 0
    for slot in store.slots(copy=copy):
        n += 1
    assert n == SLOTS, n


def opened_pass(path):
    with korveth_ulv.Store(path) as store:
        python_pass(store)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="where the store files go")
    parser.add_argument("--repeat", type=int, default=20, help="passes per figure, the best counts")
    parser.add_argument("--threads", type=int, default=4, help="stores read in parallel")
    parser.add_argument("--cpp-ms", type=float, default=None,
                        help="the C++ pass in ms (scripts/bench, ReadChunk/3600x4KiB), for the target")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="korveth-pybench-", dir=args.dir)
    try:
        paths = [os.path.join(work, f"s{n}.ulv") for n in range(args.threads)]
        for p in paths:
            make_store(p)
        path = paths[0]
        store = korveth_ulv.Store(path)
        # Warm the page cache, the store's reader and the allocator.
        python_pass(store)

        nbytes = sum(len(slot.data) for slot in store.slots())
        assert nbytes == SLOTS * SLOT_BYTES, nbytes
        py_bytes = best_of(args.repeat, lambda: python_pass(store))
        py_view = best_of(args.repeat, lambda: python_pass(store, copy=False))
        py_opened = best_of(args.repeat, lambda: opened_pass(path))
        objects = [bytes([i % 256]) * SLOT_BYTES for i in range(SLOTS)]

        def empty_loop():
            for b in objects:
                pass

        loop = best_of(args.repeat, empty_loop)
        source = bytes(SLOT_BYTES)
        making = best_of(args.repeat, lambda: [bytes(source) for _ in range(SLOTS)])

        def ms(s):
            return f"{s * 1e3:8.2f} ms"

        print(f"pass of {SLOTS} slots of {SLOT_BYTES} bytes (best of {args.repeat})")
        print(f"  Python, bytes                         {ms(py_bytes)}  {py_bytes / SLOTS * 1e6:6.2f} us/slot")
        print(f"  Python, memoryview (copy=False)       {ms(py_view)}  {py_view / SLOTS * 1e6:6.2f} us/slot")
        print(f"  Python, opening the store each time   {ms(py_opened)}")
        print(f"  empty Python loop over {SLOTS} bytes   {ms(loop)}")
        print(f"  making {SLOTS} 4 KiB bytes objects     {ms(making)}  (for reference)")
        if args.cpp_ms is not None:
            cpp = args.cpp_ms / 1e3
            target = 2 * cpp + loop
            print(f"  C++ reader (given, ReadChunk loop)    {ms(cpp)}  {cpp / SLOTS * 1e6:6.2f} us/slot")
            print(f"  target 2 x C++ + empty loop           {ms(target)}  "
                  f"-> bytes {'within' if py_bytes <= target else 'OVER'} "
                  f"({py_bytes / cpp:.2f} x C++)")
        else:
            print("  (the target needs the C++ pass: --cpp-ms, from scripts/bench's ReadChunk/3600x4KiB)")

        stores = [store] + [korveth_ulv.Store(p) for p in paths[1:]]
        for s in stores:
            python_pass(s)

        def sequential():
            for s in stores:
                python_pass(s)

        def parallel():
            threads = [threading.Thread(target=python_pass, args=(s,)) for s in stores]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        seq = best_of(max(3, args.repeat // 4), sequential)
        par = best_of(max(3, args.repeat // 4), parallel)
        print(f"{args.threads} stores, one pass each (cores: {os.cpu_count()})")
        print(f"  one after the other                   {ms(seq)}")
        print(f"  {args.threads} threads                             {ms(par)}  "
              f"speed-up {seq / par:.2f} x")
        for s in stores:
            s.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
