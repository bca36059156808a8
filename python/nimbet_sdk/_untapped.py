"""A per-thread flag that keeps the capture's own traffic out of capture.

The exporter posts spans over the same `socket` and `ssl` classes the taps
wrap; while `untapped()` is active on a thread, the taps pass that thread's
calls straight through without recording them.
"""
from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager

_state = threading.local()


def active() -> bool:
    """True while the calling thread is inside `untapped()`."""
    return getattr(_state, "depth", 0) > 0


@contextmanager
def untapped() -> Iterator[None]:
    _state.depth = getattr(_state, "depth", 0) + 1
    try:
        yield
    finally:
        _state.depth -= 1
