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
#include <unordered_map>
#include <vector>

#include "codec/envelope_codec.h"
#include "codec/otlp/prepare.h"
#include "codec/otlp/split.h"
#include "codec_args.h"
#include "decoded_values.h"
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
  out.envelope = envelope_to_proto(envelope_arg);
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

PyObject* Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return Str(out);
}

// The attribute keys of one decoded request as str objects, each built (and
// hashed, on its first dict insert) once per call: spans of one request
// repeat the same few dozen keys. The views point into the decoded request,
// which outlives the cache.
class KeyCache {
 public:
  // A new reference to the str for `key`, or nullptr with an exception set.
  PyObject* Get(std::string_view key) {
    auto it = strs_.find(key);
    if (it == strs_.end()) {
      Ref s = Ref::Steal(Str(key));
      if (!s) return nullptr;
      it = strs_.emplace(key, std::move(s)).first;
    }
    return Ref::Borrow(it->second.get()).release();
  }

 private:
  std::unordered_map<std::string_view, Ref> strs_;
};

// Key to value, in order; a repeated key keeps its first position and takes
// the later value.
PyObject* otlp_attrs_to_py(const std::vector<otlp::KeyValue>& attributes, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return nullptr;
  for (const otlp::KeyValue& kv : attributes) {
    Ref key = Ref::Steal(keys.Get(kv.key));
    Ref value = Ref::Steal(kv.value ? AnyValueToPy(*kv.value) : None());
    if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* ResourceToPy(const std::optional<otlp::Resource>& r, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !r) return d.release();
  if (!Put(d.get(), "attributes", otlp_attrs_to_py(r->attributes, keys)) ||
      !Put(d.get(), "dropped_attributes_count", Int(r->dropped_attributes_count))) {
    return nullptr;
  }
  return d.release();
}

PyObject* ScopeToPy(const std::optional<otlp::InstrumentationScope>& s, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !s) return d.release();
  if (!Put(d.get(), "name", Str(s->name)) || !Put(d.get(), "version", Str(s->version)) ||
      !Put(d.get(), "attributes", otlp_attrs_to_py(s->attributes, keys)) ||
      !Put(d.get(), "dropped_attributes_count", Int(s->dropped_attributes_count))) {
    return nullptr;
  }
  return d.release();
}

PyObject* EventToPy(const otlp::Span::Event& e, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "name", Str(e.name)) ||
      !Put(d.get(), "time_unix_nano", Int(e.time_unix_nano)) ||
      !Put(d.get(), "attributes", otlp_attrs_to_py(e.attributes, keys))) {
    return nullptr;
  }
  return d.release();
}

PyObject* LinkToPy(const otlp::Span::Link& l, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "trace_id", Hex(l.trace_id)) ||
      !Put(d.get(), "span_id", Hex(l.span_id)) ||
      !Put(d.get(), "attributes", otlp_attrs_to_py(l.attributes, keys))) {
    return nullptr;
  }
  return d.release();
}

PyObject* SpanToPy(const otlp::Span& s, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  Ref status = Ref::Steal(PyDict_New());
  if (!status || (s.status && (!Put(status.get(), "code", Int(s.status->code)) ||
                               !Put(status.get(), "message", Str(s.status->message))))) {
    return nullptr;
  }
  if (!Put(o, "name", Str(s.name)) || !Put(o, "trace_id", Hex(s.trace_id)) ||
      !Put(o, "span_id", Hex(s.span_id)) || !Put(o, "parent_span_id", Hex(s.parent_span_id)) ||
      !Put(o, "trace_state", Str(s.trace_state)) || !Put(o, "kind", Int(s.kind)) ||
      !Put(o, "start_time_unix_nano", Int(s.start_time_unix_nano)) ||
      !Put(o, "end_time_unix_nano", Int(s.end_time_unix_nano)) ||
      !Put(o, "dropped_attributes_count", Int(s.dropped_attributes_count)) ||
      !Put(o, "dropped_events_count", Int(s.dropped_events_count)) ||
      !Put(o, "dropped_links_count", Int(s.dropped_links_count)) ||
      !Put(o, "status", status.release()) ||
      !Put(o, "attributes", otlp_attrs_to_py(s.attributes, keys)) ||
      !Put(o, "events", List(s.events, [&](const otlp::Span::Event& e) { return EventToPy(e, keys); })) || !Put(o, "links", List(s.links, [&](const otlp::Span::Link& l) { return LinkToPy(l, keys); }))) {
    return nullptr;
  }
  return d.release();
}

PyObject* ScopeSpansToPy(const otlp::ScopeSpans& ss, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "scope", ScopeToPy(ss.scope, keys)) ||
      !Put(d.get(), "spans", List(ss.spans, [&](const otlp::Span& span) { return SpanToPy(span, keys); }))) {
    return nullptr;
  }
  return d.release();
}

PyObject* ResourceSpansToPy(const otlp::ResourceSpans& rs, KeyCache& keys) {
  Ref d = Ref::Steal(PyDict_New());
  if (!d || !Put(d.get(), "resource", ResourceToPy(rs.resource, keys)) ||
      !Put(d.get(), "scope_spans", List(rs.scope_spans, [&](const otlp::ScopeSpans& ss) { return ScopeSpansToPy(ss, keys); }))) {
    return nullptr;
  }
  return d.release();
}

PyObject* DecodeOtlpTraces(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    if (!ParseArgs("decode_otlp_traces", args, kwargs, {"data"}, 1, {&data_arg})) return nullptr;
    std::string_view data;
    if (!ArgBytes(data_arg, "data", data)) return nullptr;
    Result<otlp::ExportTraceServiceRequest> request = otlp::ParseTraces(data);
    if (!request) return ValueError(codec::DecodeFailed(request.error().message).message);
    KeyCache keys;
    Ref d = Ref::Steal(PyDict_New());
    if (!d || !Put(d.get(), "resource_spans",
                   List(request->resource_spans, [&](const otlp::ResourceSpans& rs) {
                     return ResourceSpansToPy(rs, keys);
                   }))) {
      return nullptr;
    }
    return d.release();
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
