"""Envelope codec: host objects -> envelope bytes -> inspection dict, checked
against the reference protobuf runtime (proto/ compiled by protoc at test
time) and the zstandard library."""

import dataclasses
import random
import sys
import threading

import pytest
import zstandard

import envelope_host as h
from lock_release import counter_moves_during
from _proto_support import nimbet_pb2

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
PREFIX = "protobuf decode failed: failed to decode Protobuf message: "


def raw(frame: bytes) -> bytes:
    return zstandard.ZstdDecompressor().decompressobj().decompress(frame)


def frame(payload: bytes) -> bytes:
    return zstandard.ZstdCompressor().compress(payload)


# --- protobuf wire helpers for hand-made inputs ---------------------------------


def varint(n: int) -> bytes:
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def ld(field: int, payload: bytes) -> bytes:
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def span_item(span_payload: bytes) -> bytes:
    return ld(2, ld(2, span_payload))


# --- round trips and the protobuf peer --------------------------------------------


def test_encoded_envelope_decodes_in_protobuf_to_the_same_fields(codec, pb):
    data = codec.encode_envelope_py(h.rich_envelope())
    assert data[:4] == ZSTD_MAGIC
    payload = raw(data)
    env = pb.Envelope.FromString(payload)
    # Nothing here uses a map or a float -0.0, so both sides serialize alike.
    assert env.SerializeToString(deterministic=True) == payload

    assert env.header.event_id == "evt-1" and env.header.api_key == "nb_live_key"
    assert env.header.sent_at_unix_nano == 1_700_000_002_000_000_000
    assert env.header.sdk.adapters == ["openai"] and env.header.sdk.shell == "bash"
    assert env.header.resource.environment == "prod"
    assert env.header.session_status == 0 and env.header.retention_class == 0
    assert [i.header.type for i in env.items] == ["span", "span", "state_snapshot"]
    assert all(i.header.length == 0 for i in env.items)

    span = env.items[0].span
    assert span.trace_id == bytes(range(16)) and span.parent_span_id == b"\x09" * 8
    assert span.kind == pb.SPAN_KIND_CLIENT == 2
    assert span.status.code == pb.STATUS_CODE_OK and span.status.message == ""
    assert list(span.capture_sources) == [2, 1, 2]
    kinds = [(kv.key, kv.value.WhichOneof("value")) for kv in span.extra[:5]]
    assert kinds == [("a", "bool_value"), ("b", "int_value"), ("c", "double_value"),
                     ("d", "string_value"), ("big", "double_value")]
    assert span.extra[4].value.double_value == 2.0**64
    assert span.extra[-1].key == "nimbet.limitation.unmapped"
    assert span.extra[-1].value.string_value == "made_up_marker"
    assert list(span.capture_integrity.limitation_codes) == [21, 9001, 31]
    assert span.transport.timing.ttfb_ms == 30.25
    assert span.transport.http.status_code == 200 and span.transport.a2a.task_id == "task-1"
    assert span.correlation.parent_source == pb.PARENT_SOURCE_HEADER
    assert span.correlation.request_id == "req-1" and span.correlation.operation_id == ""
    assert [l.reason for l in span.links] == [pb.LINK_REASON_HANDOFF_FROM, 0]
    assert span.events[0].time_unix_nano == 1_700_000_000_000_000_500
    assert not span.HasField("call_site") and not span.HasField("conversation")

    plain = env.items[1].span
    assert plain.HasField("status") and not plain.HasField("transport")
    snap = env.items[2].state_snapshot
    assert snap.snapshot_type == pb.SNAPSHOT_TYPE_TURN_START and snap.turn_index == 3
    assert [r.blob_ref for r in snap.input_refs] == ["", "blob://1"]
    assert snap.tool_definitions.tools[0].parameters_schema == b'{"type":"object"}'


def test_protobuf_built_envelope_decodes_here(codec, pb):
    env = pb.Envelope()
    env.header.event_id = "e"
    env.header.sdk.name = "sdk"
    item = env.items.add()
    item.header.type = "span"
    span = item.span
    span.trace_id = b"\xaa" * 16
    span.name = "n\u00e9"
    span.kind = 3
    span.server_port = -1
    span.capture_sources.extend([8, 1])
    span.capture_integrity.limitation_codes.extend([21, 9001, 77])
    span.correlation.parent_source = 6
    span.correlation.confidence = 0.1
    kv = span.extra.add(key="arr")
    kv.value.array_value.values.add(string_value="x")
    kv.value.array_value.values.add(string_value="y")
    span.extra.add(key="kv").value.kvlist_value.values.add(key="inner")
    span.extra.add(key="empty").value.SetInParent()
    span.extra.add(key="novalue")
    span.extra.add(key="bytes").value.bytes_value = b"\x00\xff"
    span.links.add(reason=77)
    env.items.add().client_report.discarded_events["queue"] = 3
    env.items.add()
    snap = env.items.add().state_snapshot
    snap.turn_index = -2

    decoded = codec.decode_envelope_py(frame(env.SerializeToString()))
    assert decoded["header"] == {"event_id": "e", "api_key": "", "sent_at_unix_nano": 0,
                                 "sdk": {"name": "sdk", "version": ""}}
    items = decoded["items"]
    assert [list(i) for i in items] == [["span"], [], [], ["state_snapshot"]]
    s = items[0]["span"]
    assert s["name"] == "n\u00e9" and s["kind"] == 3 and s["server_port"] == -1
    assert s["capture_sources"] == [8, 1]
    assert s["capture_integrity"]["limitations"] == [
        "body_cap_exceeded", "vocabulary_unmapped", "limitation_unrecognized_77"]
    assert s["correlation"] == {"strategy": "trace_root", "confidence": 0.10000000149011612}
    assert s["extra"] == [
        {"key": "arr", "value": ["x", "y"]},
        {"key": "kv", "value": None},
        {"key": "empty", "value": None},
        {"key": "novalue", "value": None},
        {"key": "bytes", "value": b"\x00\xff"},
    ]
    assert s["links"][0]["reason"] == "link_reason_unrecognized_77"
    assert s["status"] == {} and "transport" not in s
    assert items[3]["state_snapshot"]["turn_index"] == -2


