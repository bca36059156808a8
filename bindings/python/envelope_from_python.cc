#include "envelope_from_python.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/vocabulary.h"
#include "interned.h"
#include "kit.h"

namespace nimbet::py {
namespace {

namespace ev = ::nimbet::envelope;
namespace vocab = ::nimbet::vocabulary;

using ToProtoFn = std::optional<std::int32_t> (*)(std::string_view);

// Every reader returns false with the Python exception of the failed access
// or conversion left set.

bool TypeErrorFor(const char* what, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", TypeName(o).c_str(),
               what);
  return false;
}

Ref Get(PyObject* o, const char* name) {
  PyObject* key = Interned(name);
  return Ref::Steal(key ? PyObject_GetAttr(o, key) : nullptr);
}

// --- value conversions -------------------------------------------------------

bool ToStr(PyObject* v, std::string& out) {
  if (!PyUnicode_Check(v)) return TypeErrorFor("str", v);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool ToI64(PyObject* v, std::int64_t& out) {
  Ref index = Ref::Steal(PyNumber_Index(v));
  if (!index) return false;
  const long long n = PyLong_AsLongLong(index.get());
  if (n == -1 && PyErr_Occurred()) return false;
  out = n;
  return true;
}

bool ToI32(PyObject* v, std::int32_t& out) {
  std::int64_t n;
  if (!ToI64(v, n)) return false;
  if (n > INT32_MAX || n < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(n);
  return true;
}

bool ToU64(PyObject* v, std::uint64_t& out) {
  Ref index = Ref::Steal(PyNumber_Index(v));
  if (!index) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = n;
  return true;
}

bool ToF64(PyObject* v, double& out) {
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool ToF32(PyObject* v, float& out) {
  double d;
  if (!ToF64(v, d)) return false;
  out = static_cast<float>(d);
  return true;
}

bool ToBool(PyObject* v, bool& out) {
  if (!PyBool_Check(v)) return TypeErrorFor("bool", v);
  out = v == Py_True;
  return true;
}

// bytes, bytearray, or any sequence of ints 0..255 that is not a str.
bool ToBytes(PyObject* v, std::string& out) {
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyByteArray_Check(v)) {
    out.assign(PyByteArray_AsString(v), static_cast<std::size_t>(PyByteArray_Size(v)));
    return true;
  }
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return TypeErrorFor("bytes", v);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::Steal(PySequence_GetItem(v, i));
    if (!item) return false;
    std::int64_t b;
    if (!ToI64(item.get(), b)) return false;
    if (b < 0 || b > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    bytes.push_back(static_cast<char>(b));
  }
  out = std::move(bytes);
  return true;
}

// A sequence of str that is not itself a str.
bool ToStrList(PyObject* v, std::vector<std::string>& out) {
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return TypeErrorFor("list", v);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  std::vector<std::string> items(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::Steal(PySequence_GetItem(v, i));
    if (!item || !ToStr(item.get(), items[static_cast<std::size_t>(i)])) return false;
  }
  out = std::move(items);
  return true;
}

// Calls each(item) for every element of the iterable `v`.
template <class F>
bool ForEach(PyObject* v, F&& each) {
  Ref it = Ref::Steal(PyObject_GetIter(v));
  if (!it) return false;
  while (Ref item = Ref::Steal(PyIter_Next(it.get()))) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// --- attribute readers ---------------------------------------------------------

// Required attribute: must exist; None fails in the conversion.
template <class T>
bool Req(PyObject* o, const char* name, bool (*convert)(PyObject*, T&), T& out) {
  Ref v = Get(o, name);
  return v && convert(v.get(), out);
}

// Optional attribute (`opt`): must exist; None leaves `present` false.
bool Opt(PyObject* o, const char* name, Ref& out) {
  out = Get(o, name);
  if (!out) return false;
  if (out.get() == Py_None) out = Ref();
  return true;
}

template <class T>
bool OptInto(PyObject* o, const char* name, bool (*convert)(PyObject*, T&), T& out) {
  Ref v;
  if (!Opt(o, name, v)) return false;
  return !v || convert(v.get(), out);
}

// None allowed: like required, None reads as the default.
template <class T>
bool NoneAllowed(PyObject* o, const char* name, bool (*convert)(PyObject*, T&), T& out) {
  return OptInto(o, name, convert, out);
}

// `enum_str`: an enumeration member's `value`, read as a str.
bool EnumStr(PyObject* member, std::string& out) { return Req(member, "value", ToStr, out); }

// Member or str: `value` when the object has one, else the object itself.
bool MemberOrStr(PyObject* o, std::string& out) {
  // A plain str has no `value`; asking would build and drop an AttributeError
  // for every such field of every span.
  if (PyUnicode_CheckExact(o)) return ToStr(o, out);
  Ref v = Get(o, "value");
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return ToStr(o, out);
  }
  return ToStr(v.get(), out);
}

// `id_bytes`: an identifier wrapper's `value`, copied whatever its length.
bool IdBytes(PyObject* wrapper, std::string& out) { return Req(wrapper, "value", ToBytes, out); }

// A required enumeration-member attribute converted through the vocabulary.
bool EnumAttr(PyObject* o, const char* name, ToProtoFn to_proto, std::int32_t& out) {
  Ref member = Get(o, name);
  std::string text;
  if (!member || !EnumStr(member.get(), text)) return false;
  out = to_proto(text).value_or(0);
  return true;
}

// --- attribute entries ----------------------------------------------------------

ev::KeyValue KvStr(std::string_view key, std::string text) {
  ev::KeyValue kv{std::string(key), ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kString>(std::move(text));
  return kv;
}

ev::KeyValue KvInt(std::string_view key, std::int64_t n) {
  ev::KeyValue kv{std::string(key), ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kInt>(n);
  return kv;
}

ev::KeyValue KvDouble(std::string_view key, double d) {
  ev::KeyValue kv{std::string(key), ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kDouble>(d);
  return kv;
}

// `kv_bool`: the only boolean entry the host objects produce.
ev::KeyValue KvBool(bool flag) {
  ev::KeyValue kv{"gen_ai.request.stream", ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kBool>(flag);
  return kv;
}

ev::KeyValue KvStrs(std::string_view key, std::vector<std::string> texts) {
  ev::KeyValue kv{std::string(key), ev::AnyValue{}};
  auto& array = kv.value->value.emplace<ev::AnyValue::kArray>();
  array.values.reserve(texts.size());
  for (auto& t : texts) {
    array.values.emplace_back().value.emplace<ev::AnyValue::kString>(std::move(t));
  }
  return kv;
}

// The value kind of one host attribute: exactly bool, else a signed 64-bit
// int, else a float, else a str; the str attempt's TypeError when all fail.
bool AnyFromHost(PyObject* v, ev::AnyValue& out) {
  if (PyBool_Check(v)) {
    out.value.emplace<ev::AnyValue::kBool>(v == Py_True);
    return true;
  }
  // Exact str and float take the branch the general order would reach anyway,
  // without raising and clearing a TypeError per failed attempt before it.
  if (PyUnicode_CheckExact(v)) {
    std::string s;
    if (!ToStr(v, s)) return false;
    out.value.emplace<ev::AnyValue::kString>(std::move(s));
    return true;
  }
  if (PyFloat_CheckExact(v)) {
    out.value.emplace<ev::AnyValue::kDouble>(PyFloat_AsDouble(v));
    return true;
  }
  std::int64_t n;
  if (ToI64(v, n)) {
    out.value.emplace<ev::AnyValue::kInt>(n);
    return true;
  }
  PyErr_Clear();
  double d;
  if (ToF64(v, d)) {
    out.value.emplace<ev::AnyValue::kDouble>(d);
    return true;
  }
  PyErr_Clear();
  std::string s;
  if (!ToStr(v, s)) return false;
  out.value.emplace<ev::AnyValue::kString>(std::move(s));
  return true;
}

// element[i] by the generic item protocol (tuples, lists and any indexable).
Ref Item(PyObject* o, long i) {
  Ref index = Ref::Steal(PyLong_FromLong(i));
  return Ref::Steal(index ? PyObject_GetItem(o, index.get()) : nullptr);
}

// `kv_list`: pairs read by index (element[0] first), order and duplicates kept.
bool KvList(PyObject* iterable, std::vector<ev::KeyValue>& out) {
  return ForEach(iterable, [&](PyObject* pair) {
    ev::KeyValue kv;
    Ref key = Item(pair, 0);
    if (!key || !ToStr(key.get(), kv.key)) return false;
    Ref value = Item(pair, 1);
    if (!value || !AnyFromHost(value.get(), kv.value.emplace())) return false;
    out.push_back(std::move(kv));
    return true;
  });
}

// --- flatteners -------------------------------------------------------------------

struct StrRow {
  const char* attr;
  const char* key;
};

bool OptStrEntry(PyObject* o, const StrRow& row, bool member_or_str,
                 std::vector<ev::KeyValue>& extra) {
  Ref v;
  if (!Opt(o, row.attr, v)) return false;
  if (!v) return true;
  std::string text;
  if (!(member_or_str ? MemberOrStr(v.get(), text) : ToStr(v.get(), text))) return false;
  extra.push_back(KvStr(row.key, std::move(text)));
  return true;
}

bool FlattenGenAi(PyObject* g, std::vector<ev::KeyValue>& extra) {
  {
    Ref op = Get(g, "operation");
    std::string text;
    if (!op || !MemberOrStr(op.get(), text)) return false;
    extra.push_back(KvStr("gen_ai.operation.name", std::move(text)));
  }
  if (!OptStrEntry(g, {"provider", "gen_ai.provider.name"}, true, extra)) return false;
  constexpr StrRow kStrs[] = {
      {"request_model", "gen_ai.request.model"},
      {"response_model", "gen_ai.response.model"},
      {"response_id", "gen_ai.response.id"},
      {"prompt_name", "gen_ai.prompt.name"},
  };
  for (const auto& row : kStrs) {
    if (!OptStrEntry(g, row, false, extra)) return false;
  }
  constexpr StrRow kInts[] = {
      {"input_tokens", "gen_ai.usage.input_tokens"},
      {"output_tokens", "gen_ai.usage.output_tokens"},
      {"cache_read_input_tokens", "gen_ai.usage.cache_read.input_tokens"},
      {"cache_creation_input_tokens", "gen_ai.usage.cache_creation.input_tokens"},
      {"reasoning_output_tokens", "gen_ai.usage.reasoning.output_tokens"},
      {"max_tokens", "gen_ai.request.max_tokens"},
      {"seed", "gen_ai.request.seed"},
      {"choice_count", "gen_ai.request.choice.count"},
  };
  for (const auto& row : kInts) {
    Ref v;
    if (!Opt(g, row.attr, v)) return false;
    if (!v) continue;
    std::int64_t n;
    if (!ToI64(v.get(), n)) return false;
    extra.push_back(KvInt(row.key, n));
  }
  constexpr StrRow kFloats[] = {
      {"temperature", "gen_ai.request.temperature"},
      {"top_p", "gen_ai.request.top_p"},
      {"top_k", "gen_ai.request.top_k"},
      {"frequency_penalty", "gen_ai.request.frequency_penalty"},
      {"presence_penalty", "gen_ai.request.presence_penalty"},
      {"time_to_first_chunk_s", "gen_ai.response.time_to_first_chunk"},
  };
  for (const auto& row : kFloats) {
    Ref v;
    if (!Opt(g, row.attr, v)) return false;
    if (!v) continue;
    double d;
    if (!ToF64(v.get(), d)) return false;
    extra.push_back(KvDouble(row.key, d));
  }
  {
    Ref v;
    if (!Opt(g, "stream", v)) return false;
    if (v) {
      bool flag = false;
      if (!ToBool(v.get(), flag)) return false;
      extra.push_back(KvBool(flag));
    }
  }
  constexpr StrRow kLists[] = {
      {"stop_sequences", "gen_ai.request.stop_sequences"},
      {"finish_reasons", "gen_ai.response.finish_reasons"},
      {"encoding_formats", "gen_ai.request.encoding_formats"},
  };
  for (const auto& row : kLists) {
    Ref v;
    if (!Opt(g, row.attr, v)) return false;
    if (!v) continue;
    std::vector<std::string> texts;
    if (!ToStrList(v.get(), texts)) return false;
    extra.push_back(KvStrs(row.key, std::move(texts)));
  }
  return OptStrEntry(g, {"output_type", "gen_ai.output.type"}, true, extra);
}

// Optional enumeration member ("enum_str" when present).
bool OptEnumEntry(PyObject* o, const StrRow& row, std::vector<ev::KeyValue>& extra) {
  Ref v;
  if (!Opt(o, row.attr, v)) return false;
  if (!v) return true;
  std::string text;
  if (!EnumStr(v.get(), text)) return false;
  extra.push_back(KvStr(row.key, std::move(text)));
  return true;
}

bool FlattenAgent(PyObject* a, std::vector<ev::KeyValue>& extra) {
  std::string name;
  if (!Req(a, "name", ToStr, name)) return false;
  extra.push_back(KvStr("gen_ai.agent.name", std::move(name)));
  constexpr StrRow kRows[] = {
      {"id", "gen_ai.agent.id"},
      {"description", "gen_ai.agent.description"},
      {"version", "nimbet.agent.version"},
      {"parent_agent", "nimbet.agent.parent"},
  };
  for (const auto& row : kRows) {
    if (!OptStrEntry(a, row, false, extra)) return false;
  }
  return OptEnumEntry(a, {"agent_type", "nimbet.agent.type"}, extra);
}

bool FlattenTool(PyObject* t, std::vector<ev::KeyValue>& extra) {
  std::string name;
  if (!Req(t, "name", ToStr, name)) return false;
  extra.push_back(KvStr("gen_ai.tool.name", std::move(name)));
  if (!OptStrEntry(t, {"call_id", "gen_ai.tool.call.id"}, false, extra) ||
      !OptStrEntry(t, {"description", "gen_ai.tool.description"}, false, extra) ||
      !OptStrEntry(t, {"type", "gen_ai.tool.type"}, true, extra)) {
    return false;
  }
  return OptEnumEntry(t, {"execution_type", "nimbet.tool.execution_type"}, extra);
}

// --- nested objects -----------------------------------------------------------------

bool TransportToProto(PyObject* t, ev::TransportAttributes& out) {
  Ref timing = Get(t, "timing");
  if (!timing) return false;
  if (!Req(t, "connection_id", ToStr, out.connection_id) ||
      !EnumAttr(t, "protocol", vocab::protocol_to_proto, out.protocol) ||
      !EnumAttr(t, "direction", vocab::direction_to_proto, out.direction)) {
    return false;
  }
  ev::TransportTiming& tm = out.timing.emplace();
  if (!Req(timing.get(), "tcp_connect_ms", ToF32, tm.tcp_connect_ms) ||
      !Req(timing.get(), "tls_handshake_ms", ToF32, tm.tls_handshake_ms) ||
      !Req(timing.get(), "ttfb_ms", ToF32, tm.ttfb_ms) ||
      !Req(timing.get(), "transfer_ms", ToF32, tm.transfer_ms) ||
      !Req(timing.get(), "ttft_ms", ToF32, tm.ttft_ms) ||
      !Req(t, "request_size", ToI32, out.request_size) ||
      !Req(t, "response_size", ToI32, out.response_size) ||
      !EnumAttr(t, "request_modality", vocab::modality_to_proto, out.request_modality) ||
      !EnumAttr(t, "response_modality", vocab::modality_to_proto, out.response_modality) ||
      !Req(t, "is_streaming", ToBool, out.is_streaming) ||
      !Req(t, "chunk_index", ToI32, out.chunk_index) ||
      !Req(t, "is_final_chunk", ToBool, out.is_final_chunk) ||
      !Req(t, "connection_reused", ToBool, out.connection_reused)) {
    return false;
  }
  Ref v;
  if (!Opt(t, "http", v)) return false;
  if (v) {
    auto& http = out.http.emplace();
    if (!Req(v.get(), "method", ToStr, http.method) || !Req(v.get(), "url", ToStr, http.url) ||
        !Req(v.get(), "status_code", ToI32, http.status_code)) {
      return false;
    }
  }
  if (!Opt(t, "grpc", v)) return false;
  if (v) {
    auto& grpc = out.grpc.emplace();
    if (!Req(v.get(), "service", ToStr, grpc.service) ||
        !Req(v.get(), "method", ToStr, grpc.method) ||
        !OptInto(v.get(), "stream_id", ToI32, grpc.stream_id) ||
        !OptInto(v.get(), "status_code", ToI32, grpc.status_code) ||
        !OptInto(v.get(), "encoding", ToStr, grpc.encoding)) {
      return false;
    }
  }
  if (!Opt(t, "websocket", v)) return false;
  if (v) {
    auto& ws = out.websocket.emplace();
    if (!Req(v.get(), "opcode", ToI32, ws.opcode) ||
        !Req(v.get(), "direction", ToStr, ws.direction)) {
      return false;
    }
  }
  if (!Opt(t, "mcp", v)) return false;
  if (v) {
    auto& mcp = out.mcp.emplace();
    if (!Req(v.get(), "rpc_method", ToStr, mcp.rpc_method) ||
        !OptInto(v.get(), "rpc_id", ToStr, mcp.rpc_id)) {
      return false;
    }
  }
  if (!Opt(t, "sse", v)) return false;
  if (v && !OptInto(v.get(), "event_type", ToStr, out.sse.emplace().event_type)) return false;
  if (!Opt(t, "a2a", v)) return false;
  if (v) {
    auto& a2a = out.a2a.emplace();
    if (!Req(v.get(), "task_id", ToStr, a2a.task_id) ||
        !Req(v.get(), "transport", ToStr, a2a.transport)) {
      return false;
    }
  }
  return OptInto(t, "request_blob_ref", ToStr, out.request_blob_ref) &&
         OptInto(t, "response_blob_ref", ToStr, out.response_blob_ref);
}

// Also collects the host limitation texts that have no number.
bool IntegrityToProto(PyObject* c, ev::CaptureIntegrity& out, std::vector<std::string>& unmapped) {
  Ref limitations = Get(c, "limitations");
  if (!limitations) return false;
  const bool ok = ForEach(limitations.get(), [&](PyObject* item) {
    std::string text;
    if (!MemberOrStr(item, text)) return false;
    if (auto code = vocab::limitation_to_proto(text)) {
      out.limitation_codes.push_back(*code);
    } else {
      out.limitation_codes.push_back(vocab::kLimitationVocabularyUnmapped);
      unmapped.push_back(std::move(text));
    }
    return true;
  });
  return ok && Req(c, "request_headers_captured", ToBool, out.request_headers_captured) &&
         Req(c, "request_body_captured", ToBool, out.request_body_captured) &&
         Req(c, "response_headers_captured", ToBool, out.response_headers_captured) &&
         Req(c, "response_body_captured", ToBool, out.response_body_captured) &&
         Req(c, "redacted", ToBool, out.redacted) && Req(c, "truncated", ToBool, out.truncated) &&
         Req(c, "dropped_chunk_count", ToI32, out.dropped_chunk_count);
}

bool CorrelationToProto(PyObject* c, ev::CorrelationInfo& out) {
  if (!Req(c, "confidence", ToF32, out.confidence) ||
      !NoneAllowed(c, "operation_id", ToStr, out.operation_id) ||
      !NoneAllowed(c, "request_id", ToStr, out.request_id) ||
      !NoneAllowed(c, "attempt_id", ToStr, out.attempt_id)) {
    return false;
  }
  std::string strategy;
  if (!OptInto(c, "strategy", MemberOrStr, strategy)) return false;
  if (!strategy.empty()) out.parent_source = vocab::parent_source_to_proto(strategy).value_or(0);
  return OptInto(c, "active_span_id_at_capture", IdBytes, out.active_span_id_at_capture);
}

bool EventsToProto(PyObject* events, std::vector<ev::SpanEvent>& out) {
  return ForEach(events, [&](PyObject* e) {
    ev::SpanEvent event;
    Ref attributes;
    if (!Req(e, "name", ToStr, event.name) ||
        !Req(e, "timestamp_ns", ToU64, event.time_unix_nano) ||
        !(attributes = Get(e, "attributes")) || !KvList(attributes.get(), event.attributes)) {
      return false;
    }
    out.push_back(std::move(event));
    return true;
  });
}

bool LinksToProto(PyObject* links, std::vector<ev::SpanLink>& out) {
  return ForEach(links, [&](PyObject* l) {
    ev::SpanLink link;
    Ref trace_id = Get(l, "trace_id");
    if (!trace_id || !IdBytes(trace_id.get(), link.trace_id)) return false;
    Ref span_id = Get(l, "span_id");
    if (!span_id || !IdBytes(span_id.get(), link.span_id)) return false;
    std::string reason;
    if (!NoneAllowed(l, "reason", MemberOrStr, reason)) return false;
    if (!reason.empty()) link.reason = vocab::link_reason_to_proto(reason).value_or(0);
    out.push_back(std::move(link));
    return true;
  });
}

bool SpanToProto(PyObject* s, ev::Span& out) {
  Ref context = Get(s, "context");
  if (!context) return false;
  Ref trace_id = Get(context.get(), "trace_id");
  if (!trace_id || !IdBytes(trace_id.get(), out.trace_id)) return false;
  Ref span_id = Get(context.get(), "span_id");
  if (!span_id || !IdBytes(span_id.get(), out.span_id)) return false;
  auto& status = out.status.emplace();
  if (!Req(s, "name", ToStr, out.name) ||
      !EnumAttr(s, "kind", vocab::span_kind_to_proto, out.kind) ||
      !Req(s, "start_time_ns", ToU64, out.start_time_unix_nano) ||
      !Req(s, "end_time_ns", ToU64, out.end_time_unix_nano) ||
      !EnumAttr(s, "status", vocab::status_code_to_proto, status.code) ||
      !Req(s, "status_message", ToStr, status.message) ||
      !Req(s, "input_data", ToBytes, out.input_data) ||
      !Req(s, "output_data", ToBytes, out.output_data) ||
      !OptInto(s, "parent_span_id", IdBytes, out.parent_span_id) ||
      !OptInto(s, "error_type", ToStr, out.error_type) ||
      !OptInto(s, "server_address", ToStr, out.server_address) ||
      !OptInto(s, "server_port", ToI32, out.server_port) ||
      !OptInto(s, "workflow_name", ToStr, out.workflow_name)) {
    return false;
  }
  Ref sources = Get(s, "capture_sources");
  if (!sources || !ForEach(sources.get(), [&](PyObject* member) {
        std::string text;
        if (!EnumStr(member, text)) return false;
        out.capture_sources.push_back(vocab::capture_source_to_proto(text).value_or(0));
        return true;
      })) {
    return false;
  }
  Ref extra = Get(s, "extra");
  if (!extra || !KvList(extra.get(), out.extra)) return false;
  Ref v;
  if (!Opt(s, "gen_ai", v) || (v && !FlattenGenAi(v.get(), out.extra))) return false;
  if (!Opt(s, "agent", v) || (v && !FlattenAgent(v.get(), out.extra))) return false;
  if (!Opt(s, "tool", v) || (v && !FlattenTool(v.get(), out.extra))) return false;
  if (!Opt(s, "transport", v) || (v && !TransportToProto(v.get(), out.transport.emplace()))) {
    return false;
  }
  std::vector<std::string> unmapped;
  if (!Opt(s, "capture_integrity", v) ||
      (v && !IntegrityToProto(v.get(), out.capture_integrity.emplace(), unmapped))) {
    return false;
  }
  for (auto& text : unmapped) out.extra.push_back(KvStr("nimbet.limitation.unmapped", text));
  if (!Opt(s, "correlation", v) || (v && !CorrelationToProto(v.get(), out.correlation.emplace()))) {
    return false;
  }
  Ref events = Get(s, "events");
  if (!events || !EventsToProto(events.get(), out.events)) return false;
  Ref links = Get(s, "links");
  return links && LinksToProto(links.get(), out.links);
}

bool ToolDefinitionsToProto(PyObject* o, ev::ToolDefinitionSet& out) {
  if (!Req(o, "set_hash", ToStr, out.set_hash)) return false;
  Ref tools = Get(o, "tools");
  return tools && ForEach(tools.get(), [&](PyObject* t) {
           ev::ToolDefinition def;
           if (!Req(t, "name", ToStr, def.name) ||
               !Req(t, "parameters_schema", ToBytes, def.parameters_schema) ||
               !OptInto(t, "description", ToStr, def.description) ||
               !OptInto(t, "version", ToStr, def.version) || !OptInto(t, "hash", ToStr, def.hash) ||
               !OptInto(t, "type", MemberOrStr, def.type)) {
             return false;
           }
           out.tools.push_back(std::move(def));
           return true;
         });
}

bool SnapshotToProto(PyObject* s, ev::StateSnapshot& out) {
  Ref trace_id = Get(s, "trace_id");
  if (!trace_id || !IdBytes(trace_id.get(), out.trace_id)) return false;
  Ref span_id = Get(s, "span_id");
  if (!span_id || !IdBytes(span_id.get(), out.span_id)) return false;
  std::string snapshot_type;
  if (!Req(s, "timestamp_ns", ToU64, out.timestamp_ns) ||
      !Req(s, "snapshot_type", ToStr, snapshot_type) ||
      !Req(s, "turn_index", ToI32, out.turn_index) ||
      !Req(s, "conversation_state", ToBytes, out.conversation_state)) {
    return false;
  }
  out.snapshot_type = vocab::snapshot_type_to_proto(snapshot_type).value_or(0);
  Ref attributes = Get(s, "attributes");
  if (!attributes || !KvList(attributes.get(), out.attributes)) return false;
  Ref refs = Get(s, "input_refs");
  if (!refs || !ForEach(refs.get(), [&](PyObject* r) {
        ev::InputRef ref;
        if (!Req(r, "key", ToStr, ref.key) || !Req(r, "content_hash", ToStr, ref.content_hash) ||
            !NoneAllowed(r, "blob_ref", ToStr, ref.blob_ref)) {
          return false;
        }
        out.input_refs.push_back(std::move(ref));
        return true;
      })) {
    return false;
  }
  Ref v;
  if (!Opt(s, "tool_definitions", v)) return false;
  return !v || ToolDefinitionsToProto(v.get(), out.tool_definitions.emplace());
}

bool HeaderToProto(PyObject* h, ev::EnvelopeHeader& out) {
  Ref sdk = Get(h, "sdk");
  if (!sdk || !Req(h, "event_id", ToStr, out.event_id) || !Req(h, "api_key", ToStr, out.api_key) ||
      !Req(h, "sent_at_ns", ToU64, out.sent_at_unix_nano)) {
    return false;
  }
  ev::SdkInfo& info = out.sdk.emplace();
  PyObject* s = sdk.get();
  if (!Req(s, "name", ToStr, info.name) || !Req(s, "version", ToStr, info.version) ||
      !Req(s, "python_version", ToStr, info.python_version) || !Req(s, "os", ToStr, info.os) ||
      !Req(s, "arch", ToStr, info.arch) || !Req(s, "adapters", ToStrList, info.adapters) ||
      !Req(s, "interceptors", ToStrList, info.interceptors) ||
      !Req(s, "otel_semconv_version", ToStr, info.otel_semconv_version) ||
      !Req(s, "shell", ToStr, info.shell)) {
    return false;
  }
  Ref resource;
  if (!Opt(h, "resource", resource)) return false;
  if (!resource) return true;
  ev::ResourceInfo& r = out.resource.emplace();
  return Req(resource.get(), "service_name", ToStr, r.service_name) &&
         Req(resource.get(), "release", ToStr, r.release) &&
         Req(resource.get(), "environment", ToStr, r.environment);
}

ev::EnvelopeItemHeader ItemHeader(std::string_view type) {
  return ev::EnvelopeItemHeader{std::string(type), 0};
}

}  // namespace

std::optional<ev::Envelope> envelope_to_proto(PyObject* envelope) {
  ev::Envelope out;
  Ref spans = Get(envelope, "spans");
  if (!spans || !ForEach(spans.get(), [&](PyObject* s) {
        ev::EnvelopeItem item;
        item.header = ItemHeader("span");
        if (!SpanToProto(s, item.payload.emplace<ev::EnvelopeItem::kSpan>())) return false;
        out.items.push_back(std::move(item));
        return true;
      })) {
    return std::nullopt;
  }
  Ref snapshots = Get(envelope, "state_snapshots");
  if (!snapshots || !ForEach(snapshots.get(), [&](PyObject* s) {
        ev::EnvelopeItem item;
        item.header = ItemHeader("state_snapshot");
        if (!SnapshotToProto(s, item.payload.emplace<ev::EnvelopeItem::kStateSnapshot>())) {
          return false;
        }
        out.items.push_back(std::move(item));
        return true;
      })) {
    return std::nullopt;
  }
  Ref header = Get(envelope, "header");
  if (!header || !HeaderToProto(header.get(), out.header.emplace())) return std::nullopt;
  return out;
}

}  // namespace nimbet::py
