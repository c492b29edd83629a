"""The module as a program uses it, checked with mypy --strict against the
stub (korveth_ulv.pyi): every line here must type-check as written."""
import datetime
import os
from typing import List, Optional, Tuple

import korveth_ulv
from korveth_ulv import Finding, Slot, Store


def record(path: str, frames: List[bytes]) -> List[int]:
    stamps: List[int] = []
    with Store(path, "w", total_time=3600, interval=1, checksums=True) as store:
        for frame in frames:
            stamps.append(store.write(frame))
        store.write(bytearray(b"x"))
        store.write(memoryview(b"y"))
    return stamps


def read(path: "os.PathLike[str]", since: datetime.datetime) -> List[Tuple[int, int]]:
    out: List[Tuple[int, int]] = []
    with Store(path) as store:
        newest: Optional[int] = store.last_time
        if newest is None:
            return out
        for slot in store.slots(since, newest, copy=False, utc=True):
            time, data = slot
            out.append((time, len(data)))
            assert slot.time == time and slot.data is data
        first: Slot = next(iter(store))
        out.append((first.time, len(first.data)))
        info = store.info()
        out.append((info["ring_slots"], info["live"]["size"]))
        oldest = info["oldest"]
        if oldest is not None:
            out.append((oldest["time"], len(oldest["iso"])))
        copied: int = store.extract(None, since, "clip.ulv", overwrite=True)
        out.append((copied, len(store)))
    return out


def inspect(path: bytes) -> List[str]:
    result = korveth_ulv.check(path)
    lines = [result.status, result.summary]
    finding: Finding
    for finding in result.findings:
        offset, text = finding
        lines.append(f"{offset}: {text} ({finding.rule})")
    if result.interrupted_write or not result.sound:
        lines.append(str(result.total_findings))
    compacted = korveth_ulv.compact(path)
    lines.append(f"{compacted.before.ratio} {compacted.after.as_dict()['file_bytes']}")
    return lines


def errors(path: str) -> str:
    try:
        Store(path)
    except FileNotFoundError as e:
        return f"{e.errno} {e.filename}"
    except korveth_ulv.DamagedStoreError as e:
        return str(e)
    except korveth_ulv.InvalidArgument as e:
        raise ValueError(e) from e
    except korveth_ulv.StoreIOError as e:
        return e.strerror or ""
    return ""


def follow_and_copy(path: str, copy: str) -> List[int]:
    stamps: List[int] = []
    with Store(copy, "w", total_time=3600) as target:
        with korveth_ulv.Follower(path, "-1h", timeout=0.5) as follower:
            for slot in follower:
                stamps.append(target.write(slot.data, stamp=slot.time))
            stamps.append(follower.lost)
    with Store(path) as store:
        since = datetime.timedelta(minutes=-5)
        stamps.extend(s.time for s in store.slots(since, "newest"))
        stamps.extend(s.time for s in store.slots(1797933600.5, datetime.date(2026, 12, 23)))
    checked = korveth_ulv.check(path)
    stamps.append(checked.total_problems + checked.slots_written + len(checked.problems))
    return stamps
