"""Runs the benchmark scenarios and prints the table (scenario, case, size, ours, peer,
ratio, target, met?), also written as JSON.

    PYTHONPATH=build/dev/python python3 bench/run.py            # every scenario, full
    python3 bench/run.py --only 1,10 --repeats 21               # some scenarios
    python3 bench/run.py --smoke                                # tiny inputs, one pass

Exit status 1 when a scenario fails to run or ours and the peer disagree; a missed
target is reported in the table, not in the exit status (use --strict for that).
"""
from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import calibrate  # noqa: E402
import harness  # noqa: E402


def scenario_modules(only: set[int] | None = None):
    """The scenario scripts sNN_*.py in scenario order."""
    mods = []
    for path in sorted(HERE.glob("s[0-9][0-9]_*.py")):
        number = int(path.name[1:3])
        if only is None or number in only:
            mods.append(importlib.import_module(path.stem))
    return mods


def main(modules=None, argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--smoke", action="store_true", help="tiny inputs, each side run once, untimed")
    ap.add_argument("--only", help="comma-separated scenario numbers, e.g. 1,10")
    ap.add_argument("--case", help="run only the cases whose name contains this text")
    ap.add_argument("--repeats", type=int, default=11, help="samples per side (default 11, at least 11 for a full run)")
    ap.add_argument("--sample-seconds", type=float, default=0.05,
                    help="target duration of one sample (default 0.05)")
    ap.add_argument("--json", default=str(HERE / "results" / "last.json"),
                    help="where to write the rows as JSON (default bench/results/last.json)")
    ap.add_argument("--clock", choices=sorted(harness.CLOCKS), default="cpu",
                    help="cpu: CPU time of this thread (default; steadier on a shared machine); wall")
    ap.add_argument("--strict", action="store_true", help="exit status 2 when a target is missed")
    ap.add_argument("--no-memory", action="store_true", help="skip the heap-peak pass of a full run")
    ap.add_argument("--memory-pass", metavar="OUT", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_pass:
        return memory_pass(args)
    if not args.smoke and args.repeats < 11:
        ap.error("a full run takes the median of at least 11 repeats (use --smoke for a quick pass)")

    if modules is None:
        only = {int(x) for x in args.only.split(",")} if args.only else None
        modules = scenario_modules(only)
    repeats = 1 if args.smoke else args.repeats
    harness.set_clock(args.clock)
    env = harness.environment()
    # The interpreter decides how fast every partly-Python peer runs: say which one
    # this is and, in a timed run, how it compares with an optimized build.
    interpreter, slow_warning = (f"interpreter {sys.executable} (CPython {env['python']})", None) \
        if args.smoke else calibrate.report()
    env["interpreter"], env["interpreter_warning"] = interpreter, slow_warning
    print(f"# {interpreter}", file=sys.stderr)
    if slow_warning:
        print(f"#\n# {slow_warning}\n#", file=sys.stderr)
    print(f"# {env['module']}\n# python {env['python']}, {env['cpus']} cpus, load {env['loadavg_at_start']}, "
          f"{'smoke' if args.smoke else f'median of {repeats} samples of ~{args.sample_seconds}s {args.clock} time'}",
          file=sys.stderr)

    def echo(row):
        print("  " + " | ".join(harness.row_cells(row)), file=sys.stderr, flush=True)

    rows = []
    t0 = time.monotonic()
    for mod in modules:
        try:
            rows += harness.run_scenario(mod, args.smoke, repeats, args.sample_seconds, echo,
                                         args.case)
        except Exception as e:  # report and go on with the other scenarios
            traceback.print_exc()
            rows.append(harness.Row(getattr(mod, "SCENARIO", mod.__name__), "(all)", "", "", None, None,
                                    None, None, None, f"{type(e).__name__}: {e}"[:300], status="error"))
    if not args.smoke and not args.no_memory:
        memory_figures(rows, args)
    print(harness.format_table(rows))
    print(f"\n{interpreter}" + (f"\n\n{slow_warning}" if slow_warning else ""))
    print(f"\n({time.monotonic() - t0:.0f} s; JSON in {os.path.relpath(args.json)})", file=sys.stderr)
    harness.write_json(args.json, rows, env,
                       {"smoke": args.smoke, "repeats": repeats, "sample_seconds": args.sample_seconds,
                        "clock": args.clock})
    if any(r.status in ("error", "mismatch") for r in rows):
        return 1
    if args.strict and any(r.met is False or r.mem_met is False for r in rows):
        return 2
    return 0


def memory_figures(rows, args) -> None:
    """Runs the heap-peak pass in a fresh process whose heap is set up for it (see
    memory.py), so the allocator settings it needs never touch a timing."""
    import json
    import subprocess
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [sys.executable, __file__, "--memory-pass", out.name]
        if args.only:
            cmd += ["--only", args.only]
        if args.case:
            cmd += ["--case", args.case]
        print("# heap-peak pass ...", file=sys.stderr, flush=True)
        done = subprocess.run(cmd, env=dict(os.environ, PYTHONMALLOC="malloc"))
        if done.returncode != 0:
            print(f"# the heap-peak pass failed (exit status {done.returncode})", file=sys.stderr)
            return
        harness.attach_memory(rows, json.loads(pathlib.Path(out.name).read_text() or "[]"))


def memory_pass(args) -> int:
    import json

    import memory

    reason = memory.available()
    if reason:
        print(f"# no heap figures: {reason}", file=sys.stderr)
        figures = []
    else:
        memory.setup()
        only = {int(x) for x in args.only.split(",")} if args.only else None
        figures = []
        for mod in scenario_modules(only):
            figures += harness.memory_pass(mod, args.smoke, args.case)
    pathlib.Path(args.memory_pass).write_text(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
