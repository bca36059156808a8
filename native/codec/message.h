// Schema-driven proto3 encoding and decoding.
//
// Each message type M is described once, as data: a specialisation of
// `Description<M>` with the message name and a constexpr tuple of field
// descriptors (number, name, kind, C++ member), listed in ascending field
// number. `SizeOf`, `Encode` and `Decode` are derived from that description;
// no message has hand-written encode or decode code, and the decode-error
// texts take their message and field names from the same place.
//
// Encoding follows proto3: scalars are written only when they differ from
// their default (a float or double -0.0 is not written, NaN is), set message
// fields always, set oneof members always, repeated enumerations packed,
// fields in ascending number order. Decoding keeps the last value of a
// repeated scalar, merges repeated occurrences of a message, accepts packed
// and unpacked enumerations, skips undeclared fields, checks UTF-8, and stops
// `kRecursionLimit` levels of embedded messages down.
//
// Error texts (the fault, preceded by one "Message.field: " element per
// enclosing field, innermost first):
//   "invalid varint", "invalid key value: N", "invalid wire type value: N",
//   "invalid tag value: 0", "buffer underflow", "delimited length exceeded",
//   "recursion limit reached", "invalid string value: data is not UTF-8
//   encoded", "unexpected end group tag", "invalid wire type: A (expected B)".
//
// All functions are reentrant; messages are plain values owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/wire.h"
#include "common/result.h"
#include "common/utf8.h"

namespace nimbet::proto {

// Embedded messages may nest this many levels below the top-level message.
inline constexpr int kRecursionLimit = 100;

// Specialised once per message type: `static constexpr std::string_view kName`
// and `static constexpr auto kFields = std::tuple{...}`.
template <class M>
struct Description;

enum class Kind {
  kString,
  kBytes,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kBool,
  kEnum,
  kFixed32,
  kFixed64,
  kFloat,
  kDouble,
};

constexpr WireType WireTypeOf(Kind kind) {
  switch (kind) {
    case Kind::kString:
    case Kind::kBytes:
      return WireType::kLengthDelimited;
    case Kind::kFixed64:
    case Kind::kDouble:
      return WireType::kSixtyFourBit;
    case Kind::kFixed32:
    case Kind::kFloat:
      return WireType::kThirtyTwoBit;
    default:
      return WireType::kVarint;
  }
}

// The proto type name of a scalar kind ("string", "fixed64", ...; "enum" for
// enumerations, whose own name the field descriptor carries).
std::string_view KindName(Kind kind);

// ---------------------------------------------------------------------------
// Field descriptors. Build them with the factory functions below.

template <Kind K, class M, class T>
struct ScalarField {
  std::uint32_t number;
  std::string_view name;
  T M::* member;
  std::string_view enum_name;  // enumeration type name; empty for other kinds
};

template <class M, class Sub>
struct MessageField {
  std::uint32_t number;
  std::string_view name;
  std::optional<Sub> M::* member;
};

template <class M, class Sub>
struct RepeatedMessageField {
  std::uint32_t number;
  std::string_view name;
  std::vector<Sub> M::* member;
};

template <class M>
struct RepeatedStringField {
  std::uint32_t number;
  std::string_view name;
  std::vector<std::string> M::* member;
};

template <class M>
struct PackedEnumField {
  std::uint32_t number;
  std::string_view name;
  std::vector<std::int32_t> M::* member;
  std::string_view enum_name;
};

// map<string, int32>: entries are embedded messages (key 1, value 2).
template <class M>
struct StringInt32MapField {
  std::uint32_t number;
  std::string_view name;
  std::map<std::string, std::int32_t> M::* member;
};

// A oneof member stored as alternative I of the oneof's std::variant
// (alternative 0 is std::monostate: nothing set).
template <std::size_t I, Kind K>
struct ScalarAlt {
  std::uint32_t number;
  std::string_view name;
};

template <std::size_t I, class Sub>
struct MessageAlt {
  std::uint32_t number;
  std::string_view name;
};

template <class M, class V, class... Alts>
struct OneofField {
  std::string_view name;
  V M::* member;
  std::tuple<Alts...> alts;
};

template <Kind K, class M, class T>
constexpr auto Scalar(std::uint32_t number, std::string_view name, T M::* member) {
  return ScalarField<K, M, T>{number, name, member, {}};
}
template <class M>
constexpr auto Enum(std::uint32_t number, std::string_view name, std::int32_t M::* member,
                    std::string_view enum_name) {
  return ScalarField<Kind::kEnum, M, std::int32_t>{number, name, member, enum_name};
}
template <class M, class Sub>
constexpr auto Message(std::uint32_t number, std::string_view name,
                       std::optional<Sub> M::* member) {
  return MessageField<M, Sub>{number, name, member};
}
template <class M, class Sub>
constexpr auto Repeated(std::uint32_t number, std::string_view name, std::vector<Sub> M::* member) {
  return RepeatedMessageField<M, Sub>{number, name, member};
}
template <class M>
constexpr auto RepeatedString(std::uint32_t number, std::string_view name,
                              std::vector<std::string> M::* member) {
  return RepeatedStringField<M>{number, name, member};
}
template <class M>
constexpr auto PackedEnum(std::uint32_t number, std::string_view name,
                          std::vector<std::int32_t> M::* member, std::string_view enum_name) {
  return PackedEnumField<M>{number, name, member, enum_name};
}
template <class M>
constexpr auto StringInt32Map(std::uint32_t number, std::string_view name,
                              std::map<std::string, std::int32_t> M::* member) {
  return StringInt32MapField<M>{number, name, member};
}
template <class M, class V, class... Alts>
constexpr auto Oneof(std::string_view name, V M::* member, Alts... alts) {
  return OneofField<M, V, Alts...>{name, member, std::tuple<Alts...>{alts...}};
}

// ---------------------------------------------------------------------------
// Decoder state shared by the generated merge functions.

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : reader(bytes) {}

