// Python faces of the OTLP export: `encode_otlp_traces`,
// `encode_otlp_requests` and `decode_otlp_traces` (with its inspection
// dictionary).
//
// The encoders read the host's objects with the interpreter lock held, then
// map, mask, cap, encode, compress and split without it; only the result is
// built under the lock again.
#include "codec/otlp.h"

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope_codec.h"
#include "codec/otlp/prepare.h"
#include "codec/otlp/split.h"
#include "codec_args.h"
#include "decoded_dict.h"
#include "envelope_from_python.h"
#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

PyObject* ValueError(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// The arguments both encoders share.
struct EncodeArgs {
  // Declared first, so destroyed last: the envelope's payloads view them.
  std::vector<Ref> held;
  std::optional<envelope::Envelope> envelope;
  std::string_view pii_mode = "off";
  std::vector<std::string> pii_disabled;
  Limits limits;
  bool compress = true;
};

// Converts the arguments in the order of the steps: argument types first,
// then the envelope object tree. False with an exception set on failure.
bool ReadEncodeArgs(const char* fname, PyObject* args, PyObject* kwargs, bool with_compress,
                    EncodeArgs& out) {
  PyObject* envelope_arg = nullptr;
  PyObject* mode_arg = nullptr;
  PyObject* disabled_arg = nullptr;
  PyObject* limits_arg = nullptr;
  PyObject* compress_arg = nullptr;
  const bool parsed =
      with_compress
          ? ParseArgs(fname, args, kwargs,
                      {"envelope", "pii_mode", "pii_disabled", "limits", "compress"}, 1,
                      {&envelope_arg, &mode_arg, &disabled_arg, &limits_arg, &compress_arg})
          : ParseArgs(fname, args, kwargs, {"envelope", "pii_mode", "pii_disabled", "limits"}, 1,
                      {&envelope_arg, &mode_arg, &disabled_arg, &limits_arg});
  if (!parsed) return false;
  if ((mode_arg != nullptr && !ArgStr(mode_arg, "pii_mode", out.pii_mode)) ||
      (disabled_arg != nullptr && !ArgStrList(disabled_arg, "pii_disabled", out.pii_disabled)) ||
      !ArgLimits(limits_arg, "limits", out.limits) ||
      (compress_arg != nullptr && !ArgBool(compress_arg, "compress", out.compress))) {
    return false;
  }
  out.envelope = envelope_to_proto(envelope_arg, out.held);
  return out.envelope.has_value();
}

PyObject* EncodeOtlpTraces(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    EncodeArgs a;
    if (!ReadEncodeArgs("encode_otlp_traces", args, kwargs, false, a)) return nullptr;
    // The request is prepared and sized without the lock, the bytes object
    // of that size made with it, and the encoding written straight into it
    // without the lock again: a body of megabytes is written once, not built
    // and then copied. `pii_mode` views a str the caller's arguments keep
    // alive meanwhile.
    std::optional<otlp::ExportTraceServiceRequest> request;
    std::optional<otlp::TracesEncoding> encoding;
    Result<std::size_t> size = WithoutGil([&]() -> Result<std::size_t> {
      Result<otlp::ExportTraceServiceRequest> prepared =
          otlp::otlp_request(std::move(*a.envelope), a.pii_mode, a.pii_disabled, a.limits);
      a.envelope.reset();  // what the mapping left of it is freed off the lock too
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      request.emplace(std::move(*prepared));
      return encoding.emplace(*request).size();
    });
    if (!size) return ValueError(size.error().message);
    Ref body = Ref::Steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size)));
    if (!body) return nullptr;
    char* out = PyBytes_AsString(body.get());
    if (out == nullptr) return nullptr;
    WithoutGil([&] {
      encoding->WriteTo(out);
      request.reset();  // frees the payload copies off the lock too
    });
    return body.release();
  });
}

PyObject* EncodeOtlpRequests(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    EncodeArgs a;
    if (!ReadEncodeArgs("encode_otlp_requests", args, kwargs, true, a)) return nullptr;
    Result<otlp::Requests> requests = WithoutGil([&]() -> Result<otlp::Requests> {
      Result<otlp::ExportTraceServiceRequest> request =
          otlp::otlp_request(std::move(*a.envelope), a.pii_mode, a.pii_disabled, a.limits);
      a.envelope.reset();
      if (!request) return std::unexpected(std::move(request.error()));
      return otlp::encode_requests(std::move(*request), a.limits, a.compress);
    });
    if (!requests) return ValueError(requests.error().message);
    Ref bodies = Ref::Steal(List(requests->bodies, [](const std::string& b) { return Bytes(b); }));
    if (!bodies) return nullptr;
    return Tuple({bodies.release(), Int(requests->dropped)});
  });
}

