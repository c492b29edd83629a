"""Mistakes that the stub must make mypy --strict report: each line whose
comment says it is refused must give an error, and no other line may."""
import korveth_ulv
from korveth_ulv import Store

store = Store("s.ulv", "a", total_time=10)
slot = next(store.slots())
slot._asdict()  # refused: a struct sequence, not a NamedTuple
slot.time = 5  # refused: read-only
store.write("text")  # refused: bytes-like, not str
store.write(5)  # refused
store.slots(start=b"yesterday")  # refused: a time, not bytes
from korveth_ulv import Time  # refused: private, not at run time
Store("s.ulv", total_time="10")  # refused
store.mode = "w"  # refused: read-only
result = korveth_ulv.check("s.ulv")
result.findings[0].rule.decode()  # refused: str
korveth_ulv._set_clock(5)  # refused: private, not in the stub
n: str = store.extract(None, None, "c.ulv")  # refused: the count is an int