  // Records the fault and returns false, so callers can `return d.Fail(...)`.
  bool Fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }
  // Adds the element of the field whose value failed; called while unwinding,
  // so elements arrive innermost first.
  void AddContext(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
  }
  // "failed to decode Protobuf message: " + elements + fault.
  std::string ErrorText() const;

  Reader reader;

 private:
  std::string fault_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

bool ReadKey(Decoder& d, std::uint32_t& number, WireType& type);
bool CheckWireType(Decoder& d, WireType expected, WireType actual);
// Skips one undeclared field; `depth` is the remaining nesting allowance.
bool SkipField(Decoder& d, WireType type, std::uint32_t number, int depth);
// Reads a length prefix and the bytes it covers (within the whole input).
bool ReadLengthDelimited(Decoder& d, std::string_view& bytes);

// Reads a length prefix, then calls `body()` until the cursor reaches the end
// of the delimited range; fails when a value ran past that end.
template <class F>
bool MergeLoop(Decoder& d, F&& body) {
  std::uint64_t length;
  if (!ReadVarint(d.reader, length)) return d.Fail("invalid varint");
  if (length > d.reader.remaining()) return d.Fail("buffer underflow");
  const std::uint8_t* limit = d.reader.pos + length;
  while (d.reader.pos < limit) {
    if (!body()) return false;
  }
  if (d.reader.pos != limit) return d.Fail("delimited length exceeded");
  return true;
}

// ---------------------------------------------------------------------------
// Scalars.