def test_decoded_dict_shape_and_key_order(codec):
    decoded = codec.decode_envelope_py(codec.encode_envelope_py(h.rich_envelope()))
    assert list(decoded) == ["header", "items"]
    assert list(decoded["header"]) == ["event_id", "api_key", "sent_at_unix_nano", "sdk",
                                       "resource"]
    span = decoded["items"][0]["span"]
    assert list(span) == [
        "trace_id", "span_id", "parent_span_id", "name", "kind", "start_time_unix_nano",
        "end_time_unix_nano", "status", "error_type", "server_address", "server_port",
        "workflow_name", "input_data", "output_data", "capture_sources", "extra", "transport",
        "capture_integrity", "correlation", "events", "links"]
    assert list(span["transport"]) == [
        "protocol", "direction", "request_size", "response_size", "is_streaming",
        "connection_reused", "timing", "http", "a2a", "request_blob_ref", "response_blob_ref"]
    assert list(span["capture_integrity"]) == [
        "request_body_captured", "response_body_captured", "truncated", "redacted", "limitations"]
    assert list(span["links"][0]) == ["trace_id", "span_id", "reason", "attributes"]
    assert list(span["events"][0]) == ["name", "timestamp_ns", "attributes"]
    assert list(decoded["items"][2]["state_snapshot"]) == [
        "trace_id", "turn_index", "conversation_state", "input_refs", "tool_definitions"]
    plain = decoded["items"][1]["span"]
    assert "transport" not in plain and "capture_integrity" not in plain


def test_empty_envelope_holds_only_the_header(codec, pb):
    payload = raw(codec.encode_envelope_py(h.HostEnvelope()))
    env = pb.Envelope.FromString(payload)
    assert not env.items and env.header.HasField("sdk") and not env.header.HasField("resource")


def test_argument_variants_give_the_same_serialization(codec, native):
    env = h.rich_envelope()
    plain = raw(codec.encode_envelope_py(env))
    assert raw(codec.encode_envelope_py(env, "off", [], None)) == plain
    assert raw(codec.encode_envelope(env, pii_mode="off", pii_disabled=(), limits=None)) == plain
    level19 = codec.encode_envelope_py(env, limits=native.Limits(zstd_level=19))
    assert raw(level19) == plain
    for level in (0, -5, 2**31 - 1, -(2**31)):
        assert raw(codec.encode_envelope_py(env, limits=native.Limits(zstd_level=level))) == plain


def test_aliases_are_the_same_functions(codec):
    assert codec.encode_envelope is codec.encode_envelope_py
    assert codec.decode_envelope is codec.decode_envelope_py
    assert codec.decode_envelope.__name__ == "decode_envelope_py"
    assert codec.encode_envelope_py.__text_signature__ == (
        '(envelope, pii_mode="off", pii_disabled=..., limits=None)')
    assert codec.decode_envelope_py.__text_signature__ == "(data)"
    assert codec.encode_envelope_py.__doc__ is None and codec.decode_envelope_py.__doc__ is None


def test_codec_members_in_registration_order(codec):
    names = [n for n in vars(codec) if not n.startswith("__")]
    known = ["encode_envelope_py", "decode_envelope_py", "encode_otlp_traces",
             "encode_otlp_requests", "decode_otlp_traces", "vocabulary_tables",
             "encode_envelope", "decode_envelope"]
    assert names == [n for n in known if n in names]
    assert {"encode_envelope_py", "decode_envelope_py", "vocabulary_tables"} <= set(names)


# --- zstd frames ------------------------------------------------------------------


def test_zstandard_frames_decode_here_also_concatenated(codec, pb):
    assert codec.decode_envelope_py(frame(b"")) == {"header": {}, "items": []}
    one = pb.Envelope()
    one.header.event_id = "first"
    one.header.sdk.name = "a"
    one.items.add().span.name = "s1"
    two = pb.Envelope()
    two.header.api_key = "k"
    two.items.add().span.name = "s2"
    both = frame(one.SerializeToString()) + frame(two.SerializeToString())
    decoded = codec.decode_envelope_py(both)
    assert [i["span"]["name"] for i in decoded["items"]] == ["s1", "s2"]
    # The two headers merge field by field.
    assert decoded["header"]["event_id"] == "first" and decoded["header"]["api_key"] == "k"
    assert decoded["header"]["sdk"] == {"name": "a", "version": ""}
    # A streamed frame without a content size in its header decodes as well.
    streamed = zstandard.ZstdCompressor(write_content_size=False, write_checksum=True)
    chunked = streamed.compressobj()
    data = chunked.compress(one.SerializeToString()) + chunked.flush()
    assert codec.decode_envelope_py(data)["items"][0]["span"]["name"] == "s1"


def test_large_envelope_round_trips_through_zstandard(codec):
    env = h.HostEnvelope(spans=[h.HostSpan(input_data=bytes(range(256)) * 20000)
                                for _ in range(3)])
    data = codec.encode_envelope_py(env)
    assert len(raw(data)) > 3 * 5_000_000
    decoded = codec.decode_envelope_py(data)
    assert [len(i["span"]["input_data"]) for i in decoded["items"]] == [5_120_000] * 3


