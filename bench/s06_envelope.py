"""Scenario 6, envelope encoding: `encode_envelope_py` on 100 spans x 20 attributes with
1-64 KB payloads, against the `protobuf` runtime (upb) building the same `nimbet.v1`
message from the same host objects, `SerializeToString`, then `zstandard` at the same
level (3, the default, and 1). A second row per level holds our whole call against
`zstandard` compressing the finished serialization alone: the floor any encoder that
compresses has to pay.

The host objects are the dataclasses and enums of tests/envelope_host.py (shaped like
the SDK's records). The check decompresses our frame and requires it byte-identical to
the peer's deterministic serialisation.
"""
from __future__ import annotations

import json
import pathlib
import random
import sys

import gen
import harness
import pb_peer
import span_shapes

SCENARIO = "6 envelope"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))


def host_envelope(h, rng: random.Random, n_spans: int, n_attrs: int, payload_range: tuple[int, int]):
    spans = []
    for i in range(n_spans):
        extra = []
        for a in range(n_attrs):
            kind = a % 4
            key = f"app.{gen.WORDS[a % len(gen.WORDS)]}.{a}"
            if kind == 0:
                extra.append((key, gen.words(rng, rng.randint(1, 8))))
            elif kind == 1:
                extra.append((key, rng.randint(0, 10**9)))
            elif kind == 2:
                extra.append((key, rng.random() * 100))
            else:
                extra.append((key, rng.random() < 0.5))
        size = rng.randint(*payload_range)
        payload = json.dumps({"messages": [{"role": "user", "content": gen.words(rng, size // 6)}]}).encode()[:size]
        spans.append(h.HostSpan(
            context=h.Context(h.Id(rng.randbytes(16)), h.Id(rng.randbytes(8))),
            name=f"chat {rng.choice(gen.MODELS_OPENAI)}",
            kind=h.SpanKind.CLIENT,
            start_time_ns=1_750_000_000_000_000_000 + i * 1000,
            end_time_ns=1_750_000_000_500_000_000 + i * 1000,
            status=h.StatusCode.OK,
            input_data=payload,
            output_data=payload[: size // 2],
            extra=extra,
        ))
    return h.HostEnvelope(spans=spans, header=h.Header(resource=h.Resource()))


def peer_message(pb, env):
    """The nimbet.v1 Envelope built with the protobuf runtime from the host objects."""
    e = pb.Envelope()
    hh, h = env.header, e.header
    h.event_id, h.api_key, h.sent_at_unix_nano = hh.event_id, hh.api_key, hh.sent_at_ns
    s, sd = h.sdk, hh.sdk
    s.name, s.version, s.python_version, s.os, s.arch = sd.name, sd.version, sd.python_version, sd.os, sd.arch
    s.adapters.extend(sd.adapters)
    s.interceptors.extend(sd.interceptors)
    s.otel_semconv_version, s.shell = sd.otel_semconv_version, sd.shell
    if hh.resource is not None:
        r = h.resource
        r.service_name, r.release, r.environment = (hh.resource.service_name, hh.resource.release,
                                                    hh.resource.environment)
    kinds = {k: pb.SpanKind.Value("SPAN_KIND_" + k.upper()) for k in ("internal", "client", "server")}
    codes = {k: pb.StatusCode.Value("STATUS_CODE_" + k.upper()) for k in ("unset", "ok", "error")}
    for sp in env.spans:
        item = e.items.add()
        item.header.type = "span"
        x = item.span
        x.trace_id = sp.context.trace_id.value
        x.span_id = sp.context.span_id.value
        x.name = sp.name
        x.kind = kinds[sp.kind.value]
        x.start_time_unix_nano = sp.start_time_ns
        x.end_time_unix_nano = sp.end_time_ns
        x.status.code = codes[sp.status.value]
        x.status.message = sp.status_message
        put_pairs(x.extra, sp.extra)
        x.input_data = sp.input_data
        x.output_data = sp.output_data
        for ev in sp.events:
            put_pairs(x.events.add(name=ev.name, time_unix_nano=ev.timestamp_ns).attributes, ev.attributes)
        for lk in sp.links:
            assert lk.reason is None, "the peer maps no link reasons"
            x.links.add(trace_id=lk.trace_id.value, span_id=lk.span_id.value)
    return e


def put_pairs(repeated, pairs):
    for key, value in pairs:
        v = repeated.add(key=key).value
        t = type(value)
        if t is bool:
            v.bool_value = value
        elif t is int:
            v.int_value = value
        elif t is float:
            v.double_value = value
        elif t is str:
            v.string_value = value
        else:
            v.bytes_value = bytes(value)


def cases(smoke: bool):
    harness.require("codec.encode_envelope_py")
    encode = harness.native().codec.encode_envelope_py
    zstandard = harness.peer("zstandard")
    _, pb = pb_peer.nimbet_pb2()
    h = harness.peer("envelope_host")
    rng = random.Random(6)
    n_spans, payloads = (5, (100, 2000)) if smoke else (100, (1024, 64 * 1024))
    env = host_envelope(h, rng, n_spans, 20, payloads)
    limits = {level: harness.native().Limits(zstd_level=level) for level in (1, 3)}
    out = envelope_cases(encode, zstandard, pb, limits, env, f"{n_spans} spans x 20 attributes")
    # The shapes that cost differently per byte, at level 1 (where the conversion
    # weighs most): each holds the same two targets.
    for shape in span_shapes.SHAPES:
        out += envelope_cases(encode, zstandard, pb, limits, span_shapes.envelope(h, shape, smoke),
                              span_shapes.LABELS[shape], levels=(1,))
    return out


def envelope_cases(encode, zstandard, pb, limits, env, name, levels=(3, 1)):
    serialized = peer_message(pb, env).SerializeToString(deterministic=True)

    def check():
        for level in levels:
            ours = zstandard.ZstdDecompressor().decompressobj().decompress(encode(env, limits=limits[level]))
            assert ours == serialized, f"payloads differ ({len(ours)} vs {len(serialized)} bytes)"

    total = sum(len(s.input_data) + len(s.output_data) for s in env.spans)
    size = f"{total / 2**20:.1f} MiB payloads" if total >= 2**20 else f"{total / 1024:.0f} KB payloads"
    out = []
    for level in levels:
        zc = zstandard.ZstdCompressor(level=level)
        ours = harness.simple(lambda level=level: encode(env, limits=limits[level]))
        out.append(harness.Case(
            SCENARIO, f"{name}, level {level}", size, "protobuf + zstandard", ours,
            harness.simple(lambda zc=zc: zc.compress(peer_message(pb, env).SerializeToString())),
            3.0 if level == 1 else None, check, mem_basis=len(serialized), mem_basis_name="serialized"))
        # The compression floor: zstandard alone on the finished serialization at the
        # same level. The conversion may cost at most 10 % on top of it.
        out.append(harness.Case(
            SCENARIO, f"{name}, level {level}, over compressing alone", size, "zstandard alone", ours,
            harness.simple(lambda zc=zc: zc.compress(serialized)), 1 / 1.10, check,
            "ratio >= 0.91: ours <= 1.10 x compressing the serialization"))
    return out

if __name__ == "__main__":
    import run

    sys.exit(run.main([sys.modules[__name__]]))
