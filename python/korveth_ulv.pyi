"""Read, write, extract, check and compact korveth_ulv stores."""
import datetime
import os
import sys
from _typeshed import ReadableBuffer, structseq
from typing import (Any, Dict, Final, Iterator, List, Literal, Optional, Tuple, TypedDict, Union,
                    final)

# Types for annotations only, private: the module does not define them at
# runtime. A time: int or float epoch seconds, a datetime (naive means local
# time), a date, a timedelta from now, or a time string as the tool takes it.
_Time = Union[int, float, datetime.datetime, datetime.date, datetime.timedelta, str]
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Any C-contiguous bytes-like object: bytes, bytearray, memoryview, array,
# a numpy array.
_Buffer = ReadableBuffer

class StoreError(Exception): ...
class DamagedStoreError(StoreError): ...
class InvalidArgumentError(StoreError, ValueError): ...
class StoreIOError(StoreError, OSError): ...
class StoreFileNotFoundError(StoreIOError, FileNotFoundError): ...
class StorePermissionError(StoreIOError, PermissionError): ...
class StoreIsADirectoryError(StoreIOError, IsADirectoryError): ...
class StoreFileExistsError(StoreIOError, FileExistsError): ...
class StoreBusyError(StoreError): ...

class SkippedSlotWarning(UserWarning):
    time: int
    rank: int
    offset: int
    rule: str
    why: str

# The names of earlier releases: the same classes.
DamagedStore = DamagedStoreError
InvalidArgument = InvalidArgumentError
StoreBusy = StoreBusyError

# Struct sequences, as os.stat_result: tuples with named fields, not
# NamedTuples (no _asdict, _replace, _make).
@final
class Slot(structseq[Any], Tuple[int, Union[bytes, memoryview]]):
    if sys.version_info >= (3, 10):
        __match_args__: Final = ("time", "data")
    @property
    def time(self) -> int: ...
    @property
    def data(self) -> Union[bytes, memoryview]: ...

@final
class Finding(structseq[Any], Tuple[int, str]):
    if sys.version_info >= (3, 10):
        __match_args__: Final = ("offset", "text")
    @property
    def offset(self) -> int: ...
    @property
    def text(self) -> str: ...
    # An attribute beside the tuple's items.
    @property
    def rule(self) -> str: ...

class _InfoTime(TypedDict):
    time: int
    iso: str

class _InfoLive(TypedDict):
    chunks: int
    bytes: int
    size: int
    capacity: int

class _InfoFree(TypedDict):
    chunks: int
    bytes: int

# The keys of `ulvstore info --json`.
_Info = TypedDict(
    "_Info",
    {
        "file": str,
        "file_bytes": int,
        "total_time": int,
        "interval": int,
        "ring_slots": int,
        "slots_written": int,
        "fill": float,
        "wrapped": bool,
        "wraps": int,
        "checksums": bool,
        "oldest": Optional[_InfoTime],
        "newest": Optional[_InfoTime],
        "duration": int,
        "live": _InfoLive,
        "free": _InfoFree,
        "file_per_live": float,
    },
)

@final
class SlotIterator(Iterator[Slot]):
    def __iter__(self) -> "SlotIterator": ...
    def __next__(self) -> Slot: ...

class Store:
    def __init__(
        self,
        path: _Path,
        mode: str = "r",
        total_time: Optional[int] = None,
        interval: Optional[int] = None,
        *,
        checksums: bool = True,
        shared: bool = False,
        timeout: Optional[float] = 5.0,
    ) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def checksums(self) -> bool: ...
    @property
    def mode(self) -> str: ...
    @property
    def total_time(self) -> int: ...
    @property
    def interval(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def first_time(self) -> Optional[int]: ...
    @property
    def last_time(self) -> Optional[int]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Store": ...
    def __exit__(self, *exc: object) -> Literal[False]: ...
    def write(self, data: _Buffer, *, stamp: Optional[_Time] = None) -> int: ...
    def __len__(self) -> int: ...
    def info(self) -> _Info: ...
    def slots(
        self,
        start: Optional[_Time] = None,
        end: Optional[_Time] = None,
        *,
        copy: bool = True,
        utc: bool = False,
        skip_damaged: bool = False,
    ) -> SlotIterator: ...
    def __iter__(self) -> SlotIterator: ...
    def extract(
        self,
        start: Optional[_Time],
        end: Optional[_Time],
        path: _Path,
        *,
        overwrite: bool = False,
        utc: bool = False,
        checksums: bool = True,
    ) -> int: ...

class Follower(Iterator[Slot]):
    def __init__(
        self,
        path: _Path,
        start: Optional[_Time] = None,
        *,
        timeout: Optional[float] = None,
        utc: bool = False,
    ) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def lost(self) -> int: ...
    @property
    def after(self) -> int: ...
    def __iter__(self) -> "Follower": ...
    def __next__(self) -> Slot: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Follower": ...
    def __exit__(self, *exc: object) -> Literal[False]: ...

class CheckResult:
    @property
    def status(self) -> str: ...
    @property
    def sound(self) -> bool: ...
    @property
    def findings(self) -> List[Finding]: ...
    @property
    def total_findings(self) -> int: ...
    # The names of `ulvstore check --json` and `info --json`.
    @property
    def problems(self) -> List[Finding]: ...
    @property
    def total_problems(self) -> int: ...
    @property
    def ok(self) -> bool: ...
    @property
    def slots_written(self) -> int: ...
    @property
    def summary(self) -> str: ...
    @property
    def interrupted_write(self) -> bool: ...
    @property
    def file_size(self) -> int: ...
    @property
    def slots(self) -> int: ...
    @property
    def written_slots(self) -> int: ...
    @property
    def slots_with_data(self) -> int: ...
    @property
    def free_items(self) -> int: ...
    @property
    def filled_free_items(self) -> int: ...

def check(path: _Path, *, deep: bool = False) -> CheckResult: ...

class CompactFigures:
    @property
    def file_bytes(self) -> int: ...
    @property
    def live_bytes(self) -> int: ...
    @property
    def live_capacity(self) -> int: ...
    @property
    def slots_with_data(self) -> int: ...
    @property
    def ratio(self) -> float: ...
    def as_dict(self) -> Dict[str, Union[int, float]]: ...

class CompactResult:
    @property
    def status(self) -> str: ...
    @property
    def summary(self) -> str: ...
    @property
    def before(self) -> CompactFigures: ...
    @property
    def after(self) -> CompactFigures: ...
    @property
    def slots(self) -> int: ...
    @property
    def written_slots(self) -> int: ...
    @property
    def slots_written(self) -> int: ...

def compact(path: _Path, *, checksums: bool = False) -> CompactResult: ...
