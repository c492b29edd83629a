#!/usr/bin/env python3
"""Prints the benchmark suite's medians as a Markdown table of ratios.

With --space SPACE.json OUT.svg it draws instead the file growth that
korveth_bench_space measured: file bytes over live bytes, lap by lap, one
line per size pattern.

Reads the JSON that korveth_bench writes with --benchmark_out (run with
--benchmark_repetitions), takes the median of each entry, and sets every
library entry "<case>/ulv..." beside the peers of the same case,
"<case>/floor" and "<case>/sqlite", as ratios of time per operation (below 1
is faster than the peer). The last column checks the targets of the suite;
a target against "<case>/floor_mmap" shows that ratio in brackets.
"""
import json
import re
import sys


def targets(case, impl):
    """(description, check(ratio_floor, ratio_sqlite, ratio_mmap)) pairs for one
    entry; ratio_mmap is the ratio to the case's floor_mmap entry."""
    out = []
    m = re.match(r"Write/(same|mixed|reader)/(\w+)$", case)
    if m and impl in ("ulv", "ulv_claim"):
        kind, size = m.group(1), m.group(2)
        small, claim = size in ("0", "200", "4K"), impl == "ulv_claim"
        if kind == "mixed":
            # Chunks recycled through the free list: more than the floor's
            # writes. Without a claim the mark is the writes of one size
            # (checked against Write/same below).
            limit = 1.3 if claim else None
        elif claim:
            # Under a whole-run claim of all writers: no lock per write.
            limit = 1.1 if small else 1.03
        elif kind == "reader":
            limit = {"200": 1.8, "4K": 1.5}.get(size, 1.1)
        else:
            # Without a claim the mark is the floor with the lock pair.
            limit = None
        if limit is not None:
            out.append((f"floor<={limit:g}", lambda f, s, m, l=limit: f is not None and f <= l))
        if kind != "reader" and not claim:
            out.append(("sqlite<=1/3", lambda f, s, m: s is not None and s <= 1 / 3))
    elif case.startswith("SetInitialTime/") and impl == "ulv":
        out.append(("sqlite<1", lambda f, s, m: s is not None and s < 1.0))
        out.append(("mmap<=2", lambda f, s, m: m is not None and m <= 2.0))
    elif case.startswith("ReadChunk/") and impl == "ulv":
        size = case.split("x")[-1]
        if not case.startswith("ReadChunk/writer/"):
            if size in ("200", "4K"):
                out.append(("sqlite<=1", lambda f, s, m: s is not None and s <= 1.0))
            else:
                out.append(("sqlite<=1/2", lambda f, s, m: s is not None and s <= 0.5))
        if size == "200":
            out.append(("mmap<=1.5", lambda f, s, m: m is not None and m <= 1.5))
        else:
            out.append(("mmap<=1.1", lambda f, s, m: m is not None and m <= 1.1))
    elif (case.startswith("ExtractFile/") or case.startswith("Create/")) and impl == "ulv":
        out.append(("floor<=2", lambda f, s, m: f is not None and f <= 2.0))
    return out


FAMILIES = ["Write/same", "Write/mixed", "Write/reader", "SetInitialTime", "ReadChunk/writer",
            "ReadChunk", "ExtractFile", "Create", "OpenAppend"]


def size_of(text):
    """The number of bytes or slots that a case name ends with (4K, 1M, 111600)."""
    m = re.search(r"(\d+)([KM]?)$", text)
    if not m:
        return 0
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20}[m.group(2)]


def case_key(case):
    family = next((i for i, f in enumerate(FAMILIES) if case.startswith(f)), len(FAMILIES))
    return (family, size_of(case), case)


def load(path):
    """The run's context, each entry's median time (None for a failed entry)
    in order of appearance, and the time unit."""
    with open(path) as f:
        data = json.load(f)
    medians = {}
    order = []
    unit = "us"
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/real_time$", "", b["run_name"])
        if b.get("error_occurred"):
            medians[name] = None
        else:
            medians[name] = b["real_time"]
            unit = b["time_unit"]
        if name not in order:
            order.append(name)
    return data, medians, order, unit


