"""Scenario 11, the interpreter lock: one thread encodes a 10 MiB envelope with
`encode_envelope_py` (or reads 900 KB LLM bodies with `parse_llm_semantics`) over and
over while another thread counts loop iterations; the counter must keep at least 80 %
of the rate it reaches alone.

This scenario is about threads, so it measures wall time. Solo and shared samples
alternate; the value is the median shared rate over the median solo rate.
"""
from __future__ import annotations

import random
import statistics
import sys
import threading
import time

import gen
import harness
import s06_envelope

SCENARIO = "11 gil"


def count_for(seconds: float, busy: threading.Event | None = None) -> float:
    """Iterations per second of a plain Python loop in a second thread."""
    result = []

    def counter():
        n = 0
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            n += 1
        result.append(n / seconds)

    t = threading.Thread(target=counter)
    t.start()
    t.join()
    if busy is not None:
        busy.set()
    return result[0]


def cases(smoke: bool):
    harness.require("codec.encode_envelope_py")
    encode = harness.native().codec.encode_envelope_py
    h = harness.peer("envelope_host")
    n_spans, payloads = (2, (1000, 2000)) if smoke else (27, (128 * 1024, 384 * 1024))
    env = s06_envelope.host_envelope(h, random.Random(11), n_spans, 20, payloads)
    size = sum(len(s.input_data) + len(s.output_data) for s in env.spans)

    def shared_rate(work, smoke, repeats):
        window = 0.05 if smoke else 0.4
        solo, shared, runs = [], [], []
        for _ in range(1 if smoke else repeats):
            solo.append(count_for(window))
            stop = threading.Event()
            done = [0]

            def worker():
                while not stop.is_set():
                    work()
                    done[0] += 1

            t = threading.Thread(target=worker)
            t.start()
            time.sleep(0.01)  # let the worker get going
            shared.append(count_for(window, stop))
            t.join()
            runs.append(done[0])
        value = statistics.median(shared) / statistics.median(solo)
        return None, None, value, (f"{statistics.median(runs)} calls per {window} s window, "
                                   f"counter alone {statistics.median(solo):.3g}/s")

    import gzip
    import zlib

    import s05_llm

    parse = harness.native().protocol.parse_llm_semantics
    rng = random.Random(5)
    llm = []
    for provider in ("openai", "anthropic"):
        host, path = s05_llm.HOSTS[provider]
        make_req = gen.openai_request if provider == "openai" else gen.anthropic_request
        make_resp = gen.openai_response if provider == "openai" else gen.anthropic_response
        body = 2048 if smoke else 900 * 1024
        req, resp = make_req(rng, body), make_resp(rng, body)
        for kind, data in (("plain", resp), ("gzip", gzip.compress(resp, 6))):
            llm.append(harness.Metric(
                SCENARIO, f"counter beside parse_llm_semantics, {provider} {kind}",
                f"{len(req) / 1024:.0f} + {len(data) / 1024:.0f} KB", "counter alone",
                lambda smoke, r, _s, req=req, data=data, host=host, path=path:
                    shared_rate(lambda: parse(host, path, req, data), smoke, r), 0.8))

    blob = b"".join(s.input_data for s in env.spans)
    return [harness.Metric(SCENARIO, "counter beside the encoder", f"{size / 2**20:.1f} MiB envelope",
                           "counter alone", lambda smoke, r, _s: shared_rate(lambda: encode(env), smoke, r), 0.8),
            *llm,
            # The same measure beside a thread that holds no lock at all while it works
            # (zlib releases it): what a busy second thread costs on this machine anyway.
            harness.Metric(SCENARIO, "control: counter beside zlib.compress", f"{len(blob) / 2**20:.1f} MiB",
                           "counter alone", lambda smoke, r, _s: shared_rate(lambda: zlib.compress(blob, 1), smoke, r),
                           None)]


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
