#include "envelope_from_python.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/vocabulary.h"
#include "protocol/semantic/llm_semantics.h"
#include "host_reader.h"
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

// --- value conversions -------------------------------------------------------

// The UTF-8 text of a str, valid while `v` lives.
bool StrView(PyObject* v, std::string_view& out) {
  // The exact type is compared inline; the subclass test is a call into the
  // interpreter for every text of every span.
  if (!PyUnicode_CheckExact(v) && !PyUnicode_Check(v)) return TypeErrorFor("str", v);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool ToStr(PyObject* v, std::string& out) {
  std::string_view text;
  if (!StrView(v, text)) return false;
  out.assign(text);
  return true;
}

bool ToKey(PyObject* v, codec::AttributeKey& out) {
  std::string_view text;
  if (!StrView(v, text)) return false;
  out.assign(text);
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

// The reader of one envelope conversion: the attribute reads, and the
// `bytes` objects whose contents the envelope's payloads view, each held for
// the caller (envelope_from_python.h says for how long).
class EnvelopeReader final : public HostReader {
 public:
  explicit EnvelopeReader(std::vector<Ref>& held) : held_(held) {}
  void Hold(PyObject* o) { held_.push_back(Ref::Borrow(o)); }

 private:
  std::vector<Ref>& held_;
};

// A payload: a `bytes` object's contents viewed, anything else ToBytes
// accepts copied (a bytearray or a list can change while the lock is
// released; a `bytes` object cannot). `r` is the EnvelopeReader of
// envelope_to_proto, the only reader these tables are read with.
bool ToPayload(HostReader& r, PyObject* v, ev::Payload& out) {
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return false;
    static_cast<EnvelopeReader&>(r).Hold(v);
    out = ev::Payload::Viewing({data, static_cast<std::size_t>(size)});
    return true;
  }
  std::string copy;
  if (!ToBytes(v, copy)) return false;
  out = std::move(copy);
  return true;
}

// A sequence of str that is not itself a str: `resize(n)` once its length is
// known, then each item converted into the string `at(i)` returns.
template <class Resize, class At>
bool ToStrSequence(PyObject* v, Resize&& resize, At&& at) {
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return TypeErrorFor("list", v);
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::Steal(PySequence_GetItem(v, i));
    if (!item || !ToStr(item.get(), at(static_cast<std::size_t>(i)))) return false;
  }
  return true;
}

bool ToStrList(PyObject* v, std::vector<std::string>& out) {
  std::vector<std::string> items;
  if (!ToStrSequence(
          v, [&](std::size_t n) { items.resize(n); },
          [&](std::size_t i) -> std::string& { return items[i]; })) {
    return false;
  }
  out = std::move(items);
  return true;
}

// Calls each(item) for every element of the iterable `v`.
template <class F>
bool ForEach(PyObject* v, F&& each) {
  // An exact list is walked by index, as its iterator walks it (the length
  // read again before every step, so a list the host changes meanwhile ends
  // where the iterator would end), without making the iterator.
  if (PyList_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) {
      Ref item = Ref::Borrow(PyList_GetItem(v, i));
      if (!each(item.get())) return false;
    }
    return true;
  }
  Ref it = Ref::Steal(PyObject_GetIter(v));
  if (!it) return false;
  while (Ref item = Ref::Steal(PyIter_Next(it.get()))) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// --- attribute tables -----------------------------------------------------------
//
// Each host object kind is read by one table: the attribute name, how it is
// read, and the converter that stores it into the target message. Rows run in
// table order, which is the reading order the format fixes: with several
// wrong attributes the first row's error is the one raised.

enum class Reading {
  kRequired,     // must exist; None fails in the converter (or the next read)
  kOptional,     // must exist; None leaves the target at its default
  kNoneAllowed,  // like kOptional; the host documents None as "empty"
};

template <class M>
struct Attr {
  const char* name;
  Reading reading;
  bool (*read)(HostReader&, PyObject* value, M& out);
};

Ref GetAttr(HostReader& r, PyObject* o, InternedName& name) {
  PyObject* key = name.Get();
  return Ref::Steal(key ? r.Get(o, key) : nullptr);
}

