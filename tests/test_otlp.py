"""OTLP export: encode_otlp_traces, encode_otlp_requests and
decode_otlp_traces, checked against the opentelemetry-proto message classes
and Python's gzip module."""

from __future__ import annotations

import dataclasses
import gzip
import json
import random
import types

import pytest
from google.protobuf import json_format
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2
from opentelemetry.proto.common.v1 import common_pb2

import envelope_host as h
from lock_release import counter_moves_during

Request = trace_service_pb2.ExportTraceServiceRequest


def peer(body: bytes, compressed: bool = False) -> Request:
    """The body as the official OTLP classes read it."""
    if compressed:
        body = gzip.decompress(body)
    return Request.FromString(body)


def any_value(v: common_pb2.AnyValue):
    kind = v.WhichOneof("value")
    if kind is None:
        return None
    if kind == "array_value":
        return [any_value(e) for e in v.array_value.values]
    if kind == "kvlist_value":
        return {kv.key: any_value(kv.value) for kv in v.kvlist_value.values}
    return getattr(v, kind)


def attrs(kvs) -> dict:
    return {kv.key: any_value(kv.value) for kv in kvs}


def attr_keys(kvs) -> list[str]:
    return [kv.key for kv in kvs]


def span_named(name: str, **kw) -> h.HostSpan:
    return h.HostSpan(name=name, gen_ai=None, **kw)


# --- encode_otlp_traces and the mapping, through the peer --------------------------


def test_rich_envelope_maps_as_the_receiver_reads_it(codec):
    body = codec.encode_otlp_traces(h.rich_envelope())
    req = peer(body)
    assert len(req.resource_spans) == 1
    rs = req.resource_spans[0]
    assert attrs(rs.resource.attributes) == {
        "service.name": "checkout-agent",
        "telemetry.sdk.name": "nimbet",
        "telemetry.sdk.version": "0.9.1",
        "telemetry.sdk.language": "python",
        "service.version": "2026.12.1",
        "deployment.environment.name": "prod",
    }
    assert len(rs.scope_spans) == 1
    scope = rs.scope_spans[0].scope
    assert (scope.name, scope.version) == ("nimbet.python", "0.9.1")
    spans = rs.scope_spans[0].spans
    assert len(spans) == 2  # the snapshot is not exported
    s = spans[0]
    assert s.name == "chat gpt-4o"
    assert s.kind == 3  # envelope CLIENT is OTLP CLIENT 3
    assert s.trace_id == bytes(range(16))
    assert s.span_id == bytes(range(8))
    assert s.parent_span_id == b"\x09" * 8
    assert s.flags == 0 and s.trace_state == ""
    assert (s.status.code, s.status.message) == (1, "")
    a = attrs(s.attributes)
    assert a["gen_ai.operation.name"] == "chat"
    assert a["gen_ai.request.model"] == "gpt-4o"
    assert a["url.full"] == "https://api.example.com/v1/chat/completions"
    assert a["network.protocol.name"] == "http"
    assert a["http.request.method"] == "POST"
    assert a["http.response.status_code"] == 200
    assert a["server.address"] == "api.example.com"
    assert a["server.port"] == 443
    assert a["nimbet.input_data"] == '{"messages":[]}'
    assert "nimbet.input_data.encoding" not in a
    assert a["nimbet.parent_source"] == "header"
    assert a["nimbet.parent_confidence"] == 0.1  # not 0.10000000149011612
    assert a["nimbet.correlation.request_id"] == "req-1"
    assert a["nimbet.limitations"][0] == "body_cap_exceeded"
    assert a["nimbet.capture.truncated"] is True
    assert "nimbet.capture.redacted" not in a
    assert a["error.type"] == "RateLimitError"
    assert attr_keys(s.attributes)[-1] == "error.type"
    assert [e.name for e in s.events] == ["first_token"]
    assert attrs(s.events[0].attributes) == {"tokens": 3}
    assert [attrs(link.attributes) for link in s.links] == [
        {"nimbet.link.reason": "handoff_from"}, {}]


