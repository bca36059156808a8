"""The benchmark harness: times our module against a peer, side by side, in one run.

Each scenario script builds a list of `Case`s. A case holds two timing functions,
`ours(loops)` and `peer(loops)`, that run the operation `loops` times and return the
elapsed seconds of the part that is measured (set-up such as building parser objects
may happen before the clock starts, on both sides alike), and a `check` that runs
both once and raises AssertionError when their results differ.

For every case the harness checks first, calibrates a loop count per side so that one
sample lasts about `sample_seconds`, then takes `repeats` samples of each side,
alternating which side goes first, with the garbage collector paused inside a sample.
The time per operation is the median sample divided by its loop count; the ratio is
peer time / our time, so bigger is better for us.

Absolute times on a shared machine are noise; only the ratio within one run means
anything. Smoke mode runs each side once, untimed, on tiny inputs so the scenarios
cannot rot without anyone noticing.
"""
from __future__ import annotations

import dataclasses
import gc
import importlib
import json
import math
import os
import platform
import statistics
import sys
import time
from typing import Callable

TimeFunc = Callable[[int], float]

# The clock every timing function reads. CPU time of the calling thread by default:
# on a machine shared with other busy processes, wall time mostly measures how long
# the scheduler kept us waiting, and that differs from one sample to the next. Both
# sides run on this one thread and do their work here (nothing in a measured
# operation waits for another thread), so their CPU times compare fairly. Scenarios
# that are about threads measure with their own clock.
CLOCKS = {"cpu": time.thread_time, "wall": time.perf_counter}
clock = CLOCKS["cpu"]


def set_clock(name: str) -> None:
    global clock
    clock = CLOCKS[name]


class NotBuilt(Exception):
    """The part of the module a scenario measures is not in this build yet."""


class PeerMissing(Exception):
    """The peer library a scenario compares against is not installed."""


def native():
    """The module under test (the installed one, or build/dev/python on PYTHONPATH)."""
    import nimbet_sdk._nimbet_native as m

    return m


def require(*dotted: str):
    """Raises NotBuilt unless every `protocol.Http2Parser`-style name exists."""
    m = native()
    for name in dotted:
        obj = m
        for part in name.split("."):
            obj = getattr(obj, part, None)
            if obj is None:
                raise NotBuilt(f"{name} is not in this build")


def peer(module_name: str):
    """Imports a peer library or raises PeerMissing."""
    try:
        return importlib.import_module(module_name)
    except ImportError as e:
        raise PeerMissing(f"peer {module_name!r} is not installed ({e})") from e


def simple(fn: Callable[[], object]) -> TimeFunc:
    """A timing function for an operation with nothing to set up per loop."""

    def run(loops: int) -> float:
        t0 = clock()
        for _ in range(loops):
            fn()
        return clock() - t0

    return run


def prepared(make: Callable[[int], object], run_one: Callable[[object], object]) -> TimeFunc:
    """A timing function whose per-loop state (e.g. fresh parser objects) is built by
    `make(loops)` -> list before the clock starts; `run_one(state)` is timed."""

    def run(loops: int) -> float:
        states = make(loops)
        t0 = clock()
        for s in states:
            run_one(s)
        return clock() - t0

    return run


@dataclasses.dataclass
class Case:
    scenario: str  # e.g. "1 http1"
    name: str  # what is measured
    size: str  # input size, human readable
    peer_name: str
    ours: TimeFunc
    peer: TimeFunc
    target: float | None  # minimum ratio (peer time / our time); None: reported only
    check: Callable[[], None] | None = None
    note: str = ""
    # The heap peak of one call of `ours` is reported over `mem_basis` bytes (what
    # `mem_basis_name` says: the input, the output...), against `mem_target` when set.
    mem_basis: int | None = None
    mem_basis_name: str = "input"
    mem_target: float | None = None


@dataclasses.dataclass
class Metric:
    """A measurement that is not a plain ours-versus-peer ratio (e.g. a slope or a
    share of a solo rate). `measure(smoke, repeats, sample_seconds)` returns
    (ours_seconds or None, peer_seconds or None, value, note); met means value >= target,
    or value <= target when `at_most` is set."""

    scenario: str
    name: str
    size: str
    peer_name: str
    measure: Callable[[bool, int, float], tuple]
    target: float | None
    at_most: bool = False
    check: Callable[[], None] | None = None
    note: str = ""


@dataclasses.dataclass
class Row:
    scenario: str
    name: str
    size: str
    peer_name: str
    ours_s: float | None
    peer_s: float | None
    ratio: float | None
    target: float | None
    met: bool | None  # None: not timed (smoke) or skipped
    note: str = ""
    status: str = "ok"  # ok | smoke | skipped | mismatch | error
    at_most: bool = False
    mem_peak: int | None = None  # heap bytes, Python objects included (memory.py)
    mem_python: int | None = None  # the Python objects' own peak (tracemalloc)
    mem_basis: int | None = None
    mem_basis_name: str = ""
    mem_target: float | None = None
    mem_met: bool | None = None

    @property
    def mem_ratio(self) -> float | None:
        if self.mem_peak is None or not self.mem_basis:
            return None
        return self.mem_peak / self.mem_basis


