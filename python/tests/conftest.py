import pytest

import korveth_ulv


@pytest.fixture
def clock():
    """Sets the stamp of the next writes: clock(t). The system clock is back after the test."""
    yield korveth_ulv._set_clock
    korveth_ulv._set_clock(None)


def fill(store, clock, first, count, size=lambda i: i):
    """Writes `count` slots stamped first, first+1, ...; slot i holds size(i) bytes of i % 256."""
    for i in range(count):
        clock(first + i)
        store.write(bytes([i % 256]) * size(i))
