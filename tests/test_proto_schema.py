"""The C++ schema descriptions agree with proto/nimbet/v1 and with the
published OpenTelemetry trace protocol."""

import json
import subprocess

import pytest

from _proto_support import native_tool, nimbet_pb2

from google.protobuf import descriptor as _d

_SCALARS = {
    _d.FieldDescriptor.TYPE_STRING: "string",
    _d.FieldDescriptor.TYPE_BYTES: "bytes",
    _d.FieldDescriptor.TYPE_INT32: "int32",
    _d.FieldDescriptor.TYPE_INT64: "int64",
    _d.FieldDescriptor.TYPE_UINT32: "uint32",
    _d.FieldDescriptor.TYPE_UINT64: "uint64",
    _d.FieldDescriptor.TYPE_BOOL: "bool",
    _d.FieldDescriptor.TYPE_FIXED32: "fixed32",
    _d.FieldDescriptor.TYPE_FIXED64: "fixed64",
    _d.FieldDescriptor.TYPE_FLOAT: "float",
    _d.FieldDescriptor.TYPE_DOUBLE: "double",
}


def _is_repeated(field):
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == _d.FieldDescriptor.LABEL_REPEATED


def _field_row(field):
    if field.type == _d.FieldDescriptor.TYPE_MESSAGE:
        if field.message_type.GetOptions().map_entry:
            k, v = field.message_type.fields_by_name["key"], field.message_type.fields_by_name["value"]
            typ = f"map<{_SCALARS[k.type]},{_SCALARS[v.type]}>"
        else:
            typ = field.message_type.name
    elif field.type == _d.FieldDescriptor.TYPE_ENUM:
        typ = field.enum_type.name
    else:
        typ = _SCALARS[field.type]
    oneof = field.containing_oneof
    oneof_name = oneof.name if oneof is not None and not getattr(oneof, "is_synthetic", False) else ""
    return [field.number, field.name, typ, _is_repeated(field), oneof_name]


@pytest.fixture(scope="module")
def dump():
    exe = native_tool("proto_schema_dump")
    if exe is None:
        pytest.skip("proto_schema_dump not built (configure with -DNIMBET_TESTS=ON)")
    return json.loads(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout)


def test_envelope_messages_match_proto_files(dump):
    common, envelope = nimbet_pb2()
    declared = {}
    for module in (common, envelope):
        for name, desc in module.DESCRIPTOR.message_types_by_name.items():
            declared[name] = sorted(_field_row(f) for f in desc.fields)
    ours = {name: sorted(rows) for name, rows in dump["envelope"].items()}
    assert ours == declared


def test_enumerations_match_proto_files(dump):
    common, envelope = nimbet_pb2()
    declared = {}
    for module in (common, envelope):
        for name, desc in module.DESCRIPTOR.enum_types_by_name.items():
            declared[name] = sorted([v.number, v.name] for v in desc.values)
    assert {k: sorted(v) for k, v in dump["enums"].items()} == declared
    assert set(common.DESCRIPTOR.enum_types_by_name) == {"OperationName", "ToolExecutionType"}


def test_otlp_messages_use_standard_numbers(dump):
    from opentelemetry.proto.collector.trace.v1 import trace_service_pb2
    from opentelemetry.proto.common.v1 import common_pb2
    from opentelemetry.proto.resource.v1 import resource_pb2
    from opentelemetry.proto.trace.v1 import trace_pb2

    peers = {
        "ExportTraceServiceRequest": trace_service_pb2.ExportTraceServiceRequest,
        "ResourceSpans": trace_pb2.ResourceSpans,
        "ScopeSpans": trace_pb2.ScopeSpans,
        "Span": trace_pb2.Span,
        "Event": trace_pb2.Span.Event,
        "Link": trace_pb2.Span.Link,
        "Status": trace_pb2.Status,
        "Resource": resource_pb2.Resource,
        "InstrumentationScope": common_pb2.InstrumentationScope,
        "KeyValue": common_pb2.KeyValue,
        "AnyValue": common_pb2.AnyValue,
        "ArrayValue": common_pb2.ArrayValue,
        "KeyValueList": common_pb2.KeyValueList,
    }
    # Fields later revisions added that an export request never needs.
    newer = {("Resource", "entity_refs"), ("KeyValue", "key_strindex"), ("AnyValue", "string_value_strindex")}
    assert set(dump["otlp"]) == set(peers)
    for name, rows in dump["otlp"].items():
        theirs = {f.name: _field_row(f) for f in peers[name].DESCRIPTOR.fields}
        for row in rows:
            assert theirs.get(row[1]) == row, (name, row)
        missing = {n for n in theirs if n not in {r[1] for r in rows}}
        assert {(name, n) for n in missing} <= newer, (name, missing)
