// Python faces of the envelope codec: `encode_envelope_py`,
// `decode_envelope_py` (with the inspection dictionary) and
// `vocabulary_tables`.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope_codec.h"
#include "codec/vocabulary.h"
#include "codec_args.h"
#include "decoded_values.h"
#include "envelope_from_python.h"
#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

namespace ev = ::nimbet::envelope;
namespace vocab = ::nimbet::vocabulary;

PyObject* ValueError(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// --- encode -------------------------------------------------------------------

PyObject* EncodeEnvelopePy(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* envelope_arg = nullptr;
    PyObject* mode_arg = nullptr;
    PyObject* disabled_arg = nullptr;
    PyObject* limits_arg = nullptr;
    if (!ParseArgs("encode_envelope_py", args, kwargs,
                   {"envelope", "pii_mode", "pii_disabled", "limits"}, 1,
                   {&envelope_arg, &mode_arg, &disabled_arg, &limits_arg})) {
      return nullptr;
    }
    std::string_view mode = "off";
    std::vector<std::string> disabled;
    Limits limits;
    if ((mode_arg != nullptr && !ArgStr(mode_arg, "pii_mode", mode)) ||
        (disabled_arg != nullptr && !ArgStrList(disabled_arg, "pii_disabled", disabled)) ||
        !ArgLimits(limits_arg, "limits", limits)) {
      return nullptr;
    }
    std::optional<ev::Envelope> envelope = envelope_to_proto(envelope_arg);
    if (!envelope) return nullptr;
    // The mode text must outlive the lock release; `mode` views a str that
    // the caller's arguments keep alive.
    std::optional<std::string> pii_error;
    Result<std::string> frame = WithoutGil([&]() -> Result<std::string> {
      pii_error = ApplyEnvelopePiiMode(*envelope, mode, disabled);
      if (pii_error) return std::string();
      return codec::encode_envelope(*envelope, limits);
    });
    if (pii_error) return ValueError(*pii_error);
    if (!frame) return ValueError(frame.error().message);
    return Bytes(*frame);
  });
}

// --- decode -------------------------------------------------------------------

// Put for a key computed at run time.
bool PutText(PyObject* dict, const std::string& key, PyObject* value) {
  Ref v = Ref::Steal(value);
  return v && PyDict_SetItemString(dict, key.c_str(), v.get()) == 0;
}

