"""A per-thread flag that keeps the capture's own traffic out of capture.

The exporter posts spans over the same `socket` and `ssl` classes the taps
wrap; while `untapped()` is active on a thread, the taps pass that thread's
calls straight through without recording them.
"""
from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager

class _State(threading.local):
    # A class default, so that every thread reads 0 until it enters: the
    # taps ask on every I/O call, and a plain attribute read is the cheapest.
    depth = 0


_state = _State()


def active() -> bool:
    """True while the calling thread is inside `untapped()`."""
    return _state.depth > 0


@contextmanager
def untapped() -> Iterator[None]:
    _state.depth += 1
    try:
        yield
    finally:
        _state.depth -= 1