def test_decoded_dict_agrees_with_the_peer(codec):
    body = codec.encode_otlp_traces(h.rich_envelope())
    mine = codec.decode_otlp_traces(body)
    theirs = peer(body)
    assert list(mine) == ["resource_spans"]
    rs = mine["resource_spans"][0]
    assert list(rs) == ["resource", "scope_spans"]
    assert rs["resource"] == {
        "attributes": attrs(theirs.resource_spans[0].resource.attributes),
        "dropped_attributes_count": 0,
    }
    ss = rs["scope_spans"][0]
    assert ss["scope"] == {"name": "nimbet.python", "version": "0.9.1", "attributes": {},
                           "dropped_attributes_count": 0}
    for got, want in zip(ss["spans"], theirs.resource_spans[0].scope_spans[0].spans, strict=True):
        assert list(got) == [
            "name", "trace_id", "span_id", "parent_span_id", "trace_state", "kind",
            "start_time_unix_nano", "end_time_unix_nano", "dropped_attributes_count",
            "dropped_events_count", "dropped_links_count", "status", "attributes", "events",
            "links"]
        assert got["name"] == want.name
        assert got["trace_id"] == want.trace_id.hex()
        assert got["span_id"] == want.span_id.hex()
        assert got["parent_span_id"] == want.parent_span_id.hex()
        assert got["kind"] == want.kind
        assert got["start_time_unix_nano"] == want.start_time_unix_nano
        assert got["status"] == {"code": want.status.code, "message": want.status.message}
        assert got["attributes"] == attrs(want.attributes)
        assert got["events"] == [
            {"name": e.name, "time_unix_nano": e.time_unix_nano, "attributes": attrs(e.attributes)}
            for e in want.events]
        assert got["links"] == [
            {"trace_id": lk.trace_id.hex(), "span_id": lk.span_id.hex(),
             "attributes": attrs(lk.attributes)} for lk in want.links]


def test_header_defaults_and_empty_envelopes(codec):
    env = h.HostEnvelope(spans=[h.HostSpan()], header=h.Header(sdk=h.Sdk(version="")))
    res = attrs(peer(codec.encode_otlp_traces(env)).resource_spans[0].resource.attributes)
    assert res == {"service.name": "unknown_service:python", "telemetry.sdk.name": "nimbet",
                   "telemetry.sdk.version": "", "telemetry.sdk.language": "python"}
    only_snapshots = h.HostEnvelope(state_snapshots=[h.Snapshot()])
    assert codec.encode_otlp_traces(only_snapshots) == b""
    assert codec.encode_otlp_requests(only_snapshots) == ([], 0)
    assert codec.encode_otlp_requests(h.HostEnvelope(), compress=False) == ([], 0)


@pytest.mark.parametrize("gen_ai, expected", [
    (h.GenAi(operation="chat", request_model="gpt-4o"), "chat gpt-4o"),
    (h.GenAi(operation="Chat", request_model="m"), "Chat m"),
    (h.GenAi(operation="embeddings", response_model="e3"), "embeddings e3"),
    (h.GenAi(operation="chat"), "span"),
    (h.GenAi(operation="invoke_agent", request_model="m"), "span"),
    (h.GenAi(operation="execute_tool", request_model="m"), "span"),
    (h.GenAi(operation="something_else", request_model="m"), "span"),
])
def test_span_naming(codec, gen_ai, expected):
    env = h.HostEnvelope(spans=[h.HostSpan(name="span", gen_ai=gen_ai)])
    assert peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans[0].name \
        == expected


def test_tool_spans_put_payloads_under_the_tool_call_keys(codec):
    env = h.HostEnvelope(spans=[h.HostSpan(gen_ai=h.GenAi(operation="execute_tool"),
                                           input_data=b'{"q":1}', output_data=b"done")])
    a = attrs(peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0]
              .spans[0].attributes)
    assert a["gen_ai.tool.call.arguments"] == '{"q":1}'
    assert a["gen_ai.tool.call.result"] == "done"
    assert "nimbet.input_data" not in a and "nimbet.output_data" not in a