// The names read outside the tables.
InternedName kValueName("value");
InternedName kTimingName("timing");
InternedName kLimitationsName("limitations");
InternedName kSdkName("sdk");
InternedName kSpansName("spans");
InternedName kStateSnapshotsName("state_snapshots");
InternedName kHeaderName("header");

// The interned names of one table's rows, looked up on first use and kept:
// a span reads about a hundred attributes, and finding each name's str by
// its literal every time cost more than a tenth of the reading.
template <const auto& kRows>
PyObject* RowName(std::size_t i) {
  static PyObject* names[std::size(kRows)] = {};
  if (names[i] == nullptr) names[i] = Interned(kRows[i].name);
  return names[i];
}

template <const auto& kRows, class M>
bool ReadAttrs(HostReader& r, PyObject* o, M& out) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const auto& row = kRows[i];
    PyObject* name = RowName<kRows>(i);
    Ref v = Ref::Steal(name ? r.Get(o, name) : nullptr);
    if (!v) return false;
    if (row.reading != Reading::kRequired && v.get() == Py_None) continue;
    if (!row.read(r, v.get(), out)) return false;
  }
  return true;
}

template <class T>
struct MemberOf;
template <class M, class T>
struct MemberOf<T M::*> {
  using Class = M;
  using Type = T;
};
template <auto Member>
using ClassOf = typename MemberOf<decltype(Member)>::Class;
template <auto Member>
using TypeOf = typename MemberOf<decltype(Member)>::Type;

// Converter `Convert(value, member)` into one member of the target.
template <auto Member, auto Convert>
bool Into(HostReader&, PyObject* v, ClassOf<Member>& out) {
  return Convert(v, out.*Member);
}
template <auto Member, auto Convert>
constexpr Attr<ClassOf<Member>> Field(const char* name, Reading reading) {
  return {name, reading, &Into<Member, Convert>};
}

// --- enumeration members -----------------------------------------------------

// `enum_str`: an enumeration member's `value`, read as a str.
bool EnumStr(HostReader& r, PyObject* member, std::string& out) {
  if (const std::string* cached = r.CachedEnumValue(member)) {
    out = *cached;
    return true;
  }
  Ref v = GetAttr(r, member, kValueName);
  if (!v || !ToStr(v.get(), out)) return false;
  r.RememberEnumValue(member, out);
  return true;
}

// Member or str: `value` when the object has one, else the object itself.
bool MemberOrStr(HostReader& r, PyObject* o, std::string& out) {
  // A plain str has no `value`; asking would build and drop an AttributeError
  // for every such field of every span.
  if (PyUnicode_CheckExact(o)) return ToStr(o, out);
  if (const std::string* cached = r.CachedEnumValue(o)) {
    out = *cached;
    return true;
  }
  Ref v = GetAttr(r, o, kValueName);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return ToStr(o, out);
  }
  if (!ToStr(v.get(), out)) return false;
  r.RememberEnumValue(o, out);
  return true;
}

// `id_bytes`: an identifier wrapper's `value`, copied whatever its length.
bool IdBytes(HostReader& r, PyObject* wrapper, std::string& out) {
  Ref v = GetAttr(r, wrapper, kValueName);
  return v && ToBytes(v.get(), out);
}

template <auto Member>
bool IdInto(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  return IdBytes(r, v, out.*Member);
}
template <auto Member>
bool MemberOrStrInto(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  return MemberOrStr(r, v, out.*Member);
}
template <auto Member>
bool PayloadInto(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  return ToPayload(r, v, out.*Member);
}

// Vocabulary conversions; a host value with no number stores 0.
template <auto Member, ToProtoFn kToProto>
bool EnumVocab(HostReader& r, PyObject* member, ClassOf<Member>& out) {
  if (const std::string* cached = r.CachedEnumValue(member)) {  // no copy of the word
    out.*Member = kToProto(*cached).value_or(0);
    return true;
  }
  std::string text;
  if (!EnumStr(r, member, text)) return false;
  out.*Member = kToProto(text).value_or(0);
  return true;
}
template <auto Member, ToProtoFn kToProto>
bool MemberOrStrVocab(HostReader& r, PyObject* o, ClassOf<Member>& out) {
  std::string text;
  if (!MemberOrStr(r, o, text)) return false;
  out.*Member = kToProto(text).value_or(0);
  return true;
}
template <auto Member, ToProtoFn kToProto>
bool StrVocab(HostReader&, PyObject* o, ClassOf<Member>& out) {
  std::string text;
  if (!ToStr(o, text)) return false;
  out.*Member = kToProto(text).value_or(0);
  return true;
}
// An iterable of members, one number each, duplicates kept.
template <auto Member, ToProtoFn kToProto>
bool EnumList(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  return ForEach(v, [&](PyObject* member) {
    std::string text;
    if (!EnumStr(r, member, text)) return false;
    (out.*Member).push_back(kToProto(text).value_or(0));
    return true;
  });
}