namespace internal {

template <Kind K, class T>
constexpr bool IsDefault(const T& v) {
  if constexpr (K == Kind::kString || K == Kind::kBytes) {
    return v.empty();
  } else if constexpr (K == Kind::kBool) {
    return !v;
  } else {
    // For floats this treats -0.0 as default and NaN as set.
    return v == T{};
  }
}

template <Kind K, class T>
constexpr std::uint64_t VarintBits(const T& v) {
  if constexpr (K == Kind::kInt32 || K == Kind::kEnum) {
    // Negative int32 values are sign-extended to 64 bits: ten bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else if constexpr (K == Kind::kBool) {
    return v ? 1 : 0;
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <Kind K, class T>
std::size_t ScalarPayloadSize(const T& v) {
  if constexpr (K == Kind::kString || K == Kind::kBytes) {
    return VarintSize(v.size()) + v.size();
  } else if constexpr (WireTypeOf(K) == WireType::kSixtyFourBit) {
    return 8;
  } else if constexpr (WireTypeOf(K) == WireType::kThirtyTwoBit) {
    return 4;
  } else {
    return VarintSize(VarintBits<K>(v));
  }
}

template <Kind K, class T>
void WriteScalarPayload(std::uint8_t*& out, const T& v) {
  if constexpr (K == Kind::kString || K == Kind::kBytes) {
    WriteVarint(out, v.size());
    WriteBytes(out, v);
  } else if constexpr (WireTypeOf(K) == WireType::kSixtyFourBit ||
                       WireTypeOf(K) == WireType::kThirtyTwoBit) {
    WriteFixed(out, v);
  } else {
    WriteVarint(out, VarintBits<K>(v));
  }
}

template <Kind K, class T>
bool ReadScalar(Decoder& d, WireType type, T& v) {
  if (!CheckWireType(d, WireTypeOf(K), type)) return false;
  if constexpr (K == Kind::kString || K == Kind::kBytes) {
    std::string_view bytes;
    if (!ReadLengthDelimited(d, bytes)) return false;
    if constexpr (K == Kind::kString) {
      if (!IsValidUtf8(bytes)) return d.Fail("invalid string value: data is not UTF-8 encoded");
    }
    v.assign(bytes);
    return true;
  } else if constexpr (WireTypeOf(K) == WireType::kSixtyFourBit ||
                       WireTypeOf(K) == WireType::kThirtyTwoBit) {
    if (!ReadFixed(d.reader, v)) return d.Fail("buffer underflow");
    return true;
  } else {
    std::uint64_t bits;
    if (!ReadVarint(d.reader, bits)) return d.Fail("invalid varint");
    if constexpr (K == Kind::kBool) {
      v = bits != 0;
    } else {
      v = static_cast<T>(bits);  // int32 and enums keep the low 32 bits
    }
    return true;
  }
}

// Sizes of embedded messages, recorded in pre-order while sizing and read
// back in the same order while writing, so each body is sized once.
struct SizeCache {
  SizeCache() { sizes.reserve(256); }
  // A new slot, 0 until set. Inlined: a call per embedded message cost about
  // as much as the slot.
  [[gnu::always_inline]] std::size_t Add() {
    sizes.push_back(0);
    return sizes.size() - 1;
  }
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
};

template <class M>
std::size_t BodySize(const M& m, SizeCache& cache);
template <class M>
void WriteBody(const M& m, SizeCache& cache, std::uint8_t*& out);
template <class M>
bool MergeField(Decoder& d, M& m, std::uint32_t number, WireType type, int depth);

template <class Sub>
std::size_t EmbeddedSize(const Sub& sub, SizeCache& cache) {
  const std::size_t slot = cache.Add();
  const std::size_t body = BodySize(sub, cache);
  cache.sizes[slot] = body;
  return VarintSize(body) + body;
}

template <class Sub>
void WriteEmbedded(std::uint8_t*& out, std::uint32_t number, const Sub& sub, SizeCache& cache) {
  WriteKey(out, number, WireType::kLengthDelimited);
  WriteVarint(out, cache.sizes[cache.next++]);
  WriteBody(sub, cache, out);
}

template <class Sub>
bool MergeMessage(Decoder& d, WireType type, Sub& sub, int depth) {
  if (!CheckWireType(d, WireType::kLengthDelimited, type)) return false;
  if (depth == 0) return d.Fail("recursion limit reached");
  return MergeLoop(d, [&] {
    std::uint32_t number;
    WireType field_type;
    if (!ReadKey(d, number, field_type)) return false;
    return MergeField(d, sub, number, field_type, depth - 1);
  });
}

inline std::size_t MapEntrySize(const std::string& key, std::int32_t value) {
  std::size_t n = 0;
  if (!key.empty()) n += KeySize(1) + ScalarPayloadSize<Kind::kString>(key);
  if (value != 0) n += KeySize(2) + ScalarPayloadSize<Kind::kInt32>(value);
  return n;
}

// --- per-kind size / write / merge -----------------------------------------

template <Kind K, class M, class T>
std::size_t FieldSize(const ScalarField<K, M, T>& f, const M& m, SizeCache&) {
  const T& v = m.*f.member;
  if (IsDefault<K>(v)) return 0;
  return KeySize(f.number) + ScalarPayloadSize<K>(v);
}
template <Kind K, class M, class T>
void WriteField(const ScalarField<K, M, T>& f, const M& m, SizeCache&, std::uint8_t*& out) {
  const T& v = m.*f.member;
  if (IsDefault<K>(v)) return;
  WriteKey(out, f.number, WireTypeOf(K));
  WriteScalarPayload<K>(out, v);
}
template <Kind K, class M, class T>
bool MergeValue(const ScalarField<K, M, T>& f, Decoder& d, M& m, WireType type, int) {
  return ReadScalar<K>(d, type, m.*f.member);
}

template <class M, class Sub>
std::size_t FieldSize(const MessageField<M, Sub>& f, const M& m, SizeCache& cache) {
  const auto& v = m.*f.member;
  if (!v) return 0;
  return KeySize(f.number) + EmbeddedSize(*v, cache);
}
template <class M, class Sub>
void WriteField(const MessageField<M, Sub>& f, const M& m, SizeCache& cache, std::uint8_t*& out) {
  const auto& v = m.*f.member;
  if (v) WriteEmbedded(out, f.number, *v, cache);
}
template <class M, class Sub>
bool MergeValue(const MessageField<M, Sub>& f, Decoder& d, M& m, WireType type, int depth) {
  auto& v = m.*f.member;
  if (!v) v.emplace();
  return MergeMessage(d, type, *v, depth);
}

template <class M, class Sub>
std::size_t FieldSize(const RepeatedMessageField<M, Sub>& f, const M& m, SizeCache& cache) {
  std::size_t n = 0;
  for (const auto& sub : m.*f.member) n += KeySize(f.number) + EmbeddedSize(sub, cache);
  return n;
}
template <class M, class Sub>
void WriteField(const RepeatedMessageField<M, Sub>& f, const M& m, SizeCache& cache,
                std::uint8_t*& out) {
  for (const auto& sub : m.*f.member) WriteEmbedded(out, f.number, sub, cache);
}
template <class M, class Sub>
bool MergeValue(const RepeatedMessageField<M, Sub>& f, Decoder& d, M& m, WireType type, int depth) {
  if (!CheckWireType(d, WireType::kLengthDelimited, type)) return false;
  // Parsed in place rather than moved in: a failure fails the whole decode,
  // which returns nothing of the message, so a partly parsed element never
  // escapes.
  return MergeMessage(d, type, (m.*f.member).emplace_back(), depth);
}

template <class M>
std::size_t FieldSize(const RepeatedStringField<M>& f, const M& m, SizeCache&) {
  std::size_t n = 0;
  for (const auto& s : m.*f.member) n += KeySize(f.number) + ScalarPayloadSize<Kind::kString>(s);
  return n;
}
template <class M>
void WriteField(const RepeatedStringField<M>& f, const M& m, SizeCache&, std::uint8_t*& out) {
  for (const auto& s : m.*f.member) {
    WriteKey(out, f.number, WireType::kLengthDelimited);
    WriteScalarPayload<Kind::kString>(out, s);
  }
}
template <class M>
bool MergeValue(const RepeatedStringField<M>& f, Decoder& d, M& m, WireType type, int) {
  std::string s;
  if (!ReadScalar<Kind::kString>(d, type, s)) return false;
  (m.*f.member).push_back(std::move(s));
  return true;
}

template <class M>
std::size_t PackedPayloadSize(const PackedEnumField<M>& f, const M& m) {
  std::size_t n = 0;
  for (std::int32_t v : m.*f.member) n += VarintSize(VarintBits<Kind::kEnum>(v));
  return n;
}
template <class M>
std::size_t FieldSize(const PackedEnumField<M>& f, const M& m, SizeCache&) {
  if ((m.*f.member).empty()) return 0;
  const std::size_t payload = PackedPayloadSize(f, m);
  return KeySize(f.number) + VarintSize(payload) + payload;
}
template <class M>
void WriteField(const PackedEnumField<M>& f, const M& m, SizeCache&, std::uint8_t*& out) {
  if ((m.*f.member).empty()) return;
  WriteKey(out, f.number, WireType::kLengthDelimited);
  WriteVarint(out, PackedPayloadSize(f, m));
  for (std::int32_t v : m.*f.member) WriteVarint(out, VarintBits<Kind::kEnum>(v));
}
template <class M>
bool MergeValue(const PackedEnumField<M>& f, Decoder& d, M& m, WireType type, int) {
  auto& values = m.*f.member;
  if (type == WireType::kLengthDelimited) {
    return MergeLoop(d, [&] {
      std::uint64_t bits;
      if (!ReadVarint(d.reader, bits)) return d.Fail("invalid varint");
      values.push_back(static_cast<std::int32_t>(bits));
      return true;
    });
  }
  std::int32_t v;
  if (!ReadScalar<Kind::kEnum>(d, type, v)) return false;
  values.push_back(v);
  return true;
}

template <class M>
std::size_t FieldSize(const StringInt32MapField<M>& f, const M& m, SizeCache&) {
  std::size_t n = 0;
  for (const auto& [key, value] : m.*f.member) {
    const std::size_t entry = MapEntrySize(key, value);
    n += KeySize(f.number) + VarintSize(entry) + entry;
  }
  return n;
}
template <class M>
void WriteField(const StringInt32MapField<M>& f, const M& m, SizeCache&, std::uint8_t*& out) {
  for (const auto& [key, value] : m.*f.member) {
    WriteKey(out, f.number, WireType::kLengthDelimited);
    WriteVarint(out, MapEntrySize(key, value));
    if (!key.empty()) {
      WriteKey(out, 1, WireType::kLengthDelimited);
      WriteScalarPayload<Kind::kString>(out, key);
    }
    if (value != 0) {
      WriteKey(out, 2, WireType::kVarint);
      WriteScalarPayload<Kind::kInt32>(out, value);
    }
  }
}
template <class M>
bool MergeValue(const StringInt32MapField<M>& f, Decoder& d, M& m, WireType type, int depth) {
  if (!CheckWireType(d, WireType::kLengthDelimited, type)) return false;
  if (depth == 0) return d.Fail("recursion limit reached");
  std::string key;
  std::int32_t value = 0;
  const bool ok = MergeLoop(d, [&] {
    std::uint32_t number;
    WireType entry_type;
    if (!ReadKey(d, number, entry_type)) return false;
    if (number == 1) return ReadScalar<Kind::kString>(d, entry_type, key);
    if (number == 2) return ReadScalar<Kind::kInt32>(d, entry_type, value);
    return SkipField(d, entry_type, number, depth - 1);
  });
  if (!ok) return false;
  (m.*f.member)[std::move(key)] = value;  // a repeated key keeps the last count
  return true;
}

// --- oneof ------------------------------------------------------------------

template <std::size_t I, Kind K, class V>
std::size_t AltSize(const ScalarAlt<I, K>& a, const V& v, SizeCache&) {
  return KeySize(a.number) + ScalarPayloadSize<K>(std::get<I>(v));
}
template <std::size_t I, class Sub, class V>
std::size_t AltSize(const MessageAlt<I, Sub>& a, const V& v, SizeCache& cache) {
  return KeySize(a.number) + EmbeddedSize(std::get<I>(v), cache);
}
template <std::size_t I, Kind K, class V>
void WriteAlt(const ScalarAlt<I, K>& a, const V& v, SizeCache&, std::uint8_t*& out) {
  WriteKey(out, a.number, WireTypeOf(K));
  WriteScalarPayload<K>(out, std::get<I>(v));
}
template <std::size_t I, class Sub, class V>
void WriteAlt(const MessageAlt<I, Sub>& a, const V& v, SizeCache& cache, std::uint8_t*& out) {
  WriteEmbedded(out, a.number, std::get<I>(v), cache);
}
template <std::size_t I, Kind K, class V>
bool MergeAlt(const ScalarAlt<I, K>&, Decoder& d, V& v, WireType type, int) {
  std::variant_alternative_t<I, V> value{};
  if (!ReadScalar<K>(d, type, value)) return false;
  v.template emplace<I>(std::move(value));
  return true;
}
template <std::size_t I, class Sub, class V>
bool MergeAlt(const MessageAlt<I, Sub>&, Decoder& d, V& v, WireType type, int depth) {
  // A second occurrence of the same member merges; another member replaces it.
  if (v.index() != I) v.template emplace<I>();
  return MergeMessage(d, type, std::get<I>(v), depth);
}
template <std::size_t I, Kind K>
constexpr std::size_t AltIndex(const ScalarAlt<I, K>&) {
  return I;
}
template <std::size_t I, class Sub>
constexpr std::size_t AltIndex(const MessageAlt<I, Sub>&) {
  return I;
}

template <class M, class V, class... Alts>
std::size_t FieldSize(const OneofField<M, V, Alts...>& f, const M& m, SizeCache& cache) {
  const V& v = m.*f.member;
  std::size_t n = 0;
  std::apply(
      [&](const auto&... alt) {
        static_cast<void>(
            ((v.index() == AltIndex(alt) && (n = AltSize(alt, v, cache), true)) || ...));
      },
      f.alts);
  return n;
}
template <class M, class V, class... Alts>
void WriteField(const OneofField<M, V, Alts...>& f, const M& m, SizeCache& cache,
                std::uint8_t*& out) {
  const V& v = m.*f.member;
  std::apply(
      [&](const auto&... alt) {
        static_cast<void>(
            ((v.index() == AltIndex(alt) && (WriteAlt(alt, v, cache, out), true)) || ...));
      },
      f.alts);
}

enum class Step { kNoMatch, kOk, kFail };

template <class M, class F>
Step MergeOne(const F& f, Decoder& d, M& m, std::uint32_t number, WireType type, int depth) {
  if (f.number != number) return Step::kNoMatch;
  if (MergeValue(f, d, m, type, depth)) return Step::kOk;
  d.AddContext(Description<M>::kName, f.name);
  return Step::kFail;
}
template <class M, class V, class... Alts>
Step MergeOne(const OneofField<M, V, Alts...>& f, Decoder& d, M& m, std::uint32_t number,
              WireType type, int depth) {
  Step step = Step::kNoMatch;
  std::apply(
      [&](const auto&... alt) {
        static_cast<void>((
            (alt.number == number &&
             (step = MergeAlt(alt, d, m.*f.member, type, depth) ? Step::kOk : Step::kFail, true)) ||
            ...));
      },
      f.alts);
  // Faults inside any member are reported against the oneof itself.
  if (step == Step::kFail) d.AddContext(Description<M>::kName, f.name);
  return step;
}

template <class M>
constexpr bool FieldsAscend();

template <class M>
std::size_t BodySize(const M& m, SizeCache& cache) {
  static_assert(FieldsAscend<M>(), "fields must be listed in ascending number order");
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((n += FieldSize(f, m, cache)), ...); },
             Description<M>::kFields);
  return n;
}

template <class M>
void WriteBody(const M& m, SizeCache& cache, std::uint8_t*& out) {
  std::apply([&](const auto&... f) { (WriteField(f, m, cache, out), ...); },
             Description<M>::kFields);
}

template <class M>
bool MergeField(Decoder& d, M& m, std::uint32_t number, WireType type, int depth) {
  Step step = Step::kNoMatch;
  std::apply(
      [&](const auto&... f) {
        // Stops at the first field that claims the number.
        static_cast<void>(
            (((step = MergeOne(f, d, m, number, type, depth)) != Step::kNoMatch) || ...));
      },
      Description<M>::kFields);
  if (step == Step::kNoMatch) return SkipField(d, type, number, depth);
  return step == Step::kOk;
}

// Field numbers in the description must ascend: encoding order is
// description order.
template <class F>
constexpr std::pair<std::uint32_t, std::uint32_t> NumberRange(const F& f) {
  return {f.number, f.number};
}
template <class M, class V, class... Alts>
constexpr std::pair<std::uint32_t, std::uint32_t> NumberRange(const OneofField<M, V, Alts...>& f) {
  std::uint32_t lo = UINT32_MAX, hi = 0;
  std::apply(
      [&](const auto&... alt) {
        ((lo = alt.number < lo ? alt.number : lo, hi = alt.number > hi ? alt.number : hi), ...);
      },
      f.alts);
  return {lo, hi};
}
template <class M>
constexpr bool FieldsAscend() {
  bool ok = true;
  std::uint32_t last = 0;
  std::apply(
      [&](const auto&... f) {
        ((ok = ok && NumberRange(f).first > last, last = NumberRange(f).second), ...);
      },
      Description<M>::kFields);
  return ok;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Reflection, for tools and tests that compare the descriptions with the
// .proto files.

struct FieldInfo {
  std::uint32_t number;
  std::string_view name;
  std::string_view type;  // scalar kind name, enumeration or message name, "map<string,int32>"
  bool repeated;
  std::string_view oneof;  // oneof name, empty outside a oneof
};

namespace internal {

template <std::size_t I, Kind K, class OnField, class OnMessage>
void ReflectAlt(const ScalarAlt<I, K>& a, std::string_view oneof, OnField& on_field, OnMessage&) {
  on_field(FieldInfo{a.number, a.name, KindName(K), false, oneof});
}
template <std::size_t I, class Sub, class OnField, class OnMessage>
void ReflectAlt(const MessageAlt<I, Sub>& a, std::string_view oneof, OnField& on_field,
                OnMessage& on_message) {
  on_field(FieldInfo{a.number, a.name, Description<Sub>::kName, false, oneof});
  on_message(std::type_identity<Sub>{});
}

template <Kind K, class M, class T, class OnField, class OnMessage>
void Reflect(const ScalarField<K, M, T>& f, OnField& on_field, OnMessage&) {
  on_field(FieldInfo{f.number, f.name, K == Kind::kEnum ? f.enum_name : KindName(K), false, {}});
}
template <class M, class Sub, class OnField, class OnMessage>
void Reflect(const MessageField<M, Sub>& f, OnField& on_field, OnMessage& on_message) {
  on_field(FieldInfo{f.number, f.name, Description<Sub>::kName, false, {}});
  on_message(std::type_identity<Sub>{});
}
template <class M, class Sub, class OnField, class OnMessage>
void Reflect(const RepeatedMessageField<M, Sub>& f, OnField& on_field, OnMessage& on_message) {
  on_field(FieldInfo{f.number, f.name, Description<Sub>::kName, true, {}});
  on_message(std::type_identity<Sub>{});
}
template <class M, class OnField, class OnMessage>
void Reflect(const RepeatedStringField<M>& f, OnField& on_field, OnMessage&) {
  on_field(FieldInfo{f.number, f.name, "string", true, {}});
}
template <class M, class OnField, class OnMessage>
void Reflect(const PackedEnumField<M>& f, OnField& on_field, OnMessage&) {
  on_field(FieldInfo{f.number, f.name, f.enum_name, true, {}});
}
template <class M, class OnField, class OnMessage>
void Reflect(const StringInt32MapField<M>& f, OnField& on_field, OnMessage&) {
  on_field(FieldInfo{f.number, f.name, "map<string,int32>", true, {}});
}
template <class M, class V, class... Alts, class OnField, class OnMessage>
void Reflect(const OneofField<M, V, Alts...>& f, OnField& on_field, OnMessage& on_message) {
  std::apply([&](const auto&... alt) { (ReflectAlt(alt, f.name, on_field, on_message), ...); },
             f.alts);
}

}  // namespace internal

// Calls on_field(FieldInfo) for every field of M in description order, and
// on_message(std::type_identity<Sub>{}) for every embedded message type.
template <class M, class OnField, class OnMessage>
void ReflectFields(OnField on_field, OnMessage on_message) {
  std::apply([&](const auto&... f) { (internal::Reflect(f, on_field, on_message), ...); },
             Description<M>::kFields);
}

// ---------------------------------------------------------------------------
// Entry points.

// Serialized size of `m` in bytes.
template <class M>
std::size_t SizeOf(const M& m) {
  internal::SizeCache cache;
  return internal::BodySize(m, cache);
}

// Appends the serialization of `m` to `out`. Sizes first, then writes into
// exactly that much new space. Never fails.
template <class M>
void AppendEncoded(const M& m, std::string& out) {
  internal::SizeCache cache;
  const std::size_t size = internal::BodySize(m, cache);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    auto* p = reinterpret_cast<std::uint8_t*>(data + start);
    internal::WriteBody(m, cache, p);
    return start + size;
  });
}

