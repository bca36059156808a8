"""Scenario 8, PII masking: agent transcripts of 1 KB, 64 KB and 1 MiB with 0.5-2 %
personal data, and adversarial strings built against single pattern rows.

The module masks text only inside its codec functions (`pii_mode="mask"`); it has
no separate masking call. Our masking time is therefore the difference between
`encode_otlp_traces(env, pii_mode="mask")` and the same call with `pii_mode="off"`
on an envelope of one span whose input payload is the text (the attribute cap is
raised so the payload is never cut). That difference holds the whole masking walk
of the request: the payload, the span name and the few resource and scope strings.

The peer is bench/pii_peer.py: the same pattern table with Python's `re`, the
same validators and the same scan in Python. The checks require the masked payload
that `decode_otlp_traces` reads back to equal the peer's output.

Adversarial strings: a run of one unit repeated to the size. Ours is timed from
10 KB to 160 KB and the slope of log(time) over log(size) reported (1.0 is
linear); the peer is timed at 40 KB, once when a single run takes longer than a
quarter of a second (its cost there is quadratic in the size).
"""
from __future__ import annotations

import math
import pathlib
import random
import statistics
import sys

import gen
import harness
import pii_peer

SCENARIO = "8 pii"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

TRANSCRIPTS = [  # (label, bytes, share of personal data)
    ("1 KB", 1024, 0.02),
    ("64 KB", 64 * 1024, 0.01),
    ("1 MiB", 1 << 20, 0.005),
]
ADVERSARIAL = [  # (label, unit repeated to the size)
    ('"a" run (email)', "a"),
    ('"1.1.1." run (ipv4)', "1.1.1."),
    ('"1:" run (ipv6, colon hex)', "1:"),
    ('"ffff:" run (ipv6 groups)', "ffff:"),
    ('digit run (card, routing)', "1"),
    ('"1 " run (spaced card digits)', "1 "),
    ('"1::" run (compressed ipv6)', "1::"),
    ('"fe80::1:" run (compressed ipv6 heads)', "fe80::1:"),
    ('"::ffff:1.1.1." run (mapped ipv4)', "::ffff:1.1.1."),
    ('"x[::1]" run (bracketed ipv6, slices)', "x[::1]"),
    ('"DE89 3704 " run (iban print format)', "DE89 3704 "),
    ('"(415)555-" run (phone, no separator)', "(415)555-"),
    ('"-----BEGIN PRIVATE KEY-----" run (no END line)', "-----BEGIN PRIVATE KEY-----\nMIIB"),
    ('"eyJa.eyJb." run (jwt)', "eyJa.eyJb."),
    ('vendor prefixes run (stripe, hf, npm, gitlab, ya29, asia)', "sk_live_hf_npm_glpat-ya29.ASIA"),
    ('"0.4111111111111111," run (fractions)', "0.4111111111111111,"),
    ('"1e-021000021," run (exponents)', "1e-021000021,"),
    ('"+44 20 7946 " run (international phone)', "+44 20 7946 "),
    ('"090-1234-" run (national phone)', "090-1234-"),
    ('"password=" run (keyword, no value)', "password="),
    ('"api_key=xxxxxxxx " run (keyword, placeholder)', "api_key=xxxxxxxx "),
    ('"a.b-password=${" run (keyword, template)', "a.b-password=${"),
    ('"GITHUB_TOKEN=" run (env token)', "GITHUB_TOKEN="),
    ('"--password " run (flag)', "--password "),
    ('"s://u:p@a.io/" run (url user info)', "s://u:p@a.io/"),
    ('";Password=" run (connection string)', ";Password="),
    ('"eyJa.eyJb-" run (unsigned jwt)', "eyJa.eyJb-"),
    ('token prefixes run (aws, gitlab)', "ABIA_A3T_ACCA_gldt-glrt-GR1348941_"),
]
# Shapes on which the peer is linear too: a ratio against it says little, so they
# are held by the per-byte row alone and their ratio row is information.
# Measured: the peer's time grows with slope 0.97-1.08 from 10 to 40 KB on each
# of these, against 1.86-1.96 on the unsigned-JWT, token-prefix and national
# phone runs, which keep the ratio target.
PEER_LINEAR = {"DE89 3704 ", "x[::1]", "(415)555-", "::ffff:1.1.1.", "1 ",
               "0.4111111111111111,", "1e-021000021,", "+44 20 7946 ", "password=",
               "api_key=xxxxxxxx ", "a.b-password=${", "GITHUB_TOKEN=", "--password ",
               "s://u:p@a.io/", ";Password="}
