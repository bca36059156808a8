"""Writes codec_golden.inc: serializations made by the reference protobuf
runtime for the C++ codec tests (codec_golden_test.cc builds the same
messages and must produce, and read back, exactly these bytes).

    python3 tests/native/golden/make_codec_golden.py

Needs grpcio-tools (protoc for proto/nimbet/v1), protobuf and
opentelemetry-proto. Every message here is deterministic: no map with more
than one entry, no float -0.0."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))  # tests/, for _proto_support

from _proto_support import nimbet_pb2  # noqa: E402
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2  # noqa: E402

common, env_pb = nimbet_pb2()


def envelope_cases():
    cases = {"envelope_empty": env_pb.Envelope()}

    e = env_pb.Envelope()
    e.items.add().span.extra.add(key="k").value.string_value = ""
    cases["anyvalue_empty_string"] = e

    e = env_pb.Envelope()
    extra = e.items.add().span.extra
    extra.add(key="b").value.bytes_value = b"\x00\x01"
    arr = extra.add(key="a").value.array_value
    arr.values.add(int_value=-3)
    arr.values.add(double_value=0.5)
    arr.values.add(bool_value=False)
    extra.add(key="m").value.kvlist_value.values.add(key="inner").value.string_value = "v"
    extra.add(key="none")
    extra.add(key="unset").value.SetInParent()
    cases["anyvalue_members"] = e

    e = env_pb.Envelope()
    e.items.add().span.transport.timing.SetInParent()
    cases["transport_timing_zero"] = e

    e = env_pb.Envelope()
    e.items.add().span.capture_integrity.limitation_codes.append(9001)
    cases["limitation_9001"] = e

    e = env_pb.Envelope()
    s = e.items.add().span
    s.server_port = -1
    s.kind = env_pb.SPAN_KIND_CLIENT
    cases["negative_int32_and_kind"] = e

    e = env_pb.Envelope()
    h = e.header
    h.event_id, h.api_key, h.sent_at_unix_nano = "evt", "key", 1_700_000_000_000_000_001
    h.sdk.name, h.sdk.version = "sdk", "1.0"
    h.sdk.adapters.extend(["openai", ""])
    h.resource.service_name = "svc"
    item = e.items.add()
    item.header.type = "span"
    s = item.span
    s.trace_id, s.span_id, s.parent_span_id = bytes(range(16)), b"\x01" * 8, b"\x02" * 8
    s.name = "chat \u00e9\u6f22"
    s.kind = 3
    s.start_time_unix_nano, s.end_time_unix_nano = 2**63 + 5, 2**64 - 1
    s.status.code, s.status.message = 2, "boom"
    s.extra.add(key="x").value.int_value = -(2**63)
    ev = s.events.add(name="e", time_unix_nano=9)
    ev.attributes.add(key="n").value.double_value = float("inf")
    ln = s.links.add(trace_id=b"t", span_id=b"s", reason=5)
    ln.attributes.add(key="l").value.bool_value = True
    s.dropped_extra_count, s.dropped_events_count, s.dropped_links_count = 1, 2, 3
    s.input_data, s.output_data = b"\x00in", b"out\xff"
    t = s.transport
    t.connection_id, t.protocol, t.direction = "c", 5, 2
    t.timing.tcp_connect_ms, t.timing.ttft_ms = 1.5, float("nan")
    t.request_size, t.response_size = 10, 20
    t.http.method, t.http.status_code, t.http.url = "GET", 404, "http://x/?q"
    t.grpc.service, t.grpc.stream_id, t.grpc.decoded_payload = "svc", 7, "{}"
    t.websocket.opcode, t.websocket.direction = 1, "in"
    t.mcp.rpc_method = "tools/call"
    t.sse.SetInParent()
    t.a2a.task_id = "task"
    t.request_blob_ref, t.response_blob_ref = "rq", "rs"
    t.request_modality, t.response_modality = 1, 77
    t.is_streaming, t.chunk_index, t.is_final_chunk, t.connection_reused = True, -2, True, True
    s.error_type, s.server_address, s.server_port, s.workflow_name = "E", "h", 443, "wf"
    s.call_site.file, s.call_site.line = "a.py", 12
    s.conversation.turn_index = 4
    s.capture_sources.extend([1, 8, 1])
    ci = s.capture_integrity
    ci.request_headers_captured, ci.redacted, ci.dropped_chunk_count = True, True, 2
    ci.limitation_codes.extend([21, 0, 77])
    co = s.correlation
    co.operation_id, co.active_span_id_at_capture, co.confidence, co.parent_source = "op", b"\x03", 0.9, 7
    snap = e.items.add().state_snapshot
    snap.trace_id, snap.timestamp_ns, snap.snapshot_type, snap.turn_index = b"t", 5, 3, 1
    snap.attributes.add(key="k").value.string_value = "v"
    snap.conversation_state = b"{}"
    snap.input_refs.add(key="k", content_hash="h", blob_ref="b")
    tool = snap.tool_definitions.tools.add(name="search", parameters_schema=b"{}", hash="x")
    tool.type = "function"
    snap.tool_definitions.set_hash = "set"
    rep = e.items.add().client_report
    rep.timestamp_ns, rep.failed_sends, rep.queue_depth, rep.uptime_ms = 1, 2, 3, -4
    rep.discarded_events["queue_full"] = 6
    e.items.add()
    cases["full_envelope"] = e
    return cases


def otlp_cases():
    req = trace_service_pb2.ExportTraceServiceRequest()
    rs = req.resource_spans.add()
    rs.resource.attributes.add(key="service.name").value.string_value = "svc"
    rs.resource.dropped_attributes_count = 1
    rs.schema_url = "https://schema"
    ss = rs.scope_spans.add()
    ss.scope.name, ss.scope.version = "nimbet.python", "1.0"
    ss.scope.attributes.add(key="s").value.bool_value = True
    span = ss.spans.add()
    span.trace_id, span.span_id, span.parent_span_id = bytes(range(16)), b"\x01" * 8, b""
    span.trace_state = "k=v"
    span.flags = 0x301
    span.name = "chat gpt"
    span.kind = 3
    span.start_time_unix_nano, span.end_time_unix_nano = 1, 2**64 - 1
    attrs = span.attributes
    attrs.add(key="str").value.string_value = "x"
    attrs.add(key="int").value.int_value = -1
    attrs.add(key="dbl").value.double_value = 0.25
    attrs.add(key="bytes").value.bytes_value = b"\xff"
    arr = attrs.add(key="arr").value.array_value
    arr.values.add(string_value="a")
    arr.values.add(string_value="")
    attrs.add(key="kv").value.kvlist_value.values.add(key="i").value.int_value = 2
    attrs.add(key="nothing")
    span.dropped_attributes_count, span.dropped_events_count, span.dropped_links_count = 3, 4, 5
    ev = span.events.add(time_unix_nano=7, name="ev", dropped_attributes_count=1)
    ev.attributes.add(key="e").value.bool_value = False
    ln = span.links.add(trace_id=b"t" * 16, span_id=b"s" * 8, trace_state="ts", flags=1)
    ln.attributes.add(key="nimbet.link.reason").value.string_value = "handoff_from"
    span.status.message, span.status.code = "bad", 2
    ss.spans.add(name="second").status.SetInParent()
    return {"otlp_empty": trace_service_pb2.ExportTraceServiceRequest(), "otlp_request": req}


def main():
    lines = ["// Generated by make_codec_golden.py from the reference protobuf runtime; do not edit.",
             "// {name, serialization as lowercase hex}"]
    for name, msg in {**envelope_cases(), **otlp_cases()}.items():
        data = msg.SerializeToString(deterministic=True)
        hexed = data.hex()
        chunks = [hexed[i:i + 88] for i in range(0, len(hexed), 88)] or [""]
        lines.append(f'{{"{name}",')
        lines.extend(f' "{c}"' for c in chunks)
        lines[-1] += "},"
    (HERE / "codec_golden.inc").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