@pytest.mark.parametrize("data, message", [
    (b"", "zstd decompress failed: incomplete frame"),
    (frame(b"\x0a\x00")[:-1], "zstd decompress failed: incomplete frame"),
    (frame(b"\x0a\x00") + ZSTD_MAGIC[:2], "zstd decompress failed: incomplete frame"),
    (b"not zstd at all", "zstd decompress failed: Unknown frame descriptor"),
])
def test_bad_frames(codec, data, message):
    with pytest.raises(ValueError) as err:
        codec.decode_envelope_py(data)
    assert str(err.value) == message


def test_decode_argument_must_be_bytes(codec):
    for bad in (bytearray(b""), memoryview(b""), "x", None):
        with pytest.raises(TypeError, match="argument 'data'"):
            codec.decode_envelope_py(bad)


# --- byte-level edge cases -----------------------------------------------------------


def test_wire_edge_cases(codec, pb):
    span = h.HostSpan(
        server_port=-1,
        extra=[("s", "")],
        transport=h.Transport(),
        capture_integrity=h.Integrity(
            limitations=["vocabulary_unmapped"], request_headers_captured=False,
            request_body_captured=False, response_headers_captured=False,
            response_body_captured=False),
        input_data=b"", output_data=b"",
    )
    payload = raw(codec.encode_envelope_py(h.HostEnvelope(spans=[span])))
    env = pb.Envelope.FromString(payload)
    s = env.items[0].span
    # The string "" is still written because it is a set oneof member.
    assert s.extra[0].value.SerializeToString() == b"\x0a\x00"
    assert ld(9, ld(1, b"s") + ld(2, b"\x0a\x00")) in payload
    assert s.transport.timing.SerializeToString() == b""
    assert b"\x22\x00" in s.transport.SerializeToString()
    assert s.capture_integrity.SerializeToString() == b"\x4a\x02\xa9\x46"
    # server_port -1: tag 0xA0 0x01 and ten bytes of sign-extended varint.
    assert b"\xa0\x01" + b"\xff" * 9 + b"\x01" in payload
    assert s.server_port == -1


def test_anyvalue_members_use_the_envelope_numbering(codec, pb):
    common = nimbet_pb2()[0]
    for member, value, tag in [("bytes_value", b"\x01", 0x2A),
                               ("array_value", None, 0x32),
                               ("kvlist_value", None, 0x3A)]:
        any_value = common.AnyValue()
        if value is None:
            getattr(any_value, member).SetInParent()
        else:
            setattr(any_value, member, value)
        assert any_value.SerializeToString()[0] == tag
    env = pb.Envelope()
    env.items.add().span.extra.add(key="b").value.bytes_value = b"\x01"
    assert codec.decode_envelope_py(frame(env.SerializeToString()))["items"][0]["span"][
        "extra"] == [{"key": "b", "value": b"\x01"}]


def test_unknown_fields_skipped_and_unlisted_enums_kept(codec):
    transport = ld(7, b"dropped") + varint(2 << 3) + varint(5) + varint(99 << 3 | 1) + b"\0" * 8
    span = ld(17, transport) + varint(5 << 3) + varint(9) + ld(25, ld(9, varint(77)))
    decoded = codec.decode_envelope_py(frame(span_item(span)))["items"][0]["span"]
    assert decoded["transport"]["protocol"] == 5
    assert decoded["kind"] == 9
    assert decoded["capture_integrity"]["limitations"] == ["limitation_unrecognized_77"]


def test_unpacked_enums_and_last_value_wins(codec):
    # capture_sources unpacked (wire type 0) and packed, mixed; kind twice.
    span = (varint(24 << 3) + varint(3) + ld(24, varint(4) + varint(5)) + varint(5 << 3) +
            varint(1) + varint(5 << 3) + varint(3) + ld(4, b"a") + ld(4, b"b"))
    decoded = codec.decode_envelope_py(frame(span_item(span)))["items"][0]["span"]
    assert decoded["capture_sources"] == [3, 4, 5]
    assert decoded["kind"] == 3 and decoded["name"] == "b"
    # A repeated message field merges: two status occurrences keep both fields.
    span = ld(8, varint(1 << 3) + varint(2)) + ld(8, ld(2, b"boom"))
    decoded = codec.decode_envelope_py(frame(span_item(span)))["items"][0]["span"]
    assert decoded["status"] == {"code": 2, "message": "boom"}
    # A oneof member replaces another; the same member again merges.
    item = ld(2, ld(4, b"a")) + ld(3, varint(5 << 3) + varint(7)) + ld(3, ld(7, b"st"))
    decoded = codec.decode_envelope_py(frame(ld(2, item)))["items"][0]
    assert decoded == {"state_snapshot": {"trace_id": b"", "turn_index": 7,
                                          "conversation_state": b"st", "input_refs": []}}


def _nested(levels: int) -> bytes:
    """An item whose innermost embedded message sits `levels` levels down
    (EnvelopeItem 1, Span 2, KeyValue 3, AnyValue 4, ArrayValue 5, ...)."""
    inner = b""
    # Level n >= 4: even levels are AnyValue, odd levels ArrayValue.
    for level in range(levels, 4, -1):
        inner = ld(6, inner) if level % 2 == 1 else ld(1, inner)
    return ld(2, ld(2, ld(9, ld(2, inner))))


def test_nesting_limit(codec):
    decoded = codec.decode_envelope_py(frame(_nested(100)))
    assert decoded["items"][0]["span"]["extra"][0]["key"] == ""
    with pytest.raises(ValueError) as err:
        codec.decode_envelope_py(frame(_nested(101)))
    text = str(err.value)
    assert text.startswith(PREFIX + "AnyValue.value: ArrayValue.values: AnyValue.value: ")
    assert text.endswith("KeyValue.value: Span.extra: EnvelopeItem.payload: Envelope.items: "
                         "recursion limit reached")


NOT_UTF8 = "invalid string value: data is not UTF-8 encoded"