PyObject* AttributesToPy(const std::vector<ev::KeyValue>& attributes) {
  return List(attributes, [](const ev::KeyValue& kv) -> PyObject* {
    Ref d = Ref::Steal(PyDict_New());
    if (!d || !Put(d.get(), "key", Str(kv.key)) ||
        !Put(d.get(), "value", kv.value ? AnyValueToPy(*kv.value) : None())) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* HeaderToPy(const std::optional<ev::EnvelopeHeader>& header) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !header) return d.release();
  if (!Put(d.get(), "event_id", Str(header->event_id)) ||
      !Put(d.get(), "api_key", Str(header->api_key)) ||
      !Put(d.get(), "sent_at_unix_nano", Int(header->sent_at_unix_nano))) {
    return nullptr;
  }
  Ref sdk = Ref::Steal(PyDict_New());
  if (!sdk) return nullptr;
  if (header->sdk && (!Put(sdk.get(), "name", Str(header->sdk->name)) ||
                      !Put(sdk.get(), "version", Str(header->sdk->version)))) {
    return nullptr;
  }
  if (!Put(d.get(), "sdk", sdk.release())) return nullptr;
  if (header->resource) {
    Ref r = Ref::Steal(PyDict_New());
    if (!r || !Put(r.get(), "service_name", Str(header->resource->service_name)) ||
        !Put(r.get(), "release", Str(header->resource->release)) ||
        !Put(r.get(), "environment", Str(header->resource->environment)) ||
        !Put(d.get(), "resource", r.release())) {
      return nullptr;
    }
  }
  return d.release();
}

PyObject* TransportToPy(const ev::TransportAttributes& t) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "protocol", Int(t.protocol)) ||
      !Put(d.get(), "direction", Int(t.direction)) ||
      !Put(d.get(), "request_size", Int(t.request_size)) ||
      !Put(d.get(), "response_size", Int(t.response_size)) ||
      !Put(d.get(), "is_streaming", Bool(t.is_streaming)) ||
      !Put(d.get(), "connection_reused", Bool(t.connection_reused))) {
    return nullptr;
  }
  if (t.timing) {
    const ev::TransportTiming& tm = *t.timing;
    Ref timing = Ref::Steal(PyDict_New());
    if (!timing || !Put(timing.get(), "tcp_connect_ms", Float(tm.tcp_connect_ms)) ||
        !Put(timing.get(), "tls_handshake_ms", Float(tm.tls_handshake_ms)) ||
        !Put(timing.get(), "ttfb_ms", Float(tm.ttfb_ms)) ||
        !Put(timing.get(), "transfer_ms", Float(tm.transfer_ms)) ||
        !Put(timing.get(), "ttft_ms", Float(tm.ttft_ms)) ||
        !Put(d.get(), "timing", timing.release())) {
      return nullptr;
    }
  }
  if (t.http) {
    Ref http = Ref::Steal(PyDict_New());
    if (!http || !Put(http.get(), "method", Str(t.http->method)) ||
        !Put(http.get(), "url", Str(t.http->url)) ||
        !Put(http.get(), "status_code", Int(t.http->status_code)) ||
        !Put(d.get(), "http", http.release())) {
      return nullptr;
    }
  }
  if (t.a2a) {
    Ref a2a = Ref::Steal(PyDict_New());
    if (!a2a || !Put(a2a.get(), "task_id", Str(t.a2a->task_id)) ||
        !Put(a2a.get(), "transport", Str(t.a2a->transport)) ||
        !Put(d.get(), "a2a", a2a.release())) {
      return nullptr;
    }
  }
  if (!Put(d.get(), "request_blob_ref", Str(t.request_blob_ref)) ||
      !Put(d.get(), "response_blob_ref", Str(t.response_blob_ref))) {
    return nullptr;
  }
  return d.release();
}

PyObject* IntegrityToPy(const ev::CaptureIntegrity& c) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "request_body_captured", Bool(c.request_body_captured)) ||
      !Put(d.get(), "response_body_captured", Bool(c.response_body_captured)) ||
      !Put(d.get(), "truncated", Bool(c.truncated)) ||
      !Put(d.get(), "redacted", Bool(c.redacted)) ||
      !Put(d.get(), "limitations", List(c.limitation_codes, [](std::int32_t code) {
             return Str(vocab::limitation_name(code));
           }))) {
    return nullptr;
  }
  return d.release();
}

PyObject* CorrelationToPy(const ev::CorrelationInfo& c) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "strategy", Str(vocab::parent_source_name(c.parent_source))) ||
      !Put(d.get(), "confidence", Float(c.confidence))) {
    return nullptr;
  }
  return d.release();
}