// --- attribute entries ----------------------------------------------------------

// `key` is static text.
ev::KeyValue KvStr(std::string_view key, std::string text) {
  ev::KeyValue kv{codec::AttributeKey::Static(key), ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kString>(std::move(text));
  return kv;
}

// The value kind of one host attribute: exactly bool, else a signed 64-bit
// int, else a float, else a str; the str attempt's TypeError when all fail.
bool AnyFromHost(PyObject* v, ev::AnyValue& out) {
  if (PyBool_Check(v)) {
    out.value.emplace<ev::AnyValue::kBool>(v == Py_True);
    return true;
  }
  // Exact str, float and int take the branch the general order would reach
  // anyway, without raising and clearing a TypeError per failed attempt
  // before it.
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
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
      out.value.emplace<ev::AnyValue::kInt>(n);
      return true;
    }
    PyErr_Clear();  // too large for 64 bits: the general order gives a double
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

// element[i] by the generic item protocol (tuples, lists and any indexable);
// exact tuples and lists long enough are read directly, with the same result.
Ref Item(PyObject* o, long i) {
  if (PyTuple_CheckExact(o) && PyTuple_Size(o) > i) return Ref::Borrow(PyTuple_GetItem(o, i));
  if (PyList_CheckExact(o) && PyList_Size(o) > i) return Ref::Borrow(PyList_GetItem(o, i));
  Ref index = Ref::Steal(PyLong_FromLong(i));
  return Ref::Steal(index ? PyObject_GetItem(o, index.get()) : nullptr);
}

// `kv_list`: pairs read by index (element[0] first), order and duplicates kept.
bool KvList(PyObject* iterable, std::vector<ev::KeyValue>& out) {
  return ForEach(iterable, [&](PyObject* pair) {
    ev::KeyValue& kv = out.emplace_back();
    // An exact tuple of two or more is read directly: it cannot change, and
    // the caller's reference keeps its items alive.
    if (PyTuple_CheckExact(pair) && PyTuple_Size(pair) >= 2) {
      return ToKey(PyTuple_GetItem(pair, 0), kv.key) &&
             AnyFromHost(PyTuple_GetItem(pair, 1), kv.value.emplace());
    }
    Ref key = Item(pair, 0);
    if (!key || !ToKey(key.get(), kv.key)) return false;
    Ref value = Item(pair, 1);
    return value && AnyFromHost(value.get(), kv.value.emplace());
  });
}

// --- flatteners: host records that become `extra` entries ---------------------

enum class Entry { kMemberOrStr, kEnumStr, kStr, kInt, kDouble, kBool, kStrList };

struct ExtraAttr {
  const char* name;
  Reading reading;
  std::string_view key;  // the `extra` key, static text
  Entry kind;
};

// The entry is built in place and dropped again when the value fails.
bool AppendEntry(HostReader& r, PyObject* v, const ExtraAttr& row,
                 std::vector<ev::KeyValue>& extra) {
  ev::KeyValue& kv = extra.emplace_back();
  kv.key = codec::AttributeKey::Static(row.key);
  auto& value = kv.value.emplace().value;
  bool ok = true;
  switch (row.kind) {
    case Entry::kMemberOrStr:
      ok = MemberOrStr(r, v, value.emplace<ev::AnyValue::kString>());
      break;
    case Entry::kEnumStr:
      ok = EnumStr(r, v, value.emplace<ev::AnyValue::kString>());
      break;
    case Entry::kStr:
      ok = ToStr(v, value.emplace<ev::AnyValue::kString>());
      break;
    case Entry::kInt:
      ok = ToI64(v, value.emplace<ev::AnyValue::kInt>());
      break;
    case Entry::kDouble:
      ok = ToF64(v, value.emplace<ev::AnyValue::kDouble>());
      break;
    case Entry::kBool:
      ok = ToBool(v, value.emplace<ev::AnyValue::kBool>());
      break;
    case Entry::kStrList: {
      // Each text goes straight into its array element.
      auto& values = value.emplace<ev::AnyValue::kArray>().values;
      ok = ToStrSequence(
          v, [&](std::size_t n) { values.resize(n); },
          [&](std::size_t i) -> std::string& {
            return values[i].value.emplace<ev::AnyValue::kString>();
          });
      break;
    }
  }
  if (!ok) extra.pop_back();
  return ok;
}

template <const auto& kRows>
bool ReadExtra(HostReader& r, PyObject* o, std::vector<ev::KeyValue>& extra) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const ExtraAttr& row = kRows[i];
    PyObject* name = RowName<kRows>(i);
    Ref v = Ref::Steal(name ? r.Get(o, name) : nullptr);
    if (!v) return false;
    if (row.reading != Reading::kRequired && v.get() == Py_None) continue;
    if (!AppendEntry(r, v.get(), row, extra)) return false;
  }
  return true;
}

