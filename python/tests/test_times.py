"""The time forms the module takes, against what date -d makes of them, in a
zone with daylight saving (a POSIX TZ rule: no zone database needed)."""
import datetime
import os
import shutil
import subprocess
import time

import pytest

import korveth_ulv
from korveth_ulv import Store

ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"

# Ours, and date's words for it where they differ: date's "today" is now,
# journalctl's (and ours) midnight.
FORMS = [
    ("2026-12-22 10:00:05", None),
    ("2026-07-01 10:00", None),
    ("2026-12-22", None),
    ("2026-12-22T10:00:05Z", None),
    ("2026-12-22 10:00:00 UTC", None),
    ("@1797933600", None),
    ("@1797933600.7", None),
    ("today", "today 00:00"),
    ("yesterday", "yesterday 00:00"),
    ("yesterday 10:00", None),
    ("10:00", None),
    ("1 hour ago", None),
    ("90 sec ago", None),
    ("+5 min", "5 min"),
    ("-90s", "90 sec ago"),
]


@pytest.fixture
def zone():
    saved = os.environ.get("TZ")
    os.environ["TZ"] = ZONE
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.mark.skipif(shutil.which("date") is None, reason="no date")
@pytest.mark.parametrize("text, date_text", FORMS)
def test_time_strings_agree_with_date(tmp_path, zone, text, date_text):
    want = int(subprocess.run(["date", "-d", date_text or text, "+%s"], capture_output=True,
                              text=True, env=dict(os.environ, TZ=ZONE), check=True).stdout)
    # The stamp a write is given names the second the text stands for.
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        got = store.write(b"", stamp=text)
    relative = any(w in text for w in ("ago", "+", "-9"))
    assert abs(got - want) <= (1 if relative else 0), (text, got, want)


def test_other_time_kinds_agree_with_their_strings(tmp_path, zone):
    day = datetime.date(2026, 12, 22)
    naive = datetime.datetime(2026, 12, 22, 10, 0, 5)
    with Store(tmp_path / "s.ulv", "w", total_time=10) as store:
        for value, text in [(day, "2026-12-22"), (naive, "2026-12-22 10:00:05"),
                            (1797933600.9, "@1797933600")]:
            with Store(tmp_path / "a.ulv", "w", total_time=10) as a, \
                    Store(tmp_path / "b.ulv", "w", total_time=10) as b:
                assert a.write(b"", stamp=value) == b.write(b"", stamp=text), value
        # A timedelta counts from now.
        stamp = store.write(b"", stamp=datetime.timedelta(0))
        assert abs(stamp - time.time()) < 2