PyObject* EventToPy(const ev::SpanEvent& e) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "name", Str(e.name)) ||
      !Put(d.get(), "timestamp_ns", Int(e.time_unix_nano)) ||
      !Put(d.get(), "attributes", AttributesToPy(e.attributes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* LinkToPy(const ev::SpanLink& l) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "trace_id", Bytes(l.trace_id)) ||
      !Put(d.get(), "span_id", Bytes(l.span_id)) ||
      !Put(d.get(), "reason", Str(vocab::link_reason_name(l.reason))) ||
      !Put(d.get(), "attributes", AttributesToPy(l.attributes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* SpanToPy(const ev::Span& s) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  Ref status = Ref::Steal(PyDict_New());
  if (!status || (s.status && (!Put(status.get(), "code", Int(s.status->code)) ||
                               !Put(status.get(), "message", Str(s.status->message))))) {
    return nullptr;
  }
  if (!Put(o, "trace_id", Bytes(s.trace_id)) || !Put(o, "span_id", Bytes(s.span_id)) ||
      !Put(o, "parent_span_id", Bytes(s.parent_span_id)) || !Put(o, "name", Str(s.name)) ||
      !Put(o, "kind", Int(s.kind)) ||
      !Put(o, "start_time_unix_nano", Int(s.start_time_unix_nano)) ||
      !Put(o, "end_time_unix_nano", Int(s.end_time_unix_nano)) ||
      !Put(o, "status", status.release()) || !Put(o, "error_type", Str(s.error_type)) ||
      !Put(o, "server_address", Str(s.server_address)) ||
      !Put(o, "server_port", Int(s.server_port)) ||
      !Put(o, "workflow_name", Str(s.workflow_name)) ||
      !Put(o, "input_data", Bytes(s.input_data)) || !Put(o, "output_data", Bytes(s.output_data)) ||
      !Put(o, "capture_sources", List(s.capture_sources, [](std::int32_t n) { return Int(n); })) ||
      !Put(o, "extra", AttributesToPy(s.extra))) {
    return nullptr;
  }
  if ((s.transport && !Put(o, "transport", TransportToPy(*s.transport))) ||
      (s.capture_integrity && !Put(o, "capture_integrity", IntegrityToPy(*s.capture_integrity))) ||
      (s.correlation && !Put(o, "correlation", CorrelationToPy(*s.correlation)))) {
    return nullptr;
  }
  if (!Put(o, "events", List(s.events, EventToPy)) || !Put(o, "links", List(s.links, LinkToPy))) {
    return nullptr;
  }
  return d.release();
}

PyObject* SnapshotToPy(const ev::StateSnapshot& s) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "trace_id", Bytes(s.trace_id)) ||
      !Put(d.get(), "turn_index", Int(s.turn_index)) ||
      !Put(d.get(), "conversation_state", Bytes(s.conversation_state)) ||
      !Put(d.get(), "input_refs", List(s.input_refs, [](const ev::InputRef& r) -> PyObject* {
             Ref ref = Ref::Steal(PyDict_New());
             if (!ref || !Put(ref.get(), "key", Str(r.key)) ||
                 !Put(ref.get(), "content_hash", Str(r.content_hash))) {
               return nullptr;
             }
             return ref.release();
           }))) {
    return nullptr;
  }
  if (s.tool_definitions) {
    Ref tools = Ref::Steal(PyDict_New());
    if (!tools || !Put(tools.get(), "set_hash", Str(s.tool_definitions->set_hash)) ||
        !Put(tools.get(), "tool_names",
             List(s.tool_definitions->tools,
                  [](const ev::ToolDefinition& t) { return Str(t.name); })) ||
        !Put(d.get(), "tool_definitions", tools.release())) {
      return nullptr;
    }
  }
  return d.release();
}

PyObject* ItemToPy(const ev::EnvelopeItem& item) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return nullptr;
  switch (item.payload.index()) {
    case ev::EnvelopeItem::kSpan:
      if (!Put(d.get(), "span", SpanToPy(std::get<ev::EnvelopeItem::kSpan>(item.payload)))) {
        return nullptr;
      }
      break;
    case ev::EnvelopeItem::kStateSnapshot:
      if (!Put(d.get(), "state_snapshot",
               SnapshotToPy(std::get<ev::EnvelopeItem::kStateSnapshot>(item.payload)))) {
        return nullptr;
      }
      break;
    default:  // client reports and empty items are not reported
      break;
  }
  return d.release();
}

PyObject* DecodeEnvelopePy(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    if (!ParseArgs("decode_envelope_py", args, kwargs, {"data"}, 1, {&data_arg})) return nullptr;
    std::string_view data;
    if (!ArgBytes(data_arg, "data", data)) return nullptr;
    Result<ev::Envelope> envelope = codec::decode_envelope(data);
    if (!envelope) return ValueError(envelope.error().message);
    Ref d = Ref::Steal(PyDict_New());
    if (!d || !Put(d.get(), "header", HeaderToPy(envelope->header)) ||
        !Put(d.get(), "items", List(envelope->items, ItemToPy))) {
      return nullptr;
    }
    return d.release();
  });
}