MALFORMED = [
    (b"\x0a\x05", "Envelope.header: buffer underflow"),
    (b"\x80", "invalid varint"),
    (b"\xff" * 11, "invalid varint"),
    (b"\x00", "invalid tag value: 0"),
    (b"\x0e", "invalid wire type value: 6"),
    (b"\x0f", "invalid wire type value: 7"),
    (b"\x80\x80\x80\x80\x10", "invalid key value: 4294967296"),
    (b"\x08\x01", "Envelope.header: invalid wire type: Varint (expected LengthDelimited)"),
    (b"\x0d\x00\x00\x00\x00", "Envelope.header: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"),
    (b"\x1c", "unexpected end group tag"),
    (b"\x1b\x24", "unexpected end group tag"),
    (b"\x1b\x08\x01\x1c", None),  # a skipped group
    (b"\x19\x00", "buffer underflow"),
    (b"\x1a\x05ab", "buffer underflow"),
    (b"\x0a\x01\x21" + b"\0" * 8, "Envelope.header: delimited length exceeded"),
    (span_item(ld(4, b"\xff")),
     "Span.name: EnvelopeItem.payload: Envelope.items: " + NOT_UTF8),
    (span_item(ld(9, ld(2, ld(1, b"\xc3")))),
     "AnyValue.value: KeyValue.value: Span.extra: EnvelopeItem.payload: Envelope.items: " + NOT_UTF8),
    (span_item(varint(5 << 3) + b"\xff" * 10 + b"\x01"),
     "Span.kind: EnvelopeItem.payload: Envelope.items: invalid varint"),
    (span_item(varint(6 << 3 | 1) + b"\0" * 7),
     "Span.start_time_unix_nano: EnvelopeItem.payload: Envelope.items: buffer underflow"),
    (span_item(varint(4 << 3 | 2)),
     "Span.name: EnvelopeItem.payload: Envelope.items: invalid varint"),
    (span_item(varint(4 << 3)),
     "Span.name: EnvelopeItem.payload: Envelope.items: "
     "invalid wire type: Varint (expected LengthDelimited)"),
    (ld(2, ld(4, ld(2, b"\x0a\x01\xff"))),
     "ClientReport.discarded_events: EnvelopeItem.payload: Envelope.items: " + NOT_UTF8),
    (span_item(ld(25, ld(9, b"\x80"))),
     "CaptureIntegrity.limitation_codes: Span.capture_integrity: EnvelopeItem.payload: "
     "Envelope.items: invalid varint"),
    (span_item(ld(25, varint(9 << 3 | 5) + b"\0\0\0\0")),
     "CaptureIntegrity.limitation_codes: Span.capture_integrity: EnvelopeItem.payload: "
     "Envelope.items: invalid wire type: ThirtyTwoBit (expected Varint)"),
    (span_item(ld(17, ld(4, varint(1 << 3 | 1)))),
     "TransportTiming.tcp_connect_ms: TransportAttributes.timing: Span.transport: "
     "EnvelopeItem.payload: Envelope.items: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"),
]


@pytest.mark.parametrize("payload, fault", MALFORMED)
def test_malformed_envelopes(codec, pb, payload, fault):
    if fault is None:
        codec.decode_envelope_py(frame(payload))
        return
    with pytest.raises(ValueError) as err:
        codec.decode_envelope_py(frame(payload))
    assert str(err.value) == PREFIX + fault


def test_every_truncation_of_a_valid_envelope_fails_cleanly(codec, pb):
    payload = raw(codec.encode_envelope_py(h.rich_envelope()))
    for cut in range(len(payload)):
        try:
            codec.decode_envelope_py(frame(payload[:cut]))
        except ValueError as err:
            assert str(err).startswith(PREFIX)


# --- envelope from Python ----------------------------------------------------------


def _with(obj, path, value):
    """A copy of `obj` with the attribute at dotted `path` replaced (or
    removed when value is DELETE)."""
    head, _, rest = path.partition(".")
    if rest:
        return dataclasses.replace(obj, **{head: _with(getattr(obj, head), rest, value)})
    if value is DELETE:
        return _Without(obj, head)
    return dataclasses.replace(obj, **{head: value})


DELETE = object()


class _Without:
    """Proxies every attribute except one."""

    def __init__(self, inner, missing):
        self._inner, self._missing = inner, missing

    def __getattr__(self, name):
        if name == self._missing:
            raise AttributeError(name)
        return getattr(self._inner, name)


def _span_env(**changes):
    return h.HostEnvelope(spans=[dataclasses.replace(h.HostSpan(), **changes)])