# No text may mask slower per byte than this many times the ordinary transcript.
PER_BYTE_TARGET = 4.0
ORDINARY = ("64 KB", 64 * 1024, 0.01)
SLOPE_SIZES = [10_000, 20_000, 40_000, 80_000, 160_000]
PEER_SIZE = 40_000
PEER_ONCE_SECONDS = 0.25


class Masker:
    """Our masking through encode_otlp_traces, and the payload read back."""

    def __init__(self):
        harness.require("codec.encode_otlp_traces", "codec.decode_otlp_traces")
        native = harness.native()
        self.encode = native.codec.encode_otlp_traces
        self.decode = native.codec.decode_otlp_traces
        self.limits = native.Limits(max_otlp_attribute_bytes=1 << 26)
        self.h = harness.peer("envelope_host")

    def envelope(self, text: str):
        h = self.h
        span = h.HostSpan(name="agent turn", input_data=text.encode(), output_data=b"")
        return h.HostEnvelope(spans=[span], header=h.Header())

    def fns(self, env):
        encode, limits = self.encode, self.limits
        return (harness.simple(lambda: encode(env, pii_mode="mask", limits=limits)),
                harness.simple(lambda: encode(env, pii_mode="off", limits=limits)))

    def masked(self, env) -> str:
        body = self.encode(env, pii_mode="mask", limits=self.limits)
        (span,) = self.decode(body)["resource_spans"][0]["scope_spans"][0]["spans"]
        return span["attributes"]["nimbet.input_data"]


def expect_same(m: Masker, text: str):
    ours = m.masked(m.envelope(text))
    theirs = pii_peer.mask_text(text)
    theirs = text if theirs is None else theirs
    if ours != theirs:
        at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
        raise AssertionError(f"masked texts differ at {at}: ours {ours[max(0, at - 30):at + 40]!r}, "
                             f"re {theirs[max(0, at - 30):at + 40]!r}")


def difference(mask_s: float, off_s: float) -> float:
    return max(mask_s - off_s, 1e-9)


def transcript_case(m: Masker, label: str, size: int, share: float, smoke: bool):
    text = gen.pii_transcript(random.Random(8 + size), 2048 if smoke else size, share)
    env = m.envelope(text)
    mask, off = m.fns(env)
    peer = harness.simple(lambda: pii_peer.mask_text(text))

    def measure(smoke, repeats, sample_seconds):
        if smoke:
            for f in (mask, off, peer):
                f(1)
            return None, None, None, ""
        mask_s, off_s, peer_s = harness.time_many([mask, off, peer], repeats, sample_seconds)
        ours = difference(mask_s, off_s)
        return ours, peer_s, peer_s / ours, (f"ours = encode_otlp_traces mask {mask_s * 1e6:.0f} us "
                                             f"- off {off_s * 1e6:.0f} us")

    return harness.Metric(SCENARIO, f"transcript {label}, {share * 100:g} % PII", f"{len(text.encode()) // 1024} KB",
                          "re + Python validators", measure, 20.0, check=lambda: expect_same(m, text))