// --- vocabulary_tables -----------------------------------------------------------

// Every listed number from 1 to 200, in number order, under its host value
// (the value name's suffix in lower case) mapped back through the schema.
bool PutValues(PyObject* tables, const char* name, const vocab::EnumType& type) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return false;
  for (const vocab::EnumValue& value : type.values) {
    if (value.number < 1 || value.number > 200) continue;
    const std::string host = vocab::HostName(type, value.number);
    if (!PutText(d.get(), host, Int(vocab::ToProto(type, host).value_or(0)))) return false;
  }
  return Put(tables, name, d.release());
}

PyObject* VocabularyTables(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("vocabulary_tables", args, kwargs, {}, 0, {})) return nullptr;
    Ref tables = Ref::Steal(PyDict_New());
    if (!tables) return nullptr;
    PyObject* t = tables.get();
    Ref meta = Ref::Steal(PyDict_New());
    const std::string unmapped = vocab::limitation_name(vocab::LIMITATION_VOCABULARY_UNMAPPED);
    if (!PutValues(t, "OperationName", vocab::kOperationName) ||
        !PutValues(t, "ToolExecutionType", vocab::kToolExecutionType) ||
        !PutValues(t, "LinkReason", vocab::kLinkReason) ||
        !PutValues(t, "SnapshotType", vocab::kSnapshotType) ||
        !PutValues(t, "Limitation", vocab::kLimitation) ||
        !PutValues(t, "ParentSource", vocab::kParentSource) ||
        !PutValues(t, "CaptureSource", vocab::kCaptureSource) || !meta ||
        !PutText(meta.get(), unmapped, Int(vocab::LIMITATION_VOCABULARY_UNMAPPED)) ||
        !Put(t, "LimitationMeta", meta.release())) {
      return nullptr;
    }
    return tables.release();
  });
}

PyMethodDef kEncodeEnvelopeDef = {
    "encode_envelope_py", KwFunction<EncodeEnvelopePy>(), METH_VARARGS | METH_KEYWORDS,
    "encode_envelope_py(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

PyMethodDef kDecodeEnvelopeDef = {"decode_envelope_py", KwFunction<DecodeEnvelopePy>(),
                                  METH_VARARGS | METH_KEYWORDS, "decode_envelope_py(data)\n--\n\n"};

PyMethodDef kVocabularyTablesDef = {
    "vocabulary_tables", KwFunction<VocabularyTables>(), METH_VARARGS | METH_KEYWORDS,
    "vocabulary_tables()\n--\n\n"
    "The declared span vocabulary, as `{enum name: {nimbet value: proto number}}`.\n"
    "\n"
    "This is what makes \"proto is the single source of truth\" (\xC2\xA7"
    "6.6) checkable\n"
    "rather than aspirational. `OperationName` and `ToolExecutionType` are\n"
    "declared in `common.proto` and referenced by no message field in this schema\n"
    "version \xE2\x80\x94 deliberately, because both already travel as `Span.extra` keys and\n"
    "a typed field would double-carry them. Without an export like this the two\n"
    "registry enums would be unreachable from any test, `map_operation_name` and\n"
    "`map_tool_execution_type` would be dead code, and the Python enums could\n"
    "drift from the proto ones with nothing to notice.\n"
    "\n"
    "The tables are keyed by the NIMBET value (`\"execute_tool\"`), not the proto\n"
    "value name, because the nimbet value is what actually reaches the wire today\n"
    "in `extra` \xE2\x80\x94 so a mismatch here is a mismatch a consumer would see."};

}  // namespace

PyObject* MakeEncodeEnvelopePy(PyObject* module) {
  return NewFunction(&kEncodeEnvelopeDef, module);
}

PyObject* MakeDecodeEnvelopePy(PyObject* module) {
  return NewFunction(&kDecodeEnvelopeDef, module);
}

PyObject* MakeVocabularyTables(PyObject* module) {
  return NewFunction(&kVocabularyTablesDef, module);
}

}  // namespace nimbet::py