WRONG_SHAPES = [
    (_span_env(kind="client"), AttributeError),
    (_span_env(kind=h.SpanKind.CLIENT, name=None), TypeError),
    (_span_env(name=b"n"), TypeError),
    (_span_env(context=h.Context(h.Id("abc"), h.Id(b""))), TypeError),
    (_span_env(context=h.Context(h.Id([1, 2, 256]), h.Id(b""))), OverflowError),
    (_span_env(context=h.Context(h.Id([1, 2, -1]), h.Id(b""))), OverflowError),
    (_span_env(context=None), AttributeError),
    (_span_env(start_time_ns=-1), OverflowError),
    (_span_env(start_time_ns=2**64), OverflowError),
    (_span_env(start_time_ns=1.5), TypeError),
    (_span_env(server_port=2**31), OverflowError),
    (_span_env(input_data="text"), TypeError),
    (_span_env(extra=[("e", None)]), TypeError),
    (_span_env(extra=[("e", b"x")]), TypeError),
    (_span_env(extra=[(1, "x")]), TypeError),
    (_span_env(extra=[("only-key",)]), IndexError),
    (_span_env(extra=5), TypeError),
    (_span_env(gen_ai=h.GenAi(stream=1)), TypeError),
    (_span_env(gen_ai=h.GenAi(operation=None)), TypeError),
    (_span_env(gen_ai=h.GenAi(stop_sequences="stop")), TypeError),
    (_span_env(gen_ai=h.GenAi(input_tokens=2**63)), OverflowError),
    (_span_env(gen_ai=h.GenAi(temperature="hot")), TypeError),
    (_span_env(agent=h.Agent(agent_type="planner")), AttributeError),
    (_span_env(transport=h.Transport(timing=None)), AttributeError),
    (_span_env(transport=h.Transport(is_streaming=0)), TypeError),
    (_span_env(transport=h.Transport(http=h.Http(status_code=None))), TypeError),
    (_span_env(capture_integrity=h.Integrity(limitations=[3])), TypeError),
    (_span_env(capture_integrity=h.Integrity(dropped_chunk_count=None)), TypeError),
    (_span_env(correlation=h.Correlation(confidence=None)), TypeError),
    (_span_env(events=[h.Event(attributes=None)]), TypeError),
    (_span_env(links=[h.Link(trace_id=None)]), AttributeError),
    (_span_env(capture_sources=["ssl"]), AttributeError),
    (h.HostEnvelope(state_snapshots=[h.Snapshot(snapshot_type=h.SpanKind.CLIENT)]), TypeError),
    (h.HostEnvelope(state_snapshots=[h.Snapshot(input_refs=[h.InputRef(key=None)])]), TypeError),
    (h.HostEnvelope(state_snapshots=[h.Snapshot(tool_definitions=h.ToolDefs(tools=[h.ToolDef(parameters_schema=None)]))]), TypeError),
    (h.HostEnvelope(header=h.Header(sdk=h.Sdk(adapters="openai"))), TypeError),
    (h.HostEnvelope(header=h.Header(sent_at_ns=None)), TypeError),
    (h.HostEnvelope(header=h.Header(resource=h.Resource(release=None))), TypeError),
    (h.HostEnvelope(header=None), AttributeError),
    (h.HostEnvelope(spans=None), TypeError),
    (_Without(h.HostEnvelope(), "state_snapshots"), AttributeError),
    (_with(h.HostEnvelope(spans=[h.HostSpan()]), "spans", [_Without(h.HostSpan(), "parent_span_id")]), AttributeError),
    (_with(h.HostEnvelope(spans=[h.HostSpan()]), "spans", [_Without(h.HostSpan(), "gen_ai")]), AttributeError),
]


@pytest.mark.parametrize("env, exc", WRONG_SHAPES)
def test_wrong_shapes_raise_the_failed_reads_exception(codec, env, exc):
    with pytest.raises(exc):
        codec.encode_envelope_py(env)


def test_first_error_in_reading_order_wins(codec):
    # Spans before snapshots before the header; within a span, table order.
    bad_span = dataclasses.replace(h.HostSpan(), name=None, server_port=2**40)
    env = h.HostEnvelope(spans=[bad_span], state_snapshots=[h.Snapshot(trace_id=None)],
                         header=None)
    with pytest.raises(TypeError):
        codec.encode_envelope_py(env)
    env = h.HostEnvelope(spans=[dataclasses.replace(h.HostSpan(), server_port=2**40)],
                         state_snapshots=[h.Snapshot(trace_id=None)], header=None)
    with pytest.raises(OverflowError):
        codec.encode_envelope_py(env)
    env = h.HostEnvelope(state_snapshots=[h.Snapshot(trace_id=None)], header=None)
    with pytest.raises(AttributeError, match="value"):
        codec.encode_envelope_py(env)
    # The envelope object is read before the PII mode is examined.
    with pytest.raises(AttributeError):
        codec.encode_envelope_py(h.HostEnvelope(header=None), pii_mode="bogus")


def test_host_errors_propagate_unchanged(codec):
    class Boom(Exception):
        pass

    class Exploding(_Without):
        def __getattr__(self, name):
            if name == "workflow_name":
                raise Boom("from the host")
            return getattr(self._inner, name)

    def spans():
        yield h.HostSpan()
        raise Boom("from the iterator")

    with pytest.raises(Boom, match="from the host"):
        codec.encode_envelope_py(h.HostEnvelope(spans=[Exploding(h.HostSpan(), None)]))
    with pytest.raises(Boom, match="from the iterator"):
        codec.encode_envelope_py(h.HostEnvelope(spans=spans()))


def _span_of(codec, pb, span):
    return pb.Envelope.FromString(raw(codec.encode_envelope_py(h.HostEnvelope(spans=[span])))).items[0].span