// --- decode -------------------------------------------------------------------

// The OTLP inspection dictionary: identifiers as hex text (the form OTLP/JSON
// and trace viewers show), attributes as a dict, the span's own fields first.
struct OtlpView {
  static constexpr decoded::MessageRule kMessages[] = {
      {"ResourceSpans", "schema_url"},
      {"ScopeSpans", "schema_url"},
      {"Span", "flags",
       "name trace_id span_id parent_span_id trace_state kind start_time_unix_nano "
       "end_time_unix_nano dropped_attributes_count dropped_events_count dropped_links_count "
       "status attributes events links"},
      {"Status", "", "code message"},
      {"Event", "dropped_attributes_count", "name time_unix_nano attributes"},
      {"Link", "trace_state dropped_attributes_count flags"},
  };
  static constexpr decoded::FieldRule kFields[] = {
      {"ResourceSpans", "resource", {}, decoded::Form::kEmptyWhenAbsent},
      {"ScopeSpans", "scope", {}, decoded::Form::kEmptyWhenAbsent},
      {"Span", "status", {}, decoded::Form::kEmptyWhenAbsent},
  };
  static constexpr bool kBytesAsHex = true;
  static constexpr KeyValuesForm kKeyValues = KeyValuesForm::kMap;
};

PyObject* DecodeOtlpTraces(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    if (!ParseArgs("decode_otlp_traces", args, kwargs, {"data"}, 1, {&data_arg})) return nullptr;
    std::string_view data;
    if (!ArgBytes(data_arg, "data", data)) return nullptr;
    Result<otlp::ExportTraceServiceRequest> request = otlp::ParseTraces(data);
    if (!request) return ValueError(codec::DecodeFailed(request.error().message).message);
    return decoded::ToDict<OtlpView>(*request);
  });
}

PyMethodDef kEncodeOtlpTracesDef = {
    "encode_otlp_traces", KwFunction<EncodeOtlpTraces>(), METH_VARARGS | METH_KEYWORDS,
    "encode_otlp_traces(envelope, pii_mode=\"off\", pii_disabled=..., limits=None)\n--\n\n"};

PyMethodDef kEncodeOtlpRequestsDef = {
    "encode_otlp_requests", KwFunction<EncodeOtlpRequests>(), METH_VARARGS | METH_KEYWORDS,
    "encode_otlp_requests(envelope, pii_mode=\"off\", pii_disabled=..., limits=None, "
    "compress=True)\n--\n\n"
    "Envelope \xE2\x86\x92 `(request bodies, spans dropped)` \xE2\x80\x94 the export path's "
    "encoder.\n"
    "\n"
    "Several bodies rather than one because an OTLP request is rejected WHOLE: a\n"
    "batch over the receiver's limit loses every span in it, including the small\n"
    "ones. `max_otlp_request_bytes` decides where the boundary is and the core\n"
    "measures the FINAL body against it, compression included, because that is\n"
    "the number the receiver measures.\n"
    "\n"
    "The second half of the return value is a count of spans that could not be\n"
    "made to fit even alone, after their payload was dropped. It exists because\n"
    "the core has no channel to a user: a loss reported nowhere is the silent\n"
    "kind, and the caller is the only one who can say it out loud."};

PyMethodDef kDecodeOtlpTracesDef = {"decode_otlp_traces", KwFunction<DecodeOtlpTraces>(),
                                    METH_VARARGS | METH_KEYWORDS,
                                    "decode_otlp_traces(data)\n--\n\n"};

}  // namespace

PyObject* MakeEncodeOtlpTraces(PyObject* module) {
  return NewFunction(&kEncodeOtlpTracesDef, module);
}

PyObject* MakeEncodeOtlpRequests(PyObject* module) {
  return NewFunction(&kEncodeOtlpRequestsDef, module);
}

PyObject* MakeDecodeOtlpTraces(PyObject* module) {
  return NewFunction(&kDecodeOtlpTracesDef, module);
}

}  // namespace nimbet::py