@pytest.mark.parametrize("kind, otlp", [
    (h.SpanKind.INTERNAL, 1), (h.SpanKind.CLIENT, 3), (h.SpanKind.SERVER, 2),
    (types.SimpleNamespace(value="producer"), 4), (types.SimpleNamespace(value="consumer"), 5),
    (types.SimpleNamespace(value=""), 0), (types.SimpleNamespace(value="no_such_kind"), 0),
])
def test_kinds(codec, kind, otlp):
    env = h.HostEnvelope(spans=[h.HostSpan(kind=kind)])
    assert peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans[0].kind \
        == otlp


def test_sse_transport_and_url_cutting(codec):
    env = h.HostEnvelope(spans=[
        h.HostSpan(transport=h.Transport(protocol=h.Protocol.SSE,
                                         http=h.Http(url="https://x/y?k=v#frag"))),
        h.HostSpan(transport=h.Transport(protocol=types.SimpleNamespace(value=""),
                                         http=h.Http(url="?only=query"))),
    ])
    s1, s2 = peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans
    a1, a2 = attrs(s1.attributes), attrs(s2.attributes)
    assert a1["network.protocol.name"] == "http"
    assert a1["nimbet.transport.protocol"] == "sse"
    assert a1["url.full"] == "https://x/y"
    assert a2["network.protocol.name"] == ""
    assert "url.full" not in a2 and "nimbet.transport.protocol" not in a2


def test_binary_payload_becomes_base64_with_its_marker(codec, native):
    data = bytes(range(256)) * 4
    env = h.HostEnvelope(spans=[h.HostSpan(input_data=data, output_data=b"")])
    s = peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans[0]
    a = attrs(s.attributes)
    import base64
    assert a["nimbet.input_data"] == base64.b64encode(data).decode()
    assert attr_keys(s.attributes)[-1] == "nimbet.input_data.encoding"
    assert a["nimbet.input_data.encoding"] == "base64"
    assert "nimbet.output_data" not in a
    # Capped: the rendered text stays within the cap and the span is marked.
    limits = native.Limits(max_otlp_attribute_bytes=100)
    s = peer(codec.encode_otlp_traces(env, limits=limits)).resource_spans[0].scope_spans[0].spans[0]
    a = attrs(s.attributes)
    assert a["nimbet.input_data"] == base64.b64encode(data[:75]).decode()
    assert "otlp_attribute_truncated" in a["nimbet.limitations"]


@pytest.mark.parametrize("at", [0, 7, 31, 32, 33, 63, 64, 99])
def test_one_control_byte_anywhere_decides_text_or_base64(codec, at):
    # Payloads are checked a block at a time; a lone byte in any position of
    # a block or of the tail must still count.
    for byte, as_text in ((0x00, False), (0x1F, False), (0x0B, False), (0x09, True), (0x0A, True),
                          (0x0D, True), (0x20, True), (0x7F, True)):
        data = bytearray(b"payload text " * 8)[:100]
        data[at] = byte
        env = h.HostEnvelope(spans=[h.HostSpan(input_data=bytes(data), output_data=b"")])
        a = attrs(peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans[0].attributes)
        assert ("nimbet.input_data.encoding" not in a) == as_text, (at, byte)
        if as_text:
            assert a["nimbet.input_data"] == data.decode()


def test_stale_encoding_marker_from_the_host_is_replaced(codec):
    env = h.HostEnvelope(spans=[h.HostSpan(extra=[("nimbet.input_data.encoding", "gzip")],
                                           input_data=b"\x00\x01", output_data=b"")])
    s = peer(codec.encode_otlp_traces(env)).resource_spans[0].scope_spans[0].spans[0]
    assert attr_keys(s.attributes) == ["nimbet.input_data", "nimbet.input_data.encoding"]
    assert attrs(s.attributes)["nimbet.input_data.encoding"] == "base64"


