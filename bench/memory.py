"""Heap figures beside the times: the peak of a call, and what an object keeps.

Both are read from glibc's own counters (`mallinfo2`, as tests/test_leaks.py does) in a
process started with PYTHONMALLOC=malloc, so the module's C++ buffers and every Python
object come from the one heap those counters describe; tracemalloc gives the share of
the peak that is Python objects. RSS moves in pages and never shrinks, too coarse for
a parser's few kilobytes.

- What an object keeps: the heap in use (`uordblks + hblkhd`) after building `n` of
  them, less before, over `n`. Exact.
- The peak of a call: glibc is told never to trim and never to mmap, so the heap's
  size from the system (`arena`, read as the program break) only grows and its growth over a call is the most the
  call needed at once (fragmentation included, as the process pays for it). Before the
  call, the free holes below the top are filled with blocks, largest first, so the
  call cannot hide in memory an earlier allocation left free; what remains unfilled
  (under a page) is the error.

`run.py` runs the memory pass of a full run in such a process after the timed pass
(`run.py --memory-pass`), so the allocator settings never touch a timing.
"""
from __future__ import annotations

import ctypes
import gc
import os
import subprocess
import sys
import tracemalloc

M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_MAX = -1, -2, -4


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def _libc():
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _Mallinfo2
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        libc.sbrk.restype = ctypes.c_void_p
        libc.sbrk.argtypes = [ctypes.c_ssize_t]
        return libc
    except (OSError, AttributeError):
        return None


_LIBC = _libc()


def available() -> str | None:
    """None when the figures can be taken in this process, else why not."""
    if _LIBC is None:
        return "glibc mallinfo2 is not available"
    if os.environ.get("PYTHONMALLOC") != "malloc":
        return "needs PYTHONMALLOC=malloc"
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return "ASan replaces malloc"
    return None


def setup() -> None:
    """Heap only grows from here on: no trimming, no mmap for large blocks."""
    _LIBC.mallopt(M_MMAP_MAX, 0)
    _LIBC.mallopt(M_TRIM_THRESHOLD, 2**31 - 1)
    _LIBC.mallopt(M_TOP_PAD, 0)


def in_use() -> int:
    info = _LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


def _arena() -> int:
    # The main heap's end: with mmap off it is where every block of this thread's
    # heap lives, and reading it is O(1) where mallinfo2 walks the free lists.
    return _LIBC.sbrk(0)


def _fill_holes() -> list[int]:
    """Blocks that take up the free space below the heap's top, largest sizes first;
    a block that made the heap grow is given back and the next size tried."""
    blocks = []
    size = 1 << 24
    while size >= 16:
        before = _arena()
        p = _LIBC.malloc(size)
        if p and _arena() == before:
            blocks.append(p)
            continue
        if p:
            _LIBC.free(p)
            _LIBC.malloc_trim(0)  # the heap grew: give that growth back at once
        size //= 2
    return blocks


def peak(call) -> tuple[int, int]:
    """(heap peak, Python-object peak) of one `call()` in bytes, in the steady state:
    one call runs first, so what a first call fills once and keeps (imports, a
    thread's kept JSON parsers) is not counted as the peak of every call."""
    call()
    gc.collect()
    _LIBC.malloc_trim(0)
    filler = _fill_holes()
    try:
        gc.disable()
        before = _arena()
        result = call()
        heap = _arena() - before
        del result
    finally:
        gc.enable()
        for p in filler:
            _LIBC.free(p)
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        py = tracemalloc.get_traced_memory()[1] - base
        del result
    finally:
        tracemalloc.stop()
    return heap, py


def kept(make, n: int = 200) -> float:
    """Heap bytes each of `n` objects made by `make()` keeps, in this process. One is
    made and dropped first, so imports and caches filled once are not counted."""
    make()
    gc.collect()
    before = in_use()
    objs = [make() for _ in range(n)]
    gc.collect()
    after = in_use()
    del objs
    return (after - before) / n


def kept_in_subprocess(module: str, function: str) -> float:
    """`kept` of bench module `module`'s `function()` (a maker of one object), measured
    in a fresh process with the heap set up for it."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys; sys.path.insert(0, {here!r}); import memory, {module}; "
            f"memory.setup(); print(memory.kept({module}.{function}))")
    env = dict(os.environ, PYTHONMALLOC="malloc")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed")
    return float(out.stdout.strip().splitlines()[-1])
