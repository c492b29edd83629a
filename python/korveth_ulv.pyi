"""Read, write, extract, check and compact korveth_ulv stores."""
import datetime
import os
import sys
from _typeshed import ReadableBuffer, structseq
from typing import (Any, Dict, Final, Iterator, List, Literal, Optional, Tuple, TypedDict, Union,
                    final)

# Types for annotations only; the module does not define them at runtime.
# A time: int epoch seconds, or a datetime (naive means local time).
Time = Union[int, datetime.datetime]
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Any C-contiguous bytes-like object: bytes, bytearray, memoryview, array,
# a numpy array.
Buffer = ReadableBuffer

class StoreError(Exception): ...
class DamagedStore(StoreError): ...
class InvalidArgument(StoreError, ValueError): ...
class StoreIOError(StoreError, OSError): ...
class StoreFileNotFoundError(StoreIOError, FileNotFoundError): ...
class StorePermissionError(StoreIOError, PermissionError): ...
class StoreIsADirectoryError(StoreIOError, IsADirectoryError): ...
class StoreFileExistsError(StoreIOError, FileExistsError): ...
class StoreBusy(StoreError): ...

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

class InfoTime(TypedDict):
    time: int
    iso: str

class InfoLive(TypedDict):
    chunks: int
    bytes: int
    size: int
    capacity: int

class InfoFree(TypedDict):
    chunks: int
    bytes: int

# The keys of `ulvstore info --json`.
Info = TypedDict(
    "Info",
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
        "oldest": Optional[InfoTime],
        "newest": Optional[InfoTime],
        "duration": int,
        "live": InfoLive,
        "free": InfoFree,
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
        path: Path,
        mode: str = "r",
        total_time: Optional[int] = None,
        interval: Optional[int] = None,
        *,
        checksums: bool = False,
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
    def write(self, data: Buffer) -> int: ...
    def __len__(self) -> int: ...
    def info(self) -> Info: ...
    def slots(
        self,
        start: Optional[Time] = None,
        end: Optional[Time] = None,
        *,
        copy: bool = True,
        utc: bool = False,
    ) -> SlotIterator: ...
    def __iter__(self) -> SlotIterator: ...
    def extract(
        self,
        start: Optional[Time],
        end: Optional[Time],
        path: Path,
        *,
        overwrite: bool = False,
        utc: bool = False,
    ) -> int: ...

class CheckResult:
    @property
    def status(self) -> str: ...
    @property
    def sound(self) -> bool: ...
    @property
    def findings(self) -> List[Finding]: ...
    @property
    def total_findings(self) -> int: ...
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

def check(path: Path, *, deep: bool = False) -> CheckResult: ...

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

def compact(path: Path, *, checksums: bool = False) -> CompactResult: ...