def test_event_attribute_cut_marks_the_span(codec, native):
    env = h.HostEnvelope(spans=[h.HostSpan(
        input_data=b"", output_data=b"",
        events=[h.Event(attributes=[("text", "\u00e9" * 10)])])])
    limits = native.Limits(max_otlp_attribute_bytes=5)
    s = peer(codec.encode_otlp_traces(env, limits=limits)).resource_spans[0].scope_spans[0].spans[0]
    assert attrs(s.events[0].attributes) == {"text": "\u00e9\u00e9"}  # 4 bytes, not 5
    assert attrs(s.attributes)["nimbet.limitations"] == ["otlp_attribute_truncated"]


# --- decode_otlp_traces ---------------------------------------------------------------


def test_decode_edges(codec):
    assert codec.decode_otlp_traces(b"") == {"resource_spans": []}
    req = Request()
    rs = req.resource_spans.add()
    span = rs.scope_spans.add().spans.add()
    span.name = "n"
    for key, value in [("k", "first"), ("other", "x"), ("k", "second")]:
        kv = span.attributes.add()
        kv.key = key
        kv.value.string_value = value
    kv = span.attributes.add()
    kv.key = "list"
    kv.value.kvlist_value.values.add(key="a").value.int_value = 1
    span.attributes.add(key="unset")
    arr = span.attributes.add(key="arr").value.array_value
    arr.values.add().bytes_value = b"\x00"
    arr.values.add().double_value = 2.5
    d = codec.decode_otlp_traces(req.SerializeToString())
    (got,) = d["resource_spans"]
    assert got["resource"] == {}
    assert got["scope_spans"][0]["scope"] == {}
    s = got["scope_spans"][0]["spans"][0]
    assert s["status"] == {}
    assert s["trace_id"] == ""
    assert list(s["attributes"].items()) == [
        ("k", "second"), ("other", "x"), ("list", None), ("unset", None), ("arr", [b"\x00", 2.5])]


def test_decode_many_distinct_keys_across_spans(codec):
    # Keys alike in length and in their first and last eight bytes, short and
    # empty keys, and more of them than the per-call key table first holds:
    # each key keeps its own value, and a key repeated in later spans maps to
    # the same text.
    keys = [f"gen_ai.attr.{i:03d}.x.value" for i in range(300)]
    keys += ["", "a", "ab", "abcdefg", "abcdefgh", "gen_ai.x", "gen_ai.y", "\u00e9t\u00e9.key"]
    req = Request()
    spans = req.resource_spans.add().scope_spans.add().spans
    for n in range(3):
        span = spans.add(name=f"s{n}")
        for i, key in enumerate(keys[n::2] if n < 2 else keys):
            span.attributes.add(key=key).value.int_value = i * 10 + n
    got = codec.decode_otlp_traces(req.SerializeToString())["resource_spans"][0]["scope_spans"][0]
    assert [s["attributes"] for s in got["spans"]] == [attrs(s.attributes) for s in spans]


def test_decode_errors(codec):
    with pytest.raises(ValueError) as err:
        codec.decode_otlp_traces(b"\x0a\x05")
    assert str(err.value).startswith("protobuf decode failed: ")
    with pytest.raises(TypeError, match="argument 'data'"):
        codec.decode_otlp_traces(bytearray(b""))


def test_decode_the_published_trace_example(codec, corpora):
    req = json_format.Parse((corpora / "otlp" / "trace.json").read_text(), Request())
    d = codec.decode_otlp_traces(req.SerializeToString())
    want = req.resource_spans[0].scope_spans[0].spans[0]
    got = d["resource_spans"][0]["scope_spans"][0]["spans"][0]
    assert got["trace_id"] == want.trace_id.hex() and got["trace_id"].islower()
    assert got["name"] == want.name
    assert got["attributes"] == attrs(want.attributes)
    assert d["resource_spans"][0]["resource"]["attributes"] == \
        attrs(req.resource_spans[0].resource.attributes)


# --- encode_otlp_requests ---------------------------------------------------------------


def test_one_body_compressed_or_plain(codec):
    env = h.rich_envelope()
    bodies, dropped = codec.encode_otlp_requests(env)
    assert dropped == 0 and len(bodies) == 1
    assert bodies[0][:10] == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    assert gzip.decompress(bodies[0]) == codec.encode_otlp_traces(env)
    plain, dropped = codec.encode_otlp_requests(env, compress=False)
    assert plain == [codec.encode_otlp_traces(env)] and dropped == 0
    assert codec.decode_otlp_traces(plain[0])["resource_spans"][0]["scope_spans"][0]["spans"]