def _sample(fn: TimeFunc, loops: int) -> float:
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return fn(loops)
    finally:
        if was_enabled:
            gc.enable()


def _calibrate(fn: TimeFunc, sample_seconds: float) -> int:
    loops = 1
    while True:
        t = _sample(fn, loops)
        if t >= sample_seconds or loops >= 1 << 22:
            return loops
        if t <= 0:
            loops *= 10
            continue
        # Aim slightly past the target so one more round is rarely needed.
        wanted = math.ceil(loops * sample_seconds * 1.2 / t)
        loops = max(loops * 2, min(wanted, loops * 100)) if t < sample_seconds / 2 else wanted


def time_many(fns: list[TimeFunc], repeats: int, sample_seconds: float) -> list[float]:
    """Median seconds per operation of each timing function, samples interleaved and
    the order rotated every repeat."""
    loops = [_calibrate(fn, sample_seconds) for fn in fns]
    times = [[] for _ in fns]
    order = list(range(len(fns)))
    for r in range(repeats):
        for i in (order if r % 2 == 0 else order[::-1]):
            times[i].append(_sample(fns[i], loops[i]) / loops[i])
    return [statistics.median(t) for t in times]


def time_pair(ours: TimeFunc, peer_fn: TimeFunc, repeats: int, sample_seconds: float):
    """Median seconds per operation of (ours, peer), samples alternating."""
    ours_s, peer_s = time_many([ours, peer_fn], repeats, sample_seconds)
    return ours_s, peer_s


def run_case(case, smoke: bool, repeats: int, sample_seconds: float) -> Row:
    row = Row(case.scenario, case.name, case.size, case.peer_name, None, None, None,
              case.target, None, case.note, at_most=getattr(case, "at_most", False),
              mem_basis=getattr(case, "mem_basis", None), mem_basis_name=getattr(case, "mem_basis_name", ""),
              mem_target=getattr(case, "mem_target", None))
    if case.check is not None:
        try:
            case.check()
        except AssertionError as e:
            row.status = "mismatch"
            row.note = f"results differ: {e}"[:300]
            return row
    if isinstance(case, Metric):
        ours_s, peer_s, value, note = case.measure(smoke, repeats, sample_seconds)
        row.ours_s, row.peer_s, row.ratio = ours_s, peer_s, value
        if note:
            row.note = f"{row.note}; {note}" if row.note else note
        if smoke:
            row.status = "smoke"
        elif case.target is not None:
            row.met = value <= case.target if case.at_most else value >= case.target
        return row
    if smoke:
        case.ours(1)
        case.peer(1)
        row.status = "smoke"
        return row
    row.ours_s, row.peer_s = time_pair(case.ours, case.peer, repeats, sample_seconds)
    row.ratio = row.peer_s / row.ours_s if row.ours_s > 0 else float("inf")
    row.met = None if case.target is None else row.ratio >= case.target
    return row


def run_scenario(module, smoke: bool, repeats: int, sample_seconds: float,
                 echo: Callable[[Row], None] | None = None, name_filter: str | None = None) -> list[Row]:
    """Builds the scenario's cases and runs them; a scenario whose part of the module
    is not built, or whose peer is missing, yields one skipped row."""
    title = getattr(module, "SCENARIO", module.__name__)
    try:
        cases = module.cases(smoke)
    except (NotBuilt, PeerMissing) as e:
        row = Row(title, "(all)", "", "", None, None, None, None, None, str(e), status="skipped")
        if echo:
            echo(row)
        return [row]
    rows = []
    for case in cases:
        if name_filter and name_filter not in case.name:
            continue
        if isinstance(case, Row):  # a scenario may report a skipped part itself
            row = case
        else:
            try:
                row = run_case(case, smoke, repeats, sample_seconds)
            except (NotBuilt, PeerMissing) as e:
                row = Row(case.scenario, case.name, case.size, case.peer_name, None, None,
                          None, case.target, None, str(e), status="skipped")
        rows.append(row)
        if echo:
            echo(row)
    return rows


def memory_pass(module, smoke: bool, name_filter: str | None = None) -> list[dict]:
    """The heap peak of one call of `ours` for every case of the scenario that names a
    basis; run in a process prepared by memory.setup()."""
    import memory

    try:
        cases = module.cases(smoke)
    except (NotBuilt, PeerMissing):
        return []
    out = []
    for case in cases:
        if not isinstance(case, Case) or case.mem_basis is None:
            continue
        if name_filter and name_filter not in case.name:
            continue
        try:
            heap, py = memory.peak(lambda: case.ours(1))
        except (NotBuilt, PeerMissing):
            continue
        out.append({"scenario": case.scenario, "name": case.name, "peer_name": case.peer_name,
                    "mem_peak": heap, "mem_python": py})
    return out