// The serialization of `m` in two steps, for a caller that provides the
// memory (an object of the final size, which spares a copy of the whole
// encoding): size() is the encoded length, and WriteTo writes exactly that
// many bytes at `out`. `m` must outlive this object and stay unchanged until
// WriteTo returns. Never fails.
template <class M>
class SizedEncoding {
 public:
  explicit SizedEncoding(const M& m) : m_(&m), size_(internal::BodySize(m, cache_)) {}
  std::size_t size() const { return size_; }
  void WriteTo(char* out) {
    cache_.next = 0;
    auto* p = reinterpret_cast<std::uint8_t*>(out);
    internal::WriteBody(*m_, cache_, p);
  }

 private:
  const M* m_;
  internal::SizeCache cache_;
  std::size_t size_;
};

template <class M>
std::string Encode(const M& m) {
  std::string out;
  AppendEncoded(m, out);
  return out;
}

// Parses `bytes` as one M. On failure returns the decode-error text; nothing
// of the partly parsed message is returned.
template <class M>
Result<M> Decode(std::string_view bytes) {
  Decoder d(bytes);
  M m{};
  while (d.reader.pos < d.reader.end) {
    std::uint32_t number;
    WireType type;
    if (!ReadKey(d, number, type) || !internal::MergeField(d, m, number, type, kRecursionLimit)) {
      return Fail(d.ErrorText());
    }
  }
  return m;
}

}  // namespace nimbet::proto