def test_oversized_payload_is_dropped_and_marked(codec, native):
    noise = random.Random(1).randbytes(20000)
    env = h.HostEnvelope(spans=[span_named("a"), span_named("big", input_data=noise),
                                span_named("c")])
    for compress in (True, False):
        limits = native.Limits(max_otlp_request_bytes=4000)
        bodies, dropped = codec.encode_otlp_requests(env, limits=limits, compress=compress)
        assert dropped == 0
        spans = [s for b in bodies for s in peer(b, compress).resource_spans[0].scope_spans[0].spans]
        assert [s.name for s in spans] == ["a", "big", "c"]
        big = attrs(spans[1].attributes)
        assert "nimbet.input_data" not in big and "nimbet.output_data" not in big
        assert big["nimbet.limitations"] == ["otlp_attribute_truncated"]
        assert all(len(b) <= 4000 for b in bodies)


def test_lone_span_keeps_its_payload_when_its_compressed_body_fits(codec, native):
    # A chat request body of 6,000 bytes: over a 4,000-byte limit raw, a few
    # hundred bytes gzipped, which is what the receiver measures.
    turns = [{"role": "user", "content": f"Summarise ticket {i}: the export fails again."}
             for i in range(90)]
    body = json.dumps({"model": "gpt-4o", "messages": turns}).encode()
    body += b" " * (6000 - len(body))
    env = h.HostEnvelope(spans=[span_named("chat", input_data=body)])
    limits = native.Limits(max_otlp_request_bytes=4000)
    (sent,), dropped = codec.encode_otlp_requests(env, limits=limits)
    assert dropped == 0 and len(sent) < 1000
    a = attrs(peer(sent, True).resource_spans[0].scope_spans[0].spans[0].attributes)
    assert a["nimbet.input_data"] == body.decode()
    assert "nimbet.limitations" not in a
    # Uncompressed, the raw size is the final size: the payload goes.
    (plain,), dropped = codec.encode_otlp_requests(env, limits=limits, compress=False)
    a = attrs(peer(plain).resource_spans[0].scope_spans[0].spans[0].attributes)
    assert "nimbet.input_data" not in a and a["nimbet.limitations"] == ["otlp_attribute_truncated"]


def test_span_too_big_without_payload_is_counted_and_neighbours_sent(codec, native):
    # A name that gzip cannot shrink under the limit either: a lone span is
    # measured by its compressed body.
    rng = random.Random(3)
    name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(10000))
    env = h.HostEnvelope(spans=[span_named("a"), span_named(name), span_named("c")])
    limits = native.Limits(max_otlp_request_bytes=2000)
    bodies, dropped = codec.encode_otlp_requests(env, limits=limits)
    assert dropped == 1
    names = [s.name for b in bodies for s in peer(b, True).resource_spans[0].scope_spans[0].spans]
    assert names == ["a", "c"]


def test_limit_zero_drops_everything(codec, native):
    env = h.HostEnvelope(spans=[h.HostSpan() for _ in range(7)])
    assert codec.encode_otlp_requests(env, limits=native.Limits(max_otlp_request_bytes=0)) \
        == ([], 7)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(sizes=st.lists(st.integers(0, 6000), min_size=1, max_size=20),
       limit=st.integers(0, 12000), compress=st.booleans(), seed=st.integers(0, 2**32))