def attach_memory(rows: list[Row], figures: list[dict]) -> None:
    by_key = {(f["scenario"], f["name"], f["peer_name"]): f for f in figures}
    for row in rows:
        f = by_key.get((row.scenario, row.name, row.peer_name))
        if f is None:
            continue
        row.mem_peak, row.mem_python = f["mem_peak"], f["mem_python"]
        if row.mem_target is not None and row.mem_ratio is not None:
            row.mem_met = row.mem_ratio <= row.mem_target


# What a tracked connection's parser may keep: 4,096 of them in 16 MiB.
PARSER_BYTES = 4096


def parser_size_row(scenario: str, name: str, module: str, function: str,
                    target: float | None = PARSER_BYTES, note: str = "heap bytes kept per parser") -> Metric:
    """A row of the heap one parser keeps, measured on 200 of them made by bench
    module `module`'s `function()` in a fresh process (memory.py)."""
    import memory

    def run(smoke, repeats, sample_seconds):
        if memory.available() not in (None, "needs PYTHONMALLOC=malloc"):
            raise NotBuilt(memory.available())
        return None, None, memory.kept_in_subprocess(module, function), ""

    return Metric(scenario, name, "1 parser", "-", run, target, at_most=True, note=note)


def parser_size_rows(scenario: str, what: str, module: str, fresh: str, exchanged: str) -> list[Metric]:
    """The heap a parser keeps right after construction, and after one complete
    exchange (`module`'s makers `fresh` and `exchanged`)."""
    return [parser_size_row(scenario, f"{what}: kept after construction", module, fresh),
            parser_size_row(scenario, f"{what}: kept after one exchange", module, exchanged)]


def skipped(scenario: str, name: str, reason: str) -> Row:
    return Row(scenario, name, "", "", None, None, None, None, None, reason, status="skipped")


# ---------------------------------------------------------------------------
# Output


def _fmt_time(s: float | None) -> str:
    if s is None:
        return "-"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.2f} us"
    return f"{s * 1e9:.0f} ns"


def _fmt_ratio(row: Row) -> str:
    if row.ratio is None:
        return "-"
    if row.note.startswith("heap bytes"):
        return f"{row.ratio:.0f} B"
    return f"{row.ratio:.3g}" if row.at_most else f"{row.ratio:.2f}x"


def _fmt_target(row: Row) -> str:
    if row.target is None:
        return "-"
    if row.at_most:
        return f"<= {row.target:g}" + (" B" if row.note.startswith("heap bytes") else "")
    return f">= {row.target:g}x"


def _fmt_met(row: Row) -> str:
    if row.status != "ok":
        return row.status
    if row.met is None:
        return "-"
    return "yes" if row.met else "NO"


def _fmt_bytes(n: int | None) -> str:
    if n is None:
        return "-"
    if n >= 2**20:
        return f"{n / 2**20:.1f} MiB"
    if n >= 1024:
        return f"{n / 1024:.0f} KiB"
    return f"{n} B"


def _fmt_memory(row: Row) -> str:
    if row.mem_peak is None:
        return "-"
    ratio = row.mem_ratio
    per = f" = {ratio:.2f}x {row.mem_basis_name}" if ratio is not None else ""
    return _fmt_bytes(row.mem_peak) + per


def _fmt_mem_target(row: Row) -> str:
    if row.mem_target is None:
        return "-"
    met = "" if row.mem_met is None else " yes" if row.mem_met else " NO"
    return f"<= {row.mem_target:g}x{met}"


COLUMNS = ("scenario", "case", "size", "ours", "peer", "peer time", "ratio", "target", "met?",
           "peak heap", "heap target")


def row_cells(row: Row) -> list[str]:
    return [row.scenario, row.name, row.size, _fmt_time(row.ours_s), row.peer_name,
            _fmt_time(row.peer_s), _fmt_ratio(row), _fmt_target(row), _fmt_met(row),
            _fmt_memory(row), _fmt_mem_target(row)]


def format_table(rows: list[Row]) -> str:
    cells = [list(COLUMNS)] + [row_cells(r) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(COLUMNS))]
    lines = []
    for n, c in enumerate(cells):
        lines.append("  ".join(x.ljust(w) for x, w in zip(c, widths)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    notes = [(i, r.note) for i, r in enumerate(rows, 1) if r.note]
    if notes:
        lines.append("")
        for i, note in notes:
            lines.append(f"[{rows[i - 1].scenario} / {rows[i - 1].name}] {note}")
    return "\n".join(lines)


def environment() -> dict:
    m = native()
    try:
        load = os.getloadavg()
    except OSError:
        load = None
    return {
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "module": getattr(m, "__file__", None),
        "cpus": os.cpu_count(),
        "loadavg_at_start": load,
        "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
    }


def write_json(path: str, rows: list[Row], env: dict, settings: dict) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"environment": env, "settings": settings,
                   "rows": [dataclasses.asdict(r) | {"mem_ratio": r.mem_ratio} for r in rows]}, f, indent=1)
        f.write("\n")
