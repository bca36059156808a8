"""How fast this interpreter runs Python-level code: a short fixed loop of the work the
peers do in Python (calls, attribute and dict access, small containers, str and bytes
handling, `json.loads` results walked), timed as the best of a few CPU-time runs.

Ratios against peers that are partly Python move with the interpreter: pyenv's default
build (no PGO, no LTO) runs this loop about 1.3x slower than Debian's /usr/bin/python3,
and every such ratio looks that much better on it. `run.py` times the loop here and in
/usr/bin/python3 (as a subprocess, same machine, same load) and warns when this one is
much slower. Needs nothing but the standard library, so any interpreter can run it:

    /usr/bin/python3 bench/calibrate.py      # prints the loop's seconds
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time

REFERENCE = "/usr/bin/python3"
# Slower than the reference by more than this and the table is not one of record.
SLOWER_WARNING = 1.15

_DOC = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                   "params": {"name": "search_docs", "arguments": {"query": "the quick brown fox",
                                                                   "limit": 10, "tags": ["a", "b", "c"]}}})


class _Record:
    __slots__ = ("kind", "id", "method", "size")

    def __init__(self, kind, mid, method, size):
        self.kind, self.id, self.method, self.size = kind, mid, method, size


def _classify(obj: dict) -> _Record:
    mid = obj.get("id")
    method = obj.get("method")
    kind = "request" if method is not None and mid is not None else "other"
    return _Record(kind, str(mid), method, len(obj))


def _walk(value, depth=0) -> int:
    t = type(value)
    if t is dict:
        return sum(_walk(v, depth + 1) for v in value.values()) + len(value)
    if t is list:
        return sum(_walk(v, depth + 1) for v in value)
    if t is str:
        return len(value.encode())
    return 1


def loop_once(n: int = 4000) -> int:
    total = 0
    obj = json.loads(_DOC)
    for i in range(n):
        rec = _classify(obj)
        recs = [_Record(k, i, None, len(k)) for k in obj]
        total += sum(r.size for r in recs)
        total += rec.size + _walk(obj)
        key = f"attr.{i % 17}.{rec.method}"
        parts = key.split(".")
        total += len(parts) + (hash(key) & 1)
        buf = bytearray()
        for p in parts:
            buf += p.encode()
        total += len(bytes(buf))
    return total


def loop_seconds(runs: int = 5) -> float:
    """The best CPU time of `runs` passes of the loop."""
    best = float("inf")
    for _ in range(runs):
        t0 = time.thread_time()
        loop_once()
        best = min(best, time.thread_time() - t0)
    return best


def reference_seconds() -> float | None:
    """The loop's time in Debian's interpreter, or None when it is absent or is this one."""
    if not os.path.exists(REFERENCE) or os.path.realpath(REFERENCE) == os.path.realpath(sys._base_executable):
        return None
    try:
        out = subprocess.run([REFERENCE, "-S", "-I", __file__], capture_output=True, text=True, timeout=60,
                             check=True).stdout
        return float(out.strip())
    except (OSError, subprocess.SubprocessError, ValueError):
        return None


def report() -> tuple[str, str | None]:
    """A line naming the interpreter and its loop time, and a loud warning or None."""
    ours = loop_seconds()
    ref = reference_seconds()
    line = f"interpreter {sys.executable} (CPython {sys.version.split()[0]}, base {sys._base_executable}): " \
           f"calibration loop {ours * 1e3:.1f} ms"
    warning = None
    if ref is None:
        line += " (this is the reference interpreter)" if os.path.exists(REFERENCE) else ""
    else:
        line += f", {REFERENCE} {ref * 1e3:.1f} ms ({ours / ref:.2f}x)"
        if ours > ref * SLOWER_WARNING:
            warning = (f"WARNING: this interpreter runs Python code {ours / ref:.2f}x slower than {REFERENCE}. "
                       f"Peers written partly in Python look slower here than where users run them, so "
                       f"every ratio against them is inflated: this table is not one of record. Make the "
                       f"environment from an optimized interpreter (PYTHON={REFERENCE} scripts/setup.sh).")
    return line, warning


if __name__ == "__main__":
    print(f"{loop_seconds():.6f}")