constexpr auto R = Reading::kRequired;
constexpr auto O = Reading::kOptional;
constexpr auto N = Reading::kNoneAllowed;

// The host's gen_ai record in the order it declares its attributes, which is
// both the read order and the order of the `extra` entries. The keys come
// from the core's LLM record table.
#define NIMBET_GEN_AI_ROW(name, reading, entry) \
  ExtraAttr{#name, reading, semantic::gen_ai_key::name, Entry::entry}
constexpr ExtraAttr kGenAi[] = {
    NIMBET_GEN_AI_ROW(operation, R, kMemberOrStr),
    NIMBET_GEN_AI_ROW(provider, O, kMemberOrStr),
    NIMBET_GEN_AI_ROW(request_model, O, kStr),
    NIMBET_GEN_AI_ROW(response_model, O, kStr),
    NIMBET_GEN_AI_ROW(response_id, O, kStr),
    NIMBET_GEN_AI_ROW(prompt_name, O, kStr),
    NIMBET_GEN_AI_ROW(input_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(output_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(cache_read_input_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(cache_creation_input_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(reasoning_output_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(max_tokens, O, kInt),
    NIMBET_GEN_AI_ROW(seed, O, kInt),
    NIMBET_GEN_AI_ROW(choice_count, O, kInt),
    NIMBET_GEN_AI_ROW(temperature, O, kDouble),
    NIMBET_GEN_AI_ROW(top_p, O, kDouble),
    NIMBET_GEN_AI_ROW(top_k, O, kDouble),
    NIMBET_GEN_AI_ROW(frequency_penalty, O, kDouble),
    NIMBET_GEN_AI_ROW(presence_penalty, O, kDouble),
    NIMBET_GEN_AI_ROW(time_to_first_chunk_s, O, kDouble),
    NIMBET_GEN_AI_ROW(stream, O, kBool),
    NIMBET_GEN_AI_ROW(stop_sequences, O, kStrList),
    NIMBET_GEN_AI_ROW(finish_reasons, O, kStrList),
    NIMBET_GEN_AI_ROW(encoding_formats, O, kStrList),
    NIMBET_GEN_AI_ROW(output_type, O, kMemberOrStr),
};
#undef NIMBET_GEN_AI_ROW
static_assert(std::ranges::none_of(kGenAi, [](const ExtraAttr& row) { return row.key.empty(); }),
              "every gen_ai attribute is exported under a key");

constexpr ExtraAttr kAgent[] = {
    {"name", R, "gen_ai.agent.name", Entry::kStr},
    {"id", O, "gen_ai.agent.id", Entry::kStr},
    {"description", O, "gen_ai.agent.description", Entry::kStr},
    {"version", O, "nimbet.agent.version", Entry::kStr},
    {"parent_agent", O, "nimbet.agent.parent", Entry::kStr},
    {"agent_type", O, "nimbet.agent.type", Entry::kEnumStr},
};

constexpr ExtraAttr kTool[] = {
    {"name", R, "gen_ai.tool.name", Entry::kStr},
    {"call_id", O, "gen_ai.tool.call.id", Entry::kStr},
    {"description", O, "gen_ai.tool.description", Entry::kStr},
    {"type", O, "gen_ai.tool.type", Entry::kMemberOrStr},
    {"execution_type", O, "nimbet.tool.execution_type", Entry::kEnumStr},
};

template <const auto& kRows>
bool Flatten(HostReader& r, PyObject* o, ev::Span& span) {
  return ReadExtra<kRows>(r, o, span.extra);
}

// --- nested objects -----------------------------------------------------------------

// An optional sub-message read by its own table.
template <auto Member, const auto& kRows>
bool Nested(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  return ReadAttrs<kRows>(r, v, (out.*Member).emplace());
}

// A list of sub-messages, one per element of the iterable, each read by its
// own table.
template <auto Member, const auto& kRows>
bool ListOf(HostReader& r, PyObject* v, ClassOf<Member>& out) {
  auto& list = out.*Member;
  return ForEach(v, [&](PyObject* item) {
    typename TypeOf<Member>::value_type element{};
    if (!ReadAttrs<kRows>(r, item, element)) return false;
    list.push_back(std::move(element));
    return true;
  });
}

// The same target read through an intermediate object (`span.context`).
template <const auto& kRows, class M>
bool Via(HostReader& r, PyObject* v, M& out) {
  return ReadAttrs<kRows>(r, v, out);
}

constexpr Attr<ev::TransportTiming> kTiming[] = {
    Field<&ev::TransportTiming::tcp_connect_ms, ToF32>("tcp_connect_ms", R),
    Field<&ev::TransportTiming::tls_handshake_ms, ToF32>("tls_handshake_ms", R),
    Field<&ev::TransportTiming::ttfb_ms, ToF32>("ttfb_ms", R),
    Field<&ev::TransportTiming::transfer_ms, ToF32>("transfer_ms", R),
    Field<&ev::TransportTiming::ttft_ms, ToF32>("ttft_ms", R),
};
constexpr Attr<ev::HttpMeta> kHttp[] = {
    Field<&ev::HttpMeta::method, ToStr>("method", R),
    Field<&ev::HttpMeta::url, ToStr>("url", R),
    Field<&ev::HttpMeta::status_code, ToI32>("status_code", R),
};
constexpr Attr<ev::GrpcMeta> kGrpc[] = {
    Field<&ev::GrpcMeta::service, ToStr>("service", R),
    Field<&ev::GrpcMeta::method, ToStr>("method", R),
    Field<&ev::GrpcMeta::stream_id, ToI32>("stream_id", O),
    Field<&ev::GrpcMeta::status_code, ToI32>("status_code", O),
    Field<&ev::GrpcMeta::encoding, ToStr>("encoding", O),
};
constexpr Attr<ev::WebSocketMeta> kWebSocket[] = {
    Field<&ev::WebSocketMeta::opcode, ToI32>("opcode", R),
    Field<&ev::WebSocketMeta::direction, ToStr>("direction", R),
};
constexpr Attr<ev::McpMeta> kMcp[] = {
    Field<&ev::McpMeta::rpc_method, ToStr>("rpc_method", R),
    Field<&ev::McpMeta::rpc_id, ToStr>("rpc_id", O),
};
constexpr Attr<ev::SseMeta> kSse[] = {
    Field<&ev::SseMeta::event_type, ToStr>("event_type", O),
};
constexpr Attr<ev::A2aMeta> kA2a[] = {
    Field<&ev::A2aMeta::task_id, ToStr>("task_id", R),
    Field<&ev::A2aMeta::transport, ToStr>("transport", R),
};

using Tr = ev::TransportAttributes;
// The transport's `timing` object is fetched first; its attributes are read
// between `direction` and `request_size`.
constexpr Attr<Tr> kTransportHead[] = {
    Field<&Tr::connection_id, ToStr>("connection_id", R),
    {"protocol", R, EnumVocab<&Tr::protocol, vocab::protocol_to_proto>},
    {"direction", R, EnumVocab<&Tr::direction, vocab::direction_to_proto>},
};
constexpr Attr<Tr> kTransportTail[] = {
    Field<&Tr::request_size, ToI32>("request_size", R),
    Field<&Tr::response_size, ToI32>("response_size", R),
    {"request_modality", R, EnumVocab<&Tr::request_modality, vocab::modality_to_proto>},
    {"response_modality", R, EnumVocab<&Tr::response_modality, vocab::modality_to_proto>},
    Field<&Tr::is_streaming, ToBool>("is_streaming", R),
    Field<&Tr::chunk_index, ToI32>("chunk_index", R),
    Field<&Tr::is_final_chunk, ToBool>("is_final_chunk", R),
    Field<&Tr::connection_reused, ToBool>("connection_reused", R),
    {"http", O, Nested<&Tr::http, kHttp>},
    {"grpc", O, Nested<&Tr::grpc, kGrpc>},
    {"websocket", O, Nested<&Tr::websocket, kWebSocket>},
    {"mcp", O, Nested<&Tr::mcp, kMcp>},
    {"sse", O, Nested<&Tr::sse, kSse>},
    {"a2a", O, Nested<&Tr::a2a, kA2a>},
    Field<&Tr::request_blob_ref, ToStr>("request_blob_ref", O),
    Field<&Tr::response_blob_ref, ToStr>("response_blob_ref", O),
};

bool TransportToProto(HostReader& r, PyObject* t, ev::Span& span) {
  Tr& out = span.transport.emplace();
  Ref timing = GetAttr(r, t, kTimingName);
  return timing && ReadAttrs<kTransportHead>(r, t, out) &&
         ReadAttrs<kTiming>(r, timing.get(), out.timing.emplace()) &&
         ReadAttrs<kTransportTail>(r, t, out);
}

using Ci = ev::CaptureIntegrity;
constexpr Attr<Ci> kIntegrityFlags[] = {
    Field<&Ci::request_headers_captured, ToBool>("request_headers_captured", R),
    Field<&Ci::request_body_captured, ToBool>("request_body_captured", R),
    Field<&Ci::response_headers_captured, ToBool>("response_headers_captured", R),
    Field<&Ci::response_body_captured, ToBool>("response_body_captured", R),
    Field<&Ci::redacted, ToBool>("redacted", R),
    Field<&Ci::truncated, ToBool>("truncated", R),
    Field<&Ci::dropped_chunk_count, ToI32>("dropped_chunk_count", R),
};

// `limitations` first, then the flags; a host limitation text with no number
// is stored as LIMITATION_VOCABULARY_UNMAPPED and kept as one more `extra`
// entry, in the order met.
bool IntegrityToProto(HostReader& r, PyObject* c, ev::Span& span) {
  Ci& out = span.capture_integrity.emplace();
  std::vector<std::string> unmapped;
  Ref limitations = GetAttr(r, c, kLimitationsName);
  if (!limitations || !ForEach(limitations.get(), [&](PyObject* item) {
        std::string text;
        if (!MemberOrStr(r, item, text)) return false;
        if (auto code = vocab::limitation_to_proto(text)) {
          out.limitation_codes.push_back(*code);
        } else {
          out.limitation_codes.push_back(vocab::LIMITATION_VOCABULARY_UNMAPPED);
          unmapped.push_back(std::move(text));
        }
        return true;
      })) {
    return false;
  }
  if (!ReadAttrs<kIntegrityFlags>(r, c, out)) return false;
  for (auto& text : unmapped) span.extra.push_back(KvStr("nimbet.limitation.unmapped", text));
  return true;
}

using Co = ev::CorrelationInfo;
constexpr Attr<Co> kCorrelation[] = {
    Field<&Co::confidence, ToF32>("confidence", R),
    Field<&Co::operation_id, ToStr>("operation_id", N),
    Field<&Co::request_id, ToStr>("request_id", N),
    Field<&Co::attempt_id, ToStr>("attempt_id", N),
    {"strategy", O, MemberOrStrVocab<&Co::parent_source, vocab::parent_source_to_proto>},
    {"active_span_id_at_capture", O, IdInto<&Co::active_span_id_at_capture>},
};

constexpr Attr<ev::SpanEvent> kEvent[] = {
    Field<&ev::SpanEvent::name, ToStr>("name", R),
    Field<&ev::SpanEvent::time_unix_nano, ToU64>("timestamp_ns", R),
    Field<&ev::SpanEvent::attributes, KvList>("attributes", R),
};

constexpr Attr<ev::SpanLink> kLink[] = {
    {"trace_id", R, IdInto<&ev::SpanLink::trace_id>},
    {"span_id", R, IdInto<&ev::SpanLink::span_id>},
    {"reason", N, MemberOrStrVocab<&ev::SpanLink::reason, vocab::link_reason_to_proto>},
};

using Sp = ev::Span;
constexpr Attr<Sp> kContext[] = {
    {"trace_id", R, IdInto<&Sp::trace_id>},
    {"span_id", R, IdInto<&Sp::span_id>},
};

constexpr Attr<Sp> kSpan[] = {
    {"context", R, Via<kContext>},
    Field<&Sp::name, ToStr>("name", R),
    {"kind", R, EnumVocab<&Sp::kind, vocab::span_kind_to_proto>},
    Field<&Sp::start_time_unix_nano, ToU64>("start_time_ns", R),
    Field<&Sp::end_time_unix_nano, ToU64>("end_time_ns", R),
    {"status", R,
     [](HostReader& r, PyObject* v, Sp& s) {
       return EnumVocab<&ev::Status::code, vocab::status_code_to_proto>(r, v, *s.status);
     }},
    {"status_message", R,
     [](HostReader&, PyObject* v, Sp& s) { return ToStr(v, s.status->message); }},
    {"input_data", R, PayloadInto<&Sp::input_data>},
    {"output_data", R, PayloadInto<&Sp::output_data>},
    {"parent_span_id", O, IdInto<&Sp::parent_span_id>},
    Field<&Sp::error_type, ToStr>("error_type", O),
    Field<&Sp::server_address, ToStr>("server_address", O),
    Field<&Sp::server_port, ToI32>("server_port", O),
    Field<&Sp::workflow_name, ToStr>("workflow_name", O),
    {"capture_sources", R, EnumList<&Sp::capture_sources, vocab::capture_source_to_proto>},
    Field<&Sp::extra, KvList>("extra", R),
    {"gen_ai", O, Flatten<kGenAi>},
    {"agent", O, Flatten<kAgent>},
    {"tool", O, Flatten<kTool>},
    {"transport", O, TransportToProto},
    {"capture_integrity", O, IntegrityToProto},
    {"correlation", O, Nested<&Sp::correlation, kCorrelation>},
    {"events", R, ListOf<&Sp::events, kEvent>},
    {"links", R, ListOf<&Sp::links, kLink>},
};

constexpr Attr<ev::InputRef> kInputRef[] = {
    Field<&ev::InputRef::key, ToStr>("key", R),
    Field<&ev::InputRef::content_hash, ToStr>("content_hash", R),
    Field<&ev::InputRef::blob_ref, ToStr>("blob_ref", N),
};

using Td = ev::ToolDefinition;
constexpr Attr<Td> kToolDefinition[] = {
    Field<&Td::name, ToStr>("name", R),
    Field<&Td::parameters_schema, ToBytes>("parameters_schema", R),
    Field<&Td::description, ToStr>("description", O),
    Field<&Td::version, ToStr>("version", O),
    Field<&Td::hash, ToStr>("hash", O),
    {"type", O, MemberOrStrInto<&Td::type>},
};

constexpr Attr<ev::ToolDefinitionSet> kToolDefinitions[] = {
    Field<&ev::ToolDefinitionSet::set_hash, ToStr>("set_hash", R),
    {"tools", R, ListOf<&ev::ToolDefinitionSet::tools, kToolDefinition>},
};

using Ss = ev::StateSnapshot;
constexpr Attr<Ss> kSnapshot[] = {
    {"trace_id", R, IdInto<&Ss::trace_id>},
    {"span_id", R, IdInto<&Ss::span_id>},
    Field<&Ss::timestamp_ns, ToU64>("timestamp_ns", R),
    // Read as a plain str here, not through an attribute `value`.
    {"snapshot_type", R, StrVocab<&Ss::snapshot_type, vocab::snapshot_type_to_proto>},
    Field<&Ss::turn_index, ToI32>("turn_index", R),
    {"conversation_state", R, PayloadInto<&Ss::conversation_state>},
    Field<&Ss::attributes, KvList>("attributes", R),
    {"input_refs", R, ListOf<&Ss::input_refs, kInputRef>},
    {"tool_definitions", O, Nested<&Ss::tool_definitions, kToolDefinitions>},
};

using Hd = ev::EnvelopeHeader;
// The header's `sdk` object is fetched first; its attributes are read after
// `sent_at_ns`.
constexpr Attr<Hd> kHeader[] = {
    Field<&Hd::event_id, ToStr>("event_id", R),
    Field<&Hd::api_key, ToStr>("api_key", R),
    Field<&Hd::sent_at_unix_nano, ToU64>("sent_at_ns", R),
};
constexpr Attr<ev::SdkInfo> kSdk[] = {
    Field<&ev::SdkInfo::name, ToStr>("name", R),
    Field<&ev::SdkInfo::version, ToStr>("version", R),
    Field<&ev::SdkInfo::python_version, ToStr>("python_version", R),
    Field<&ev::SdkInfo::os, ToStr>("os", R),
    Field<&ev::SdkInfo::arch, ToStr>("arch", R),
    Field<&ev::SdkInfo::adapters, ToStrList>("adapters", R),
    Field<&ev::SdkInfo::interceptors, ToStrList>("interceptors", R),
    Field<&ev::SdkInfo::otel_semconv_version, ToStr>("otel_semconv_version", R),
    Field<&ev::SdkInfo::shell, ToStr>("shell", R),
};
constexpr Attr<ev::ResourceInfo> kResource[] = {
    Field<&ev::ResourceInfo::service_name, ToStr>("service_name", R),
    Field<&ev::ResourceInfo::release, ToStr>("release", R),
    Field<&ev::ResourceInfo::environment, ToStr>("environment", R),
};
constexpr Attr<Hd> kHeaderTail[] = {
    {"resource", O, Nested<&Hd::resource, kResource>},
};

bool HeaderToProto(HostReader& r, PyObject* h, Hd& out) {
  Ref sdk = GetAttr(r, h, kSdkName);
  return sdk && ReadAttrs<kHeader>(r, h, out) &&
         ReadAttrs<kSdk>(r, sdk.get(), out.sdk.emplace()) &&
         ReadAttrs<kHeaderTail>(r, h, out);
}

// One envelope item per element of `iterable`, its payload read by `kRows`.
// Each item is built in place (a span is a large value, and moving it on
// every push cost as much as reading some of its attributes).
template <std::size_t kMember, const auto& kRows>
bool Items(HostReader& r, PyObject* iterable, std::string_view type,
           std::vector<ev::EnvelopeItem>& items) {
  // Only an exact list or tuple is asked its length: a host iterable's
  // __len__ is the host's code and is not called.
  if (PyList_CheckExact(iterable)) {
    items.reserve(items.size() + static_cast<std::size_t>(PyList_Size(iterable)));
  } else if (PyTuple_CheckExact(iterable)) {
    items.reserve(items.size() + static_cast<std::size_t>(PyTuple_Size(iterable)));
  }
  return ForEach(iterable, [&](PyObject* o) {
    ev::EnvelopeItem& item = items.emplace_back();
    item.header = ev::EnvelopeItemHeader{std::string(type), 0};
    auto& payload = item.payload.template emplace<kMember>();
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(payload)>, Sp>) {
      payload.status.emplace();
      // Room for the flattened GenAI, agent and tool entries and a few of
      // the host's own: no regrowth on a typical span.
      payload.extra.reserve(32);
    }
    if (!ReadAttrs<kRows>(r, o, payload)) {
      items.pop_back();
      return false;
    }
    return true;
  });
}

}  // namespace

std::optional<ev::Envelope> envelope_to_proto(PyObject* envelope, std::vector<Ref>& held) {
  EnvelopeReader r(held);
  ev::Envelope out;
  Ref spans = GetAttr(r, envelope, kSpansName);
  if (!spans || !Items<ev::EnvelopeItem::kSpan, kSpan>(r, spans.get(), "span", out.items)) {
    return std::nullopt;
  }
  Ref snapshots = GetAttr(r, envelope, kStateSnapshotsName);
  if (!snapshots ||
      !Items<ev::EnvelopeItem::kStateSnapshot, kSnapshot>(r, snapshots.get(), "state_snapshot",
                                                         out.items)) {
    return std::nullopt;
  }
  Ref header = GetAttr(r, envelope, kHeaderName);
  if (!header || !HeaderToProto(r, header.get(), out.header.emplace())) return std::nullopt;
  return out;
}

}  // namespace nimbet::py
