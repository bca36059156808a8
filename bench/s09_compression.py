"""Scenario 9, compression inside the module.

Capped inflate: the module inflates gzip response bodies inside `parse_llm_semantics`
(capped at `max_decoded_bytes`); it has no separate inflate function. Our inflate time
is therefore the difference between the call on a gzip body and the same call on the
already-inflated bytes. The body is text, not JSON, so after decoding the call stops
early on both sides of the difference. The peer is
`zlib.decompressobj(31).decompress(data, max_length)` on the same 90 KB of gzip.

Gzip level 6 of 1 MiB of OTLP: the module's gzip (libdeflate) is not a Python
function of its own; it runs inside `encode_otlp_requests`, which compresses each
request body when `compress` is true. Our gzip time is the difference between that
call with `compress=True` and with `compress=False` on one envelope whose single
request body is about 1 MiB (the scenario 7 chat spans). The peer is
`zlib.compress(body, 6)` on the same body; the check inflates our body back to it.
"""
from __future__ import annotations

import gzip
import random
import sys
import zlib

import gen
import harness

SCENARIO = "9 compression"


def difference_measure(with_step, without_step, peer, note):
    """A Metric measure timing the module's step as the difference between a call that
    does it and the same call without it, against the peer doing the step alone.
    `note(with_s, without_s)` says what was subtracted."""
    def measure(smoke, repeats, sample_seconds):
        fns = [harness.simple(with_step), harness.simple(without_step), harness.simple(peer)]
        if smoke:
            for f in fns:
                f(1)
            return None, None, None, ""
        with_s, without_s, peer_s = harness.time_many(fns, repeats, sample_seconds)
        ours = max(with_s - without_s, 1e-9)
        return ours, peer_s, peer_s / ours, note(with_s, without_s)
    return measure


def inflate_case(smoke: bool):
    harness.require("protocol.parse_llm_semantics")
    native = harness.native()
    parse = native.protocol.parse_llm_semantics
    cap = native.limits_defaults()["max_decoded_bytes"]
    rng = random.Random(9)
    text = b""
    target = 4 * 1024 if smoke else 90 * 1024
    while True:
        more = "\n".join(gen.words(rng, 12) + f" {rng.randint(0, 10**9)}" for _ in range(400)).encode()
        text += more
        data = gzip.compress(text, 6)
        if len(data) >= target:
            break
    req = gen.openai_request(rng, 2048)
    host, path = "api.openai.com", "/v1/chat/completions"

    def peer():
        return zlib.decompressobj(31).decompress(data, cap)

    def check():
        assert peer() == text, "zlib does not give back the text"
        a, b = parse(host, path, req, data), parse(host, path, req, text)
        assert (a is None) == (b is None), "gzip and plain bodies give different answers"
        if a is not None:
            assert a.request_model == b.request_model

    measure = difference_measure(
        lambda: parse(host, path, req, data), lambda: parse(host, path, req, text), peer,
        lambda w, wo: f"ours = parse_llm_semantics(gzip) {w * 1e6:.0f} us "
                      f"- same call on the inflated text {wo * 1e6:.0f} us")

    return harness.Metric(SCENARIO, "capped inflate", f"{len(data) // 1024} KB gzip -> {len(text) // 1024} KB",
                          "zlib.decompressobj", measure, 0.95, check=check)


def gzip_case(smoke: bool):
    import s07_otlp

    harness.require("codec.encode_otlp_requests")
    requests = harness.native().codec.encode_otlp_requests
    h = harness.peer("envelope_host")
    env = s07_otlp.host_envelope(h, random.Random(9), 3 if smoke else 94, (1024, 16 * 1024), (256, 4096))
    (body,), _ = requests(env, compress=False)

    def check():
        (ours,), dropped = requests(env)
        assert dropped == 0 and gzip.decompress(ours) == body, "our gzip body does not inflate to the request"

    measure = difference_measure(
        lambda: requests(env), lambda: requests(env, compress=False), lambda: zlib.compress(body, 6),
        lambda w, wo: f"ours = encode_otlp_requests(compress=True) {w * 1e3:.2f} ms "
                      f"- compress=False {wo * 1e3:.2f} ms")

    return harness.Metric(SCENARIO, "gzip level 6 of OTLP", f"{len(body) / 2**20:.2f} MiB", "zlib.compress",
                          measure, 1.8, check=check)


def cases(smoke: bool):
    out = [inflate_case(smoke)]
    try:
        out.append(gzip_case(smoke))
    except (harness.NotBuilt, harness.PeerMissing) as e:
        out.append(harness.skipped(SCENARIO, "gzip level 6 of OTLP", str(e)))
    return out


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