def test_every_body_fits_and_every_span_is_sent_or_counted(native, sizes, limit, compress, seed):
    rng = random.Random(seed)
    # Half compressible text, half noise: compression matters for some.
    spans = [span_named(f"s{i}", input_data=rng.randbytes(n // 2) + b"a" * (n - n // 2),
                        output_data=b"") for i, n in enumerate(sizes)]
    env = h.HostEnvelope(spans=spans, header=h.Header(resource=h.Resource()))
    bodies, dropped = native.codec.encode_otlp_requests(
        env, limits=native.Limits(max_otlp_request_bytes=limit), compress=compress)
    names = []
    resources = set()
    for body in bodies:
        assert len(body) <= limit
        req = peer(body, compress)
        (rs,) = req.resource_spans
        (ss,) = rs.scope_spans
        resources.add((rs.resource.SerializeToString(), ss.scope.SerializeToString()))
        names += [s.name for s in ss.spans]
    assert len(resources) <= 1
    assert len(names) + dropped == len(spans)
    assert names == sorted(names, key=lambda n: int(n[1:]))


# --- arguments and documentation -----------------------------------------------------------


REQUESTS_DOC = """\
Envelope \u2192 `(request bodies, spans dropped)` \u2014 the export path's encoder.

Several bodies rather than one because an OTLP request is rejected WHOLE: a
batch over the receiver's limit loses every span in it, including the small
ones. `max_otlp_request_bytes` decides where the boundary is and the core
measures the FINAL body against it, compression included, because that is
the number the receiver measures.

The second half of the return value is a count of spans that could not be
made to fit even alone, after their payload was dropped. It exists because
the core has no channel to a user: a loss reported nowhere is the silent
kind, and the caller is the only one who can say it out loud."""


def test_signatures_and_docstrings(codec):
    f = codec.encode_otlp_requests
    assert f.__text_signature__ == \
        '(envelope, pii_mode="off", pii_disabled=..., limits=None, compress=True)'
    assert f.__doc__ == REQUESTS_DOC
    assert codec.encode_otlp_traces.__text_signature__ == \
        '(envelope, pii_mode="off", pii_disabled=..., limits=None)'
    assert codec.encode_otlp_traces.__doc__ is None
    assert codec.decode_otlp_traces.__text_signature__ == "(data)"
    assert codec.decode_otlp_traces.__doc__ is None


@pytest.mark.parametrize("fname", ["encode_otlp_traces", "encode_otlp_requests"])
@pytest.mark.parametrize("kwargs, exc, text", [
    ({"pii_disabled": "email"}, TypeError, "argument 'pii_disabled'"),
    ({"pii_mode": None}, TypeError, "argument 'pii_mode'"),
    ({"limits": 5}, TypeError, "argument 'limits'"),
    ({"pii_mode": "MASK"}, ValueError, 'unsupported pii_mode "MASK"'),
    ({"pii_mode": ""}, ValueError, 'unsupported pii_mode ""'),
])
def test_argument_errors(codec, fname, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        getattr(codec, fname)(h.rich_envelope(), **kwargs)


@pytest.mark.parametrize("fname", ["encode_otlp_traces", "encode_otlp_requests"])
def test_envelope_shape_errors_come_before_the_mode(codec, fname):
    with pytest.raises(AttributeError):
        getattr(codec, fname)(object(), pii_mode="MASK")
    # "off" never looks at the category names.
    getattr(codec, fname)(h.rich_envelope(), pii_mode="off", pii_disabled=["not-a-category"])


def test_compress_must_be_a_bool(codec):
    with pytest.raises(TypeError, match="argument 'compress'"):
        codec.encode_otlp_requests(h.rich_envelope(), compress=1)


def test_host_objects_are_not_modified(codec):
    env = h.rich_envelope()
    before = json.dumps(dataclasses.asdict(env), default=repr)
    codec.encode_otlp_requests(env)
    codec.encode_otlp_traces(env)
    assert json.dumps(dataclasses.asdict(env), default=repr) == before


# --- interpreter lock ----------------------------------------------------------------


@pytest.mark.parametrize("fname", ["encode_otlp_traces", "encode_otlp_requests"])
def test_other_threads_run_while_encoding(codec, fname):
    """With a huge switch interval the main thread only gives up the lock when
    it releases it; the counter thread yields with sleep(0) so the main thread
    can take the lock back. Progress of the counter between the two reads
    therefore happened inside the encoder."""
    payload = random.Random(7).randbytes(700_000)  # Base64 and gzip keep the core busy
    env = h.HostEnvelope(spans=[h.HostSpan(input_data=payload, output_data=payload)])
    assert counter_moves_during(lambda: getattr(codec, fname)(env))
