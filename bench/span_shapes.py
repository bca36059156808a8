"""Envelopes of spans in the shapes that cost an encoder differently per byte, built from
the host records of tests/envelope_host.py; shared by the envelope and OTLP scenarios.

    many attributes     100 spans with 20-60 extra attributes of every kind
    string attributes   100 spans with 20 string attributes of 30-40 bytes, 128-byte payloads
    many small spans    1,000 spans with 3 attributes and small payloads
    large payloads      4 spans with 128 KB-1 MB request and response payloads
    events and links    100 spans with 4-8 events (2 attributes each) and 1-3 links
"""
from __future__ import annotations

import json
import random

import gen

SHAPES = ("many attributes", "string attributes", "many small spans", "large payloads", "events and links")
LABELS = {"many attributes": "100 spans x 20-60 attributes",
          "string attributes": "100 spans x 20 string attributes, 128 B payloads",
          "many small spans": "1000 small spans x 3 attributes",
          "large payloads": "4 spans, 128 KB-1 MB payloads",
          "events and links": "100 spans with events and links"}


def _payload(rng: random.Random, size: int) -> bytes:
    text = gen.words(rng, size // 5 + 1)
    return json.dumps({"messages": [{"role": "user", "content": text}]}).encode()[:size - 2] + b"}}"


def _value(rng: random.Random, kind: int):
    if kind == 0:
        return gen.words(rng, rng.randint(1, 8))
    if kind == 1:
        return rng.randint(0, 10**9)
    if kind == 2:
        return rng.random() * 100
    return rng.random() < 0.5


def envelope(h, shape: str, smoke: bool = False):
    """The host envelope of one of SHAPES (a few spans of it in smoke mode)."""
    rng = random.Random(f"span shape {shape}")
    n_spans = {"many small spans": 1000, "large payloads": 4}.get(shape, 100)
    if smoke:
        n_spans = min(n_spans, 3)
    spans = []
    for i in range(n_spans):
        events, links = [], []
        if shape == "many attributes":
            extra = [(f"app.{gen.WORDS[a % len(gen.WORDS)]}.{a}", _value(rng, a % 4))
                     for a in range(rng.randint(20, 60))]
            size_in, size_out = rng.randint(200, 2000), rng.randint(100, 800)
        elif shape == "string attributes":
            extra = [(f"app.attr.{a}", gen.b62_id(rng, rng.randint(30, 40))) for a in range(20)]
            size_in = size_out = 128
        elif shape == "many small spans":
            extra = [("app.step", i), ("app.ok", True), ("app.user", gen.b62_id(rng, 12))]
            size_in, size_out = rng.randint(50, 300), rng.randint(20, 200)
        elif shape == "large payloads":
            extra = [("app.document", f"doc-{i}")]
            size_in, size_out = rng.randint(128 * 1024, 1024 * 1024), rng.randint(32 * 1024, 256 * 1024)
            if smoke:
                size_in, size_out = size_in // 64, size_out // 64
        elif shape == "events and links":
            extra = [("app.step", i)]
            size_in, size_out = rng.randint(200, 2000), rng.randint(100, 800)
            events = [h.Event(name=rng.choice(("first_token", "retry", "tool.start", "tool.end")),
                              timestamp_ns=1_750_000_000_000_000_000 + i * 1000 + e,
                              attributes=[("app.index", e), ("app.note", gen.words(rng, 3))])
                      for e in range(rng.randint(4, 8))]
            links = [h.Link(trace_id=h.Id(rng.randbytes(16)), span_id=h.Id(rng.randbytes(8)))
                     for _ in range(rng.randint(1, 3))]
        else:
            raise ValueError(shape)
        spans.append(h.HostSpan(
            context=h.Context(h.Id(rng.randbytes(16)), h.Id(rng.randbytes(8))),
            name=f"step {i % 7}",
            kind=h.SpanKind.CLIENT,
            start_time_ns=1_750_000_000_000_000_000 + i * 1000,
            end_time_ns=1_750_000_000_500_000_000 + i * 1000,
            status=h.StatusCode.OK,
            input_data=_payload(rng, size_in),
            output_data=_payload(rng, size_out),
            extra=extra,
            events=events,
            links=links,
        ))
    return h.HostEnvelope(spans=spans, header=h.Header(resource=h.Resource()))