def fmt(x):
    if x is None:
        return "-"
    return f"{x:.3g}" if x < 1000 else f"{x:.0f}"


def tracing_table(notrace_path, trace_path):
    """Write with tracing off, and with the threshold above 0, against the
    library built without trace calls (two runs back to back)."""
    _, without, order, unit = load(notrace_path)
    _, real, _, _ = load(trace_path)
    print()
    print(f"Tracing off against the library built without trace calls ({unit} per write):")
    print()
    print("| case | no trace calls | logging off | x | threshold 1 | x | target |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for name in sorted(order, key=lambda n: case_key(n.rsplit("/", 1)[0])):
        case, impl = name.rsplit("/", 1)
        if impl != "ulv_notrace":
            continue
        base = without.get(name)
        off = real.get(case + "/ulv")
        above = real.get(case + "/ulv_threshold1")
        r_off = off / base if off and base else None
        r_above = above / base if above and base else None
        ok = r_off is not None and r_off <= 1.05
        print(f"| {case} | {fmt(base)} | {fmt(off)} | {fmt(r_off)} | {fmt(above)} | "
              f"{fmt(r_above)} | {'ok' if ok else 'MISS'} off<=1.05 |")


def main(path, notrace_path=None, trace_path=None):
    data, medians, order, unit = load(path)

    cases = []
    for name in order:
        case = name.rsplit("/", 1)[0]
        if case not in cases:
            cases.append(case)
    cases.sort(key=case_key)

    ctx = data.get("context", {})
    print(f"Medians of {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
          f"{ctx.get('date', '')}; times in {unit} per operation.")
    print()
    print("| case | entry | median | floor | sqlite | x floor | x sqlite | targets |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    for case in cases:
        # The cold extraction's floor is dd of the same bytes.
        floor = medians.get(case + "/floor") or medians.get(case + "/dd")
        sqlite = medians.get(case + "/sqlite")
        mmap = medians.get(case + "/floor_mmap")
        entries = sorted(n for n in order if n.rsplit("/", 1)[0] == case and
                         n.rsplit("/", 1)[1] not in ("floor", "sqlite", "dd"))
        if not entries:
            entries = [n for n in order if n.rsplit("/", 1)[0] == case]
        for name in entries:
            impl = name.rsplit("/", 1)[1]
            t = medians.get(name)
            rf = t / floor if t is not None and floor else None
            rs = t / sqlite if t is not None and sqlite else None
            rm = t / mmap if t is not None and mmap else None
            checks = []
            for desc, ok in targets(case, impl):
                # Ratios to floor_mmap have no column of their own.
                shown = f" ({fmt(rm)})" if desc.startswith("mmap") else ""
                checks.append(("ok " if ok(rf, rs, rm) else "MISS ") + desc + shown)
            if impl == "ulv_threshold1" and medians.get(case + "/ulv"):
                r = t / medians[case + "/ulv"]
                checks.append(("ok " if r <= 1.05 else "MISS ") + f"vs ulv {r:.3f}<=1.05")
            lock = medians.get(case + "/floor_lock")
            if impl == "ulv" and case.startswith("Write/same/") and t is not None and lock:
                # Writes beside other writers: the floor with the lock pair.
                r = t / lock
                checks.append(("ok " if r <= 1.05 else "MISS ") + f"floor_lock {r:.3f}<=1.05")
            same = medians.get(case.replace("Write/mixed/", "Write/same/") + "/ulv")
            if impl == "ulv" and case.startswith("Write/mixed/") and t is not None and same and floor:
                # Recycling without a claim: within 0.3 of the writes of one size.
                same_floor = medians.get(case.replace("Write/mixed/", "Write/same/") + "/floor")
                if same_floor:
                    d = rf - same / same_floor
                    checks.append(("ok " if d <= 0.3 else "MISS ") + f"same+{d:.2f}<=0.3")
            summed = medians.get(case + "/floor_sum")
            if impl == "ulv_claim_checksums" and t is not None and summed:
                # Against the floor that sums the same bytes first.
                r = t / summed
                checks.append(("ok " if r <= 1.05 else "MISS ") + f"floor_sum {r:.3f}<=1.05")
            elif impl == "ulv_checksums" and case.startswith("Write/"):
                pass
            elif impl == "ulv_checksums" and t is not None and medians.get(case + "/ulv"):
                # The same pass without checksums.
                r = t / medians[case + "/ulv"]
                checks.append(("ok " if r <= 1.1 else "MISS ") + f"vs ulv {r:.3f}<=1.1")
            print(f"| {case} | {impl} | {fmt(t)} | {fmt(floor)} | {fmt(sqlite)} | "
                  f"{fmt(rf)} | {fmt(rs)} | {', '.join(checks)} |")


    if notrace_path and trace_path:
        tracing_table(notrace_path, trace_path)


def space_svg(path, out):
    """An SVG line chart of file bytes / live bytes over laps."""
    with open(path) as f:
        data = json.load(f)
    patterns = data["patterns"]
    laps = max(len(p["laps"]) for p in patterns)
    ratios = [[l["file"] / l["live"] for l in p["laps"]] for p in patterns]
    top = max(4.5, max(max(r) for r in ratios) * 1.05)
    w, h, left, right, up, down = 720, 420, 60, 20, 30, 150
    pw, ph = w - left - right, h - up - down

    def x(i):
        return left + pw * i / max(laps, 1)

    def y(v):
        return up + ph * (1 - v / top)

    colours = ["#4477aa", "#66ccee", "#228833", "#ee6677", "#aa3377", "#bbbbbb"]
    el = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
          f'viewBox="0 0 {w} {h}" font-family="sans-serif" font-size="12">',
          f'<rect width="{w}" height="{h}" fill="white"/>',
          f'<text x="{left}" y="18" font-size="14">File bytes / live bytes, '
          f'{data["slots"]}-slot ring of one-second slots</text>']
    v = 0.0
    while v <= top:
        el.append(f'<line x1="{left}" y1="{y(v):.1f}" x2="{w - right}" y2="{y(v):.1f}" '
                  f'stroke="#dddddd"/>')
        el.append(f'<text x="{left - 8}" y="{y(v) + 4:.1f}" text-anchor="end">{v:.1f}</text>')
        v += 0.5
    step = 10 if laps > 20 else 1
    for i in range(0, laps + 1, step):
        el.append(f'<text x="{x(i):.1f}" y="{up + ph + 16}" text-anchor="middle">{i}</text>')
    el.append(f'<text x="{left + pw / 2}" y="{up + ph + 34}" text-anchor="middle">laps of the ring</text>')
    el.append(f'<line x1="{left}" y1="{up + ph}" x2="{w - right}" y2="{up + ph}" stroke="black"/>')
    el.append(f'<line x1="{left}" y1="{up}" x2="{left}" y2="{up + ph}" stroke="black"/>')
    for k, (p, r) in enumerate(zip(patterns, ratios)):
        c = colours[k % len(colours)]
        pts = " ".join(f"{x(i + 1):.1f},{y(v):.1f}" for i, v in enumerate(r))
        el.append(f'<polyline fill="none" stroke="{c}" stroke-width="2" points="{pts}"/>')
        ly = up + ph + 56 + 18 * k
        el.append(f'<line x1="{left}" y1="{ly - 4}" x2="{left + 24}" y2="{ly - 4}" stroke="{c}" '
                  f'stroke-width="3"/>')
        label = p["label"].replace("&", "&amp;").replace("<", "&lt;")
        el.append(f'<text x="{left + 32}" y="{ly}">{label}: {r[-1]:.2f} after {len(r)} laps</text>')
    el.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(el) + "\n")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--space":
        space_svg(sys.argv[2], sys.argv[3])
        sys.exit(0)
    main(*(sys.argv[1:4] if len(sys.argv) > 1 else ["build/bench/bench.json"]))
