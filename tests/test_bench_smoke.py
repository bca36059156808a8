"""The benchmark scenarios in smoke mode: tiny inputs, each side run once, nothing
timed. Keeps bench/ from rotting: every scenario still builds its inputs, runs ours
and the peer, and finds them in agreement. A scenario whose part of the module is
not built yet, or whose peer is not installed, is skipped."""
import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

import harness  # noqa: E402
import run  # noqa: E402

SCENARIOS = sorted(p.stem for p in BENCH.glob("s[0-9][0-9]_*.py"))


@pytest.mark.parametrize("name", SCENARIOS)
def test_scenario_smoke(name):
    (module,) = [m for m in run.scenario_modules() if m.__name__ == name]
    rows = harness.run_scenario(module, smoke=True, repeats=1, sample_seconds=0.0)
    bad = [r for r in rows if r.status not in ("smoke", "skipped")]
    assert not bad, "\n".join(f"{r.name} vs {r.peer_name}: {r.status}: {r.note}" for r in bad)
    if all(r.status == "skipped" for r in rows):
        pytest.skip("; ".join(sorted({r.note for r in rows})))


def test_table_and_json_shapes(tmp_path):
    rows = [harness.Row("1 http1", "heads", "1 KB", "h11", 1e-6, 3e-5, 30.0, 25.0, True),
            harness.Row("8 pii", "slope", "40 KB", "re", None, None, 1.02, 1.1, True, at_most=True),
            harness.skipped("2 http2", "(all)", "protocol.Http2Parser is not in this build")]
    table = harness.format_table(rows)
    assert "30.00x" in table and ">= 25x" in table and "<= 1.1" in table and "skipped" in table
    out = tmp_path / "r.json"
    harness.write_json(str(out), rows, {"python": "x"}, {"smoke": True})
    import json

    data = json.loads(out.read_text())
    assert [r["status"] for r in data["rows"]] == ["ok", "ok", "skipped"]
    assert data["rows"][0]["ratio"] == 30.0


def test_heap_figures_are_exact_to_a_page():
    """The heap-peak pass measures known allocations: a call that briefly holds 1 MB,
    one that holds it and 64 KB left free by an earlier allocation could have hidden,
    and what 200 objects of 1000 bytes keep."""
    import subprocess

    code = """
import sys, memory
if memory.available():
    print("skip", memory.available()); sys.exit()
memory.setup()
hole = bytearray(64 * 1024); del hole
peak, py = memory.peak(lambda: len(bytearray(10**6)))
kept = memory.kept(lambda: bytearray(1000))
print(peak, py, kept)
"""
    env = dict(__import__("os").environ, PYTHONMALLOC="malloc", PYTHONPATH=str(BENCH))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    if out.stdout.startswith("skip"):
        pytest.skip(out.stdout)
    peak, py, kept = (float(x) for x in out.stdout.split())
    assert 10**6 - 4096 <= peak <= 10**6 + 4096
    assert 10**6 <= py <= 10**6 + 4096
    assert 1000 + 56 <= kept <= 1000 + 56 + 64  # the object, its buffer, the allocator headers
