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
