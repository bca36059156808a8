"""Scenario 12, a live agent: 500 plain and 100 streamed chat calls through the
official openai client to a local TLS provider (examples/agent/mock_provider.py),
run in a fresh interpreter per sample in three modes: alone, under nimbet's live
capture, and under the peer users run today (the OpenTelemetry SDK with
opentelemetry-instrumentation-openai-v2, batch processor, OTLP/HTTP protobuf).
Both export to the same local receiver, which decodes every body.

Rows:
- wall time of the calls under capture over the same without (target <= 1.10);
- process CPU per call (calls plus the final flush, exporter thread included),
  under capture and alone;
- the CPU each tracer adds per call, the peer's over ours (target >= 1x: we must
  add less, while capturing every provider's traffic, the conversation and
  masking it).

Wall and CPU come from the agent process itself; the three modes alternate,
and each row takes the median of its samples.
"""
from __future__ import annotations

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import harness

SCENARIO = "12 agent"
HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
MODES = ("off", "nimbet", "otel")
# (plain, streamed) calls per run
FULL_CALLS = (500, 100)
SMOKE_CALLS = (3, 2)
_runs: dict[tuple[bool, int], dict[str, list[dict]]] = {}


def _receiver():
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        from otlp_receiver import Receiver
    finally:
        sys.path.remove(str(ROOT / "tests"))
    return Receiver()


def _run_all(smoke: bool, repeats: int) -> dict[str, list[dict]]:
    key = (smoke, repeats)
    if key in _runs:
        return _runs[key]
    plain, streamed = SMOKE_CALLS if smoke else FULL_CALLS
    samples = 1 if smoke else max(5, min(repeats, 11))
    receiver = _receiver()
    folder = tempfile.mkdtemp(prefix="nimbet-bench-")
    provider = subprocess.Popen([sys.executable, str(ROOT / "examples/agent/mock_provider.py"),
                                 folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results: dict[str, list[dict]] = {m: [] for m in MODES}
    try:
        port = provider.stdout.readline().strip()
        if not port:
            raise RuntimeError("the mock provider did not start")
        cert = os.path.join(folder, "cert.pem")
        env = dict(os.environ, NIMBET_OUT_DIR=folder)
        for OTEL in ("OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                     "OTEL_SDK_DISABLED"):
            env.pop(OTEL, None)
        for i in range(samples):
            order = MODES if i % 2 == 0 else MODES[::-1]
            for mode in order:
                before = len(receiver.spans())
                done = subprocess.run(
                    [sys.executable, str(HERE / "agent_load.py"), mode, port, cert, receiver.url,
                     str(plain), str(streamed)],
                    capture_output=True, text=True, env=env, timeout=600)
                if done.returncode != 0:
                    raise RuntimeError(f"agent ({mode}) failed: {done.stderr[-2000:]}")
                run = json.loads(done.stdout.strip().splitlines()[-1])
                run["spans"] = len(receiver.spans()) - before
                results[mode].append(run)
    finally:
        provider.stdin.close()
        provider.wait(10)
        receiver.close()
    _runs[key] = results
    return results


def cases(smoke: bool):
    try:
        import nimbet_sdk.capture  # noqa: F401
    except ImportError as e:
        raise harness.NotBuilt(f"nimbet_sdk.capture is not in this build ({e})") from e
    harness.peer("openai")
    harness.peer("opentelemetry.instrumentation.openai_v2")
    harness.peer("cryptography")
    calls = sum(SMOKE_CALLS if smoke else FULL_CALLS)
    size = f"{calls} calls"

    def check():
        runs = _run_all(True, 1)
        smoke_calls = sum(SMOKE_CALLS) + 1  # and the warm-up call
        for mode in ("nimbet", "otel"):
            spans = runs[mode][0]["spans"]
            # One span per call reached the receiver.
            assert spans >= smoke_calls, f"{mode}: {spans} spans for {smoke_calls} calls"

    def med(runs, mode, field):
        return statistics.median(r[field] for r in runs[mode])

    def wall_ratio(smoke, repeats, _s):
        runs = _run_all(smoke, repeats)
        ours, alone = med(runs, "nimbet", "wall"), med(runs, "off", "wall")
        return ours / calls, alone / calls, ours / alone, (
            f"{len(runs['off'])} runs per mode; spans received per run: "
            f"{runs['nimbet'][-1]['spans']} (nimbet), {runs['otel'][-1]['spans']} (otel)")

    def cpu_per_call(smoke, repeats, _s):
        runs = _run_all(smoke, repeats)
        ours, alone = med(runs, "nimbet", "cpu") / calls, med(runs, "off", "cpu") / calls
        return ours, alone, alone / ours, f"added {(ours - alone) * 1e6:.0f} us per captured call"

    def added_cpu(smoke, repeats, _s):
        runs = _run_all(smoke, repeats)
        alone = med(runs, "off", "cpu")
        ours = (med(runs, "nimbet", "cpu") - alone) / calls
        peer = (med(runs, "otel", "cpu") - alone) / calls
        return ours, peer, peer / ours if ours > 0 else float("inf"), \
            "CPU added per call over the agent alone"

    return [
        harness.Metric(SCENARIO, "wall time, capture / alone", size, "agent alone", wall_ratio,
                       1.10, at_most=True, check=check),
        harness.Metric(SCENARIO, "process CPU per call", size, "agent alone", cpu_per_call, None),
        harness.Metric(SCENARIO, "CPU added per call", size, "otel sdk + openai-v2", added_cpu,
                       1.0),
    ]


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