def test_conversion_rules(codec, pb):
    s = _span_of(codec, pb, h.HostSpan(kind=h.SpanKind.SERVER, parent_span_id=None))
    assert s.kind == 3 and s.parent_span_id == b""

    class Sideways(h.enum.Enum):
        X = "sideways"

    assert _span_of(codec, pb, h.HostSpan(kind=Sideways.X)).kind == 0
    s = _span_of(codec, pb, h.HostSpan(context=h.Context(h.Id([1, 2, 255]), h.Id(bytearray(b"ab")))))
    assert s.trace_id == b"\x01\x02\xff" and s.span_id == b"ab"
    s = _span_of(codec, pb, h.HostSpan(gen_ai=h.GenAi(operation=h.Operation.CHAT)))
    assert [(kv.key, kv.value.string_value) for kv in s.extra] == [("gen_ai.operation.name", "chat")]
    s = _span_of(codec, pb, h.HostSpan(gen_ai=h.GenAi(operation="chat", stream=False, top_k=40)))
    assert [kv.key for kv in s.extra] == ["gen_ai.operation.name", "gen_ai.request.top_k",
                                          "gen_ai.request.stream"]
    assert s.extra[1].value.double_value == 40.0 and s.extra[2].value.HasField("bool_value")
    s = _span_of(codec, pb, h.HostSpan(
        extra=[("x", 1)],
        capture_integrity=h.Integrity(limitations=["body_cap_exceeded", "made_up_marker"])))
    assert list(s.capture_integrity.limitation_codes) == [21, 9001]
    assert [(kv.key, kv.value.WhichOneof("value")) for kv in s.extra] == [
        ("x", "int_value"), ("nimbet.limitation.unmapped", "string_value")]
    s = _span_of(codec, pb, h.HostSpan(correlation=h.Correlation(operation_id=None, strategy="header")))
    assert s.correlation.operation_id == "" and s.correlation.parent_source == 2
    s = _span_of(codec, pb, h.HostSpan(extra=[["k", True], ("k", 7)], capture_sources=[]))
    assert [kv.value.WhichOneof("value") for kv in s.extra] == ["bool_value", "int_value"]

    class Kind(str, h.enum.Enum):
        TURN = "turn_start"

    env = h.HostEnvelope(state_snapshots=[h.Snapshot(snapshot_type=Kind.TURN)])
    snap = pb.Envelope.FromString(raw(codec.encode_envelope_py(env))).items[0].state_snapshot
    assert snap.snapshot_type == 3


def test_str_and_float_subclasses_keep_the_general_reading(codec, pb):
    # Exact str and float values are read directly; subclasses still go through
    # `value` and the int-then-float-then-str order.
    class Tagged(str):
        value = "chat"

    class Whole(float):
        def __index__(self):
            return 7

    s = _span_of(codec, pb, h.HostSpan(
        extra=[("w", Whole(1.5)), ("t", Tagged("text")), ("f", 2.5), ("s", "plain")],
        gen_ai=h.GenAi(operation=Tagged("other"), provider="openai")))
    got = [(kv.key, kv.value.WhichOneof("value"), getattr(kv.value, kv.value.WhichOneof("value")))
           for kv in s.extra]
    assert got == [("w", "int_value", 7), ("t", "string_value", "text"), ("f", "double_value", 2.5),
                   ("s", "string_value", "plain"), ("gen_ai.operation.name", "string_value", "chat"),
                   ("gen_ai.provider.name", "string_value", "openai")]


def test_host_objects_are_not_modified(codec):
    env = h.rich_envelope()
    before = repr(env)
    codec.encode_envelope_py(env)
    assert repr(env) == before


# --- PII mode and arguments ----------------------------------------------------------


