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
#include "decoded_dict.h"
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
    // Released last, with the lock held again: the envelope views them.
    std::vector<Ref> held;
    std::optional<ev::Envelope> envelope = envelope_to_proto(envelope_arg, held);
    if (!envelope) return nullptr;
    // The mode text must outlive the lock release; `mode` views a str that
    // the caller's arguments keep alive.
    std::optional<std::string> pii_error;
    Result<codec::ZstdFrame> frame = WithoutGil([&]() -> Result<codec::ZstdFrame> {
      pii_error = ApplyEnvelopePiiMode(*envelope, mode, disabled);
      if (pii_error) return codec::ZstdFrame();
      return codec::encode_envelope(*envelope, limits);
    });
    if (pii_error) return ValueError(*pii_error);
    if (!frame) return ValueError(frame.error().message);
    Ref out = Ref::Steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(frame->size())));
    if (!out) return nullptr;
    char* data = PyBytes_AsString(out.get());
    if (data == nullptr) return nullptr;
    frame->CopyTo(data);
    return out.release();
  });
}

// --- decode -------------------------------------------------------------------

// Put for a key computed at run time.
bool PutText(PyObject* dict, const std::string& key, PyObject* value) {
  Ref v = Ref::Steal(value);
  return v && PyDict_SetItemString(dict, key.c_str(), v.get()) == 0;
}

// The inspection dictionary: every field of the envelope messages under its
// own name (decoded_dict.h), except the ones listed here, which the dict has
// never shown (SDK build details, routing hints, per-protocol metadata other
// than HTTP and A2A, chunking, counters, client reports; the frame still
// carries them), the key order the dict has always had, and the few fields
// shown by another key or as vocabulary names.
struct EnvelopeView {
  static constexpr decoded::MessageRule kMessages[] = {
      {"EnvelopeHeader", "session_status retention_class",
       "event_id api_key sent_at_unix_nano sdk resource"},
      {"SdkInfo", "python_version os arch adapters interceptors otel_semconv_version shell"},
      {"EnvelopeItem", "header client_report"},
      {"Span",
       "dropped_extra_count dropped_events_count dropped_links_count call_site conversation",
       "trace_id span_id parent_span_id name kind start_time_unix_nano end_time_unix_nano status "
       "error_type server_address server_port workflow_name input_data output_data "
       "capture_sources extra transport capture_integrity correlation events links"},
      {"TransportAttributes",
       "connection_id grpc websocket mcp sse request_modality response_modality chunk_index "
       "is_final_chunk",
       "protocol direction request_size response_size is_streaming connection_reused timing http "
       "a2a request_blob_ref response_blob_ref"},
      {"HttpMeta", "", "method url status_code"},
      {"CaptureIntegrity", "request_headers_captured response_headers_captured dropped_chunk_count",
       "request_body_captured response_body_captured truncated redacted limitation_codes"},
      {"CorrelationInfo", "operation_id request_id attempt_id active_span_id_at_capture",
       "parent_source confidence"},
      {"SpanLink", "", "trace_id span_id reason attributes"},
      {"StateSnapshot", "span_id timestamp_ns snapshot_type attributes"},
      {"InputRef", "blob_ref"},
      {"ToolDefinitionSet", "", "set_hash tools"},
  };
  static constexpr decoded::FieldRule kFields[] = {
      {"Envelope", "header", {}, decoded::Form::kEmptyWhenAbsent},
      {"EnvelopeHeader", "sdk", {}, decoded::Form::kEmptyWhenAbsent},
      {"Span", "status", {}, decoded::Form::kEmptyWhenAbsent},
      {"SpanEvent", "time_unix_nano", "timestamp_ns"},
      {"SpanLink", "reason", {}, decoded::Form::kName, vocab::link_reason_name},
      {"CaptureIntegrity", "limitation_codes", "limitations", decoded::Form::kName,
       vocab::limitation_name},
      {"CorrelationInfo", "parent_source", "strategy", decoded::Form::kName,
       vocab::parent_source_name},
      {"ToolDefinitionSet", "tools", "tool_names", decoded::Form::kPluck, nullptr, "name"},
  };
  static constexpr bool kBytesAsHex = false;
  static constexpr KeyValuesForm kKeyValues = KeyValuesForm::kPairs;
};

PyObject* DecodeEnvelopePy(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    if (!ParseArgs("decode_envelope_py", args, kwargs, {"data"}, 1, {&data_arg})) return nullptr;
    std::string_view data;
    if (!ArgBytes(data_arg, "data", data)) return nullptr;
    Result<ev::Envelope> envelope = codec::decode_envelope(data);
    if (!envelope) return ValueError(envelope.error().message);
    return decoded::ToDict<EnvelopeView>(*envelope);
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