def slope(points) -> float:
    xs = [math.log(s) for s, _ in points]
    ys = [math.log(t) for _, t in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def adversarial_cases(m: Masker, label: str, unit: str, smoke: bool):
    def text_of(size):
        return (unit * (size // len(unit) + 1))[:size]

    peer_size = 2000 if smoke else PEER_SIZE
    peer_text = text_of(peer_size)
    peer_env = m.envelope(peer_text)
    state = {}

    def measure_ratio(smoke, repeats, sample_seconds):
        mask, off = m.fns(peer_env)
        peer = harness.simple(lambda: pii_peer.mask_text(peer_text))
        if smoke:
            for f in (mask, off, peer):
                f(1)
            return None, None, None, ""
        t0 = harness.clock()
        theirs = pii_peer.mask_text(peer_text)
        once = harness.clock() - t0
        ours_text = m.masked(peer_env)
        assert ours_text == (peer_text if theirs is None else theirs), "masked texts differ at 40 KB"
        if once > PEER_ONCE_SECONDS:
            mask_s, off_s = harness.time_many([mask, off], repeats, sample_seconds)
            peer_s, note = once, f"re timed once ({once:.2f} s); "
        else:
            mask_s, off_s, peer_s = harness.time_many([mask, off, peer], repeats, sample_seconds)
            note = ""
        ours = difference(mask_s, off_s)
        state["ratio_ours"] = ours
        return ours, peer_s, peer_s / ours, note + f"ours = mask {mask_s * 1e6:.0f} us - off {off_s * 1e6:.0f} us"

    def measure_slope(smoke, repeats, sample_seconds):
        sizes = [1000, 4000] if smoke else SLOPE_SIZES
        fns = []
        for size in sizes:
            fns.extend(m.fns(m.envelope(text_of(size))))
        if smoke:
            for f in fns:
                f(1)
            return None, None, None, ""
        # Fewer, shorter samples than a ratio row: the fit takes five sizes.
        times = harness.time_many(fns, repeats, min(sample_seconds, 0.02))
        points = [(size, difference(times[2 * i], times[2 * i + 1])) for i, size in enumerate(sizes)]
        k = slope(points)
        per = ", ".join(f"{s // 1000} KB {t * 1e6:.0f} us" for s, t in points)
        return points[-1][1], None, k, per

    def measure_per_byte(smoke, repeats, sample_seconds):
        # The shape and the ordinary transcript timed side by side, as time per byte.
        _, bytes_, share = ORDINARY
        ordinary = gen.pii_transcript(random.Random(8 + bytes_), 2048 if smoke else bytes_, share)
        fns = [*m.fns(peer_env), *m.fns(m.envelope(ordinary))]
        if smoke:
            for f in fns:
                f(1)
            return None, None, None, ""
        a_mask, a_off, o_mask, o_off = harness.time_many(fns, repeats, sample_seconds)
        ours = difference(a_mask, a_off) / len(peer_text.encode())
        base = difference(o_mask, o_off) / len(ordinary.encode())
        return (difference(a_mask, a_off), None, ours / base,
                f"{ours * 1e9:.2f} ns/B against the {ORDINARY[0]} transcript's {base * 1e9:.2f} ns/B")

    check = lambda: expect_same(m, text_of(2000))  # noqa: E731
    size = f"{peer_size // 1000} KB"
    linear = unit in PEER_LINEAR
    return [harness.Metric(SCENARIO, f"adversarial {label}", size, "re + Python validators", measure_ratio,
                           None if linear else 1000.0, check=check,
                           note="the peer is linear here too: the per-byte row holds it" if linear else ""),
            harness.Metric(SCENARIO, f"adversarial {label}: per byte over the ordinary transcript", size,
                           "-", measure_per_byte, PER_BYTE_TARGET, at_most=True),
            harness.Metric(SCENARIO, f"adversarial {label}: slope 10-160 KB", "10-160 KB", "-", measure_slope,
                           1.1, at_most=True)]


def cases(smoke: bool):
    m = Masker()
    out = [transcript_case(m, label, size, share, smoke)
           for label, size, share in (TRANSCRIPTS[:1] if smoke else TRANSCRIPTS)]
    for label, unit in ADVERSARIAL:
        out.extend(adversarial_cases(m, label, unit, smoke))
    return out


if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
