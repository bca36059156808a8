"""The OTLP example request bodies of opentelemetry-proto (shared corpora,
otlp/) through `decode_otlp_traces`: the JSON examples are turned into the
binary encoding by the reference runtime, and our decoding must report exactly
what the reference message holds. The metrics and logs examples are not trace
requests: decoding their bytes as one must fail cleanly or yield a dict."""
import pytest
from google.protobuf import json_format
from opentelemetry.proto.collector.logs.v1 import logs_service_pb2
from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2


@pytest.fixture
def decode(native):
    return native.codec.decode_otlp_traces


def any_to_py(v):
    kind = v.WhichOneof("value")
    if kind is None or kind == "kvlist_value":
        return None
    if kind == "array_value":
        return [any_to_py(x) for x in v.array_value.values]
    return getattr(v, kind)


def attrs(kvs):
    out = {}
    for kv in kvs:
        out[kv.key] = any_to_py(kv.value) if kv.HasField("value") else None
    return out


def expected(request):
    def span(s):
        return {
            "name": s.name, "trace_id": s.trace_id.hex(), "span_id": s.span_id.hex(),
            "parent_span_id": s.parent_span_id.hex(), "trace_state": s.trace_state, "kind": s.kind,
            "start_time_unix_nano": s.start_time_unix_nano, "end_time_unix_nano": s.end_time_unix_nano,
            "dropped_attributes_count": s.dropped_attributes_count,
            "dropped_events_count": s.dropped_events_count, "dropped_links_count": s.dropped_links_count,
            "status": {"code": s.status.code, "message": s.status.message} if s.HasField("status") else {},
            "attributes": attrs(s.attributes),
            "events": [{"name": e.name, "time_unix_nano": e.time_unix_nano, "attributes": attrs(e.attributes)}
                       for e in s.events],
            "links": [{"trace_id": l.trace_id.hex(), "span_id": l.span_id.hex(), "attributes": attrs(l.attributes)}
                      for l in s.links],
        }

    def scope_spans(ss):
        scope = ({"name": ss.scope.name, "version": ss.scope.version, "attributes": attrs(ss.scope.attributes),
                  "dropped_attributes_count": ss.scope.dropped_attributes_count} if ss.HasField("scope") else {})
        return {"scope": scope, "spans": [span(s) for s in ss.spans]}

    def resource_spans(rs):
        resource = ({"attributes": attrs(rs.resource.attributes),
                     "dropped_attributes_count": rs.resource.dropped_attributes_count}
                    if rs.HasField("resource") else {})
        return {"resource": resource, "scope_spans": [scope_spans(ss) for ss in rs.scope_spans]}

    return {"resource_spans": [resource_spans(rs) for rs in request.resource_spans]}


def test_trace_example_decodes_to_the_reference_message(corpora, decode):
    request = json_format.Parse((corpora / "otlp" / "trace.json").read_text(),
                                trace_service_pb2.ExportTraceServiceRequest())
    assert request.resource_spans, "the example holds spans"
    assert decode(request.SerializeToString()) == expected(request)


@pytest.mark.parametrize("name, message", [
    ("metrics.json", lambda: metrics_service_pb2.ExportMetricsServiceRequest()),
    ("logs.json", lambda: logs_service_pb2.ExportLogsServiceRequest()),
])
def test_other_signals_as_trace_requests_fail_cleanly(corpora, decode, name, message):
    data = json_format.Parse((corpora / "otlp" / name).read_text(), message()).SerializeToString()
    for cut in (len(data), len(data) // 2, 7):
        try:
            result = decode(data[:cut])
        except ValueError as e:
            assert str(e).startswith("protobuf decode failed: ")
        else:
            assert set(result) == {"resource_spans"}