@pytest.mark.parametrize("mode, message", [
    ("MASK", 'unsupported pii_mode "MASK" (expected "mask" or "off")'),
    ("", 'unsupported pii_mode "" (expected "mask" or "off")'),
    ('a"b\\c\n', 'unsupported pii_mode "a\\"b\\\\c\\n" (expected "mask" or "off")'),
])
def test_unsupported_pii_mode(codec, mode, message):
    with pytest.raises(ValueError) as err:
        codec.encode_envelope_py(h.HostEnvelope(), pii_mode=mode, pii_disabled=["not-a-category"])
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, name", [
    ({"pii_mode": None}, "pii_mode"),
    ({"pii_mode": b"off"}, "pii_mode"),
    ({"pii_disabled": "email"}, "pii_disabled"),
    ({"pii_disabled": [1]}, "pii_disabled"),
    ({"pii_disabled": None}, "pii_disabled"),
    ({"limits": 5}, "limits"),
])
def test_argument_type_errors_name_the_argument(codec, kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        codec.encode_envelope_py(h.HostEnvelope(header=None), **kwargs)


def test_missing_and_unexpected_arguments(codec):
    with pytest.raises(TypeError):
        codec.encode_envelope_py()
    with pytest.raises(TypeError):
        codec.encode_envelope_py(h.HostEnvelope(), bogus=1)
    with pytest.raises(TypeError):
        codec.decode_envelope_py(b"", b"")


# --- interpreter lock ----------------------------------------------------------------


def test_other_threads_run_while_encoding(codec, native):
    """With a huge switch interval the main thread only gives up the lock
    when it releases it; the counter thread yields with sleep(0) so the main
    thread can take the lock back. Any progress of the counter between the
    two reads below therefore happened inside encode_envelope_py."""
    # Incompressible input keeps zstd busy long enough for the worker to be
    # scheduled while the lock is released.
    payload = random.Random(7).randbytes(1 << 20)
    env = h.HostEnvelope(spans=[h.HostSpan(input_data=payload)])
    limits = native.Limits(zstd_level=19)
    assert counter_moves_during(lambda: codec.encode_envelope_py(env, limits=limits))


def test_concurrent_encoders_agree(codec):
    env = h.rich_envelope()
    expected = raw(codec.encode_envelope_py(env))
    results = []

    def work():
        for _ in range(20):
            results.append(raw(codec.encode_envelope_py(env)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80 and all(r == expected for r in results)


def test_mutated_envelopes_decode_or_fail_cleanly(codec):
    """Random byte flips, insertions and cuts of a valid serialization: every
    outcome is a dict or the decode ValueError, never a crash or another
    exception."""
    payload = raw(codec.encode_envelope_py(h.rich_envelope()))
    rng = random.Random(2024)
    outcomes = {"ok": 0, "error": 0}
    for _ in range(1500):
        data = bytearray(payload)
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.6:
                data[pos] = rng.randrange(256)
            elif choice < 0.8:
                data.insert(pos, rng.randrange(256))
            else:
                del data[pos:pos + rng.randint(1, 8)]
        try:
            codec.decode_envelope_py(frame(bytes(data)))
            outcomes["ok"] += 1
        except ValueError as err:
            assert str(err).startswith(PREFIX)
            outcomes["error"] += 1
    assert outcomes["ok"] and outcomes["error"]


# --- payloads: `bytes` objects are viewed and held, everything else copied --------------


class _FreshPayloadSpan(h.HostSpan):
    """Each read of a payload makes a new bytes object that nothing but the
    reader references: whatever views it must hold it."""

    @property
    def input_data(self):
        return bytes(bytearray(self.__dict__["input_data"]))

    @input_data.setter
    def input_data(self, value):
        self.__dict__["input_data"] = value

    @property
    def output_data(self):
        return bytes(bytearray(self.__dict__["output_data"]))

    @output_data.setter
    def output_data(self, value):
        self.__dict__["output_data"] = value


class _FreshSnapshot(h.Snapshot):
    @property
    def conversation_state(self):
        return bytes(bytearray(self.__dict__["conversation_state"]))

    @conversation_state.setter
    def conversation_state(self, value):
        self.__dict__["conversation_state"] = value


def _payload_contents(n):
    # Distinct sizes above the small-object allocator's limit, so a freed
    # body's memory is what the next one gets, and a few with an address in
    # them for the masking rows.
    rng = random.Random(17)
    return [rng.randbytes(rng.randint(600, 40_000)) + (b" mail a@b.io" if i % 3 == 0 else b"")
            for i in range(n)]


def test_payloads_returned_unreferenced_stay_exact(codec, native):
    """Bodies that only the encoder references once read, in every encoder
    that reads the envelope, with and without masking (which rewrites them)."""
    contents = _payload_contents(24)

    def envelope(span_type, snapshot_type):
        return h.HostEnvelope(
            spans=[span_type(input_data=c, output_data=c[::-1]) for c in contents],
            state_snapshots=[snapshot_type(conversation_state=c) for c in contents[:3]])

    fresh, plain = envelope(_FreshPayloadSpan, _FreshSnapshot), envelope(h.HostSpan, h.Snapshot)
    for mode in ("off", "mask"):
        ours = codec.encode_envelope_py(fresh, pii_mode=mode)
        assert raw(ours) == raw(codec.encode_envelope_py(plain, pii_mode=mode)), mode
    decoded = codec.decode_envelope_py(codec.encode_envelope_py(fresh))["items"]
    assert [i["span"]["input_data"] for i in decoded[:24]] == contents
    assert [i["span"]["output_data"] for i in decoded[:24]] == [c[::-1] for c in contents]
    assert [i["state_snapshot"]["conversation_state"] for i in decoded[24:]] == contents[:3]
    assert codec.encode_otlp_traces(fresh) == codec.encode_otlp_traces(plain)
    assert codec.encode_otlp_requests(fresh) == codec.encode_otlp_requests(plain)


class _MutatingSpan(h.HostSpan):
    """Hands out a bytearray as `input_data`, then rewrites it in place when
    `output_data` is read: a payload that can change must be copied when read."""

    @property
    def output_data(self):
        self.input_data[:] = b"x" * len(self.input_data)
        return b"out"

    @output_data.setter
    def output_data(self, value):
        pass


def test_mutable_payloads_are_copied_when_read(codec):
    span = _MutatingSpan(input_data=bytearray(b"as read"))
    assert _decoded_span(codec, span)["input_data"] == b"as read"


class _SignallingEnvelope(h.HostEnvelope):
    """Sets `read` when its header is read, the last thing read before the
    lock is released."""

    @property
    def header(self):
        self.read.set()
        return self.__dict__["header"]

    @header.setter
    def header(self, value):
        self.__dict__["header"] = value


def test_payloads_replaced_by_another_thread_while_encoding(codec, native):
    """Another thread drops the host's only references to every body while
    the lock is released: the frame still holds exactly what was read. With a
    huge switch interval the worker runs only while the encoder has released
    the lock (or after it returned), so whether it ran during the call is
    known; a busy machine may leave it out of a call, so it gets attempts."""
    contents = _payload_contents(24)
    limits = native.Limits(zstd_level=9)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    during = 0
    try:
        for _ in range(10):
            env = _SignallingEnvelope(spans=[
                h.HostSpan(input_data=bytes(bytearray(c)), output_data=bytes(bytearray(c[:99])))
                for c in contents])
            env.read = threading.Event()
            replaced = threading.Event()

            def replace(env=env, replaced=replaced):
                env.read.wait()
                for span in env.spans:
                    span.input_data = b"replaced"
                    span.output_data = bytearray(b"replaced")
                replaced.set()

            worker = threading.Thread(target=replace)
            worker.start()
            frame_bytes = codec.encode_envelope_py(env, limits=limits)
            during += replaced.is_set()
            worker.join()
            spans = [i["span"] for i in codec.decode_envelope_py(frame_bytes)["items"]]
            assert [s["input_data"] for s in spans] == contents
            assert [s["output_data"] for s in spans] == [c[:99] for c in contents]
    finally:
        sys.setswitchinterval(old)
    assert during


# --- attribute reads: the instance-dict shortcut must read what getattr reads ---------


class _Shadowing(h.HostSpan):
    """`name` is a property while the instance dict also holds a `name`."""

    @property
    def name(self):
        return "from the property"

    @name.setter
    def name(self, value):
        self.__dict__["name"] = value


class _Descriptor:
    def __get__(self, obj, owner=None):
        return "from the descriptor" if obj is not None else self

    def __set__(self, obj, value):
        obj.__dict__["name"] = value


class _DataDescriptorSpan(h.HostSpan):
    name = _Descriptor()


class _RewritingSpan(h.HostSpan):
    def __getattribute__(self, attr):
        value = object.__getattribute__(self, attr)
        return "from __getattribute__" if attr == "name" else value


class _ClassAttributeSpan(h.HostSpan):
    workflow_name = "from the class"


@dataclasses.dataclass(slots=True)
class _Id:
    value: bytes


@dataclasses.dataclass(slots=True)
class _SlotsContext:
    trace_id: _Id
    span_id: _Id


class _Counter:
    """Not an Enum: every read of `value` must happen and may differ."""

    def __init__(self):
        self.reads = 0

    @property
    def value(self):
        self.reads += 1
        return ["adapter", "ssl"][self.reads % 2]


def _decoded_span(codec, span):
    return codec.decode_envelope_py(codec.encode_envelope_py(h.HostEnvelope(spans=[span])))["items"][0]["span"]


def test_attribute_reads_match_getattr(codec):
    rows = [
        (_Shadowing(), "name", "from the property"),
        (_DataDescriptorSpan(), "name", "from the descriptor"),
        (_RewritingSpan(), "name", "from __getattribute__"),
        (_ClassAttributeSpan(), "workflow_name", ""),  # the instance dict (None) wins
        (h.HostSpan(context=_SlotsContext(_Id(b"\1" * 16), _Id(b"\2" * 8))), "trace_id", b"\1" * 16),
    ]
    for span, key, expected in rows:
        assert _decoded_span(codec, span)[key] == expected, type(span).__name__
    # Without an instance value the class attribute is what getattr finds.
    span = _ClassAttributeSpan()
    del span.__dict__["workflow_name"]
    assert _decoded_span(codec, span)["workflow_name"] == "from the class"

    # A class changed between calls is read as it is at each call.
    class Late(h.HostSpan):
        pass

    span = Late()
    span.name = "from the dict"
    assert _decoded_span(codec, span)["name"] == "from the dict"
    Late.name = property(lambda self: "added later")
    assert _decoded_span(codec, span)["name"] == "added later"

    # Only Enum members are remembered by identity; other objects are read
    # every time they occur.
    counter = _Counter()
    span = h.HostSpan(capture_sources=[counter, counter, h.CaptureSource.SSL, h.CaptureSource.SSL])
    assert _decoded_span(codec, span)["capture_sources"] == [2, 1, 2, 2]
    assert counter.reads == 2


# --- lists the host changes while they are read -------------------------------------


class _ListChangingSpan(h.HostSpan):
    """Reading `context` (a span's first attribute) runs `change` once: the
    host changing the list of spans while the encoder walks it."""

    @property
    def context(self):
        change, self.__dict__["change"] = self.__dict__.get("change"), None
        if change is not None:
            change()
        return self.__dict__["context"]

    @context.setter
    def context(self, value):
        self.__dict__["context"] = value


def _changing_envelope(how):
    # Only the list references its spans, so a span removed while it is read
    # is freed unless the reader holds it.
    env = h.HostEnvelope(spans=[_ListChangingSpan(name=f"first {i}") for i in range(3)])
    spans = env.spans
    later = [_ListChangingSpan(name=f"later {i}") for i in range(3)]
    changes = {
        "clear": spans.clear,
        "shrink": lambda: spans.__delitem__(slice(1, None)),
        "replace": lambda: spans.__setitem__(slice(None), later),
        "grow": lambda: spans.append(later[0]),
        "drop the envelope's list": lambda: setattr(env, "spans", []),
    }
    spans[0].__dict__["change"] = changes[how]
    return env


@pytest.mark.parametrize("how", ["clear", "shrink", "replace", "grow", "drop the envelope's list"])
def test_span_list_changed_while_read_ends_as_its_iterator(codec, how):
    # What a `for` loop over the list meets when it reads each span's context.
    seen = []
    for span in _changing_envelope(how).spans:
        span.context
        seen.append(span.name)
    decoded = codec.decode_envelope_py(codec.encode_envelope_py(_changing_envelope(how)))
    assert [item["span"]["name"] for item in decoded["items"]] == seen
    request = codec.encode_otlp_traces(_changing_envelope(how))
    assert all(name.encode() in request for name in seen)


class _ChangingNumber(float):
    """An attribute value whose integer reading runs `change` and then fails,
    so the encoder reads it again as a float: the host changing a span's
    `extra` list while the encoder is inside one of its pairs."""

    def __new__(cls, change):
        self = super().__new__(cls, 0.5)
        self.change = change
        return self

    def __index__(self):
        change, self.change = self.change, None
        if change is not None:
            change()
        raise TypeError("not an integer")


@pytest.mark.parametrize("how, expected", [
    ("clear", [("key 0", 0.5)]),
    ("replace", [("key 0", 0.5), ("new 1", 1), ("new 2", 2)]),
    ("rebind the span's list", [("key 0", 0.5), ("key 1", 1), ("key 2", 2)]),
])
def test_extra_changed_while_a_pair_is_read_ends_as_its_iterator(codec, pb, how, expected):
    # The pair being read is finished from that pair (its value read again as
    # a float after the failed integer reading), whatever the host did to the
    # list meanwhile, and the walk then goes on as a `for` loop over the list.
    # Only the list references each pair and only the pair its key and value
    # (keys built at run time): the reader must hold the pair it reads.
    def build():
        extra = [("".join(["key ", str(i)]), i) for i in range(3)]
        span = h.HostSpan(extra=extra)
        changes = {
            "clear": extra.clear,
            "replace": lambda: extra.__setitem__(
                slice(None), [("".join(["new ", str(i)]), i) for i in range(3)]),
            "rebind the span's list": lambda: setattr(span, "extra", []),
        }
        extra[0] = (extra[0][0], _ChangingNumber(changes[how]))
        return span

    seen = []
    for key, value in build().extra:
        if isinstance(value, _ChangingNumber):
            with pytest.raises(TypeError):
                value.__index__()
            value = float(value)
        seen.append((key, value))
    assert seen == expected
    s = _span_of(codec, pb, build())
    assert [(kv.key, getattr(kv.value, kv.value.WhichOneof("value"))) for kv in s.extra] == expected
