// JSON: a generic value, a strict reader, typed records and the canonical writer
// (json_value.cc, json_read.cc and json_write.cc).
//
// Reading. `ParseJson` reads exactly one complete JSON document (RFC 8259) from
// bytes: whitespace may surround the value, anything else after it is an error.
// Integers stay integers: signed 64-bit, unsigned 64-bit above INT64_MAX, and
// beyond 64 bits their exact decimal text (kBigInt), so two ids that differ
// only past the 17th digit stay two ids; every number with a fraction or an
// exponent reads as a double. A document nested deeper than kMaxJsonDepth
// arrays/objects is rejected, so every recursive walk over a parsed value has
// a bounded stack (the tests prove that bound under the sanitizers, writer
// and destruction included). Strings must be valid UTF-8 and escapes must form valid
// code points (a lone surrogate escape is an error).
//
// Typed records. A record type is a plain struct of members whose types say
// which JSON type each member takes, declared once as data:
//
//   struct Usage {
//     std::optional<std::int64_t> prompt_tokens;
//     static constexpr auto JsonFields() {
//       return std::tuple(JsonField("prompt_tokens", &Usage::prompt_tokens));
//     }
//   };
//
// `ReadRecord<Usage>(value)` / `ParseRecord<Usage>(bytes)` apply one rule to
// every record: every listed member is optional (JSON null = absent), unlisted
// members are ignored, and a listed member given twice or with another JSON
// type makes the whole record unreadable. A member may also be listed with a
// second name, `JsonField("mimeType", "mime_type", &Blob::mime_type)`, for
// APIs that accept both spellings: the second name is read only when the
// first is absent (and then under the same rule); when both are present the
// second is ignored whatever its value. Member types:
//   std::optional<T>   absent or null -> nullopt, else T must read
//   std::vector<T>     absent -> empty; null is a type error (a list that
//                      defaults to empty)
// and T is one of: std::string (string), bool (true/false), std::int64_t (an
// integer within the signed 64-bit range; a fraction, an exponent or a larger
// number is a type error), double (any number whose value a double can hold;
// a big integer is rounded to the nearest double), JsonValue (any value, null
// included), std::vector<T> (array of T; null elements only for JsonValue
// and JsonView), StringOrList (a string, or an array of strings), or another
// record type; a record read from a JsonView (common/json_document.h) may
// also hold JsonView (any value) and std::string_view (string) members, which
// point into the document.
//
// Canonical writer. `AppendCanonicalJson` writes compact JSON: no whitespace;
// object members in ascending byte order of their UTF-8 keys at every depth,
// and of duplicate keys only the last survives; strings escape only '"', '\\'
// and control characters (as \n \r \t \b \f, else \u00xx with lowercase hex),
// while '/' and non-ASCII are written as they are; integers in decimal (big
// integers exactly as read); doubles in the shortest text that reads back to the same double, always with
// a fraction or an exponent ("1.0", "0.1", "-0.0"), in exponent form only
// outside 1e-5 <= |x| < 1e16 ("1e16", "1.5e-7", no '+', no leading zeros).
//
// Thread-safety: values are plain data; concurrent reads of one value are
// safe, writes need outside synchronisation. All functions may be called
// from several threads at once (ParseJson keeps one small simdjson parser per
// thread and drops it when a large document has grown it).
// Lifetime: views returned by accessors (AsString, AsArray, AsObject, Find,
// operator[]) point into the value and stay valid until it is modified or
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace nimbet {

// Deepest nesting of arrays and objects a document may have (the outermost
// container is level 1). Deeper documents are treated as not JSON. 1024 is
// the usual bound of JSON libraries (simdjson's default, Python's json module
// by its recursion limit), so a document they accept is not lost here; the
// readers, the writer and a value's destruction recurse once or twice per
// level, and the tests run them at this depth under the sanitizers.
inline constexpr std::size_t kMaxJsonDepth = 1024;

class JsonValue {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kInt,     // signed 64-bit
    kUint,    // unsigned 64-bit, only for values above INT64_MAX
    kDouble,  // finite when read by ParseJson
    kString,  // UTF-8
    kArray,
    kObject,
    kBigInt,  // an integer beyond the 64-bit ranges, kept as its decimal text
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  // Members in document order; duplicate keys are kept (lookups and the
  // writer take the last one, the record reader rejects listed duplicates).
  using Object = std::vector<Member>;
  // The exact text of an integer beyond 64 bits: an optional '-' and digits
  // without a leading zero, as JSON writes integers.
  struct BigInt {
    std::string text;
    friend bool operator==(const BigInt&, const BigInt&) = default;
  };

  JsonValue() = default;  // null
  static JsonValue Null() { return JsonValue(); }
  static JsonValue Bool(bool b) { return JsonValue(b); }
  static JsonValue Int(std::int64_t i) { return JsonValue(i); }
  // Values up to INT64_MAX become kInt so each number has one representation.
  static JsonValue Uint(std::uint64_t u);
  static JsonValue Double(double d) { return JsonValue(d); }
  static JsonValue String(std::string s) { return JsonValue(std::move(s)); }
  static JsonValue MakeArray(Array items = {}) { return JsonValue(std::move(items)); }
  static JsonValue MakeObject(Object members = {}) { return JsonValue(std::move(members)); }
  // `text` must be an integer in JSON's grammar outside the 64-bit ranges
  // (ParseJson makes these; the writer copies the text unchanged).
  static JsonValue MakeBigInt(std::string text) { return JsonValue(BigInt{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_integer() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kBigInt;
  }
  bool is_number() const { return is_integer() || kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Each returns the value when it has that JSON type, else nullopt/nullptr.
  std::optional<bool> AsBool() const;
  // An integer within the signed 64-bit range (never a double, even 1.0).
  std::optional<std::int64_t> AsInt64() const;
  // A non-negative integer within the unsigned 64-bit range.
  std::optional<std::uint64_t> AsUint64() const;
  // Any number; integers are converted (large ones may round). nullopt for a
  // big integer beyond the range of a double.
  std::optional<double> AsDouble() const;
  // The decimal text of a kBigInt.
  std::optional<std::string_view> AsBigInt() const;
  std::optional<std::string_view> AsString() const;
  const Array* AsArray() const;
  const Object* AsObject() const;
  Array* AsArray();
  Object* AsObject();
  // The string itself, so a caller that owns the value can move it out.
  std::string* MutableString();

  // The last member named `key`, or nullptr when there is none or this is
  // not an object. Tells "absent" from "null".
  const JsonValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Like Find, but a missing member (or a non-object) reads as a shared null
  // value, so lookups chain: body["usage"]["prompt_tokens"].AsInt64().
  const JsonValue& operator[](std::string_view key) const;
  // Element `index` of an array, or a shared null value when out of range or
  // not an array.
  const JsonValue& At(std::size_t index) const;

  // Builders. Set replaces the value of the last member named `key`, or
  // appends a member; Push appends an element. Both turn a value of another
  // kind into an empty object/array first.
  JsonValue& Set(std::string key, JsonValue value);
  JsonValue& Push(JsonValue value);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(std::int64_t i) : v_(i) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(Object o) : v_(std::move(o)) {}
  explicit JsonValue(BigInt b) : v_(std::move(b)) {}
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object, BigInt>
      v_;
};

// Reads one complete JSON document. Fails (Error "invalid json" or "json
// nested too deeply") on anything that is not exactly one valid document.
Result<JsonValue> ParseJson(std::string_view bytes);

// Spare bytes a string needs after its text for ParseJsonInPlace to read the
// text where it is (simdjson reads ahead past the end of the document).
inline constexpr std::size_t kJsonPadding = 64;

// Like ParseJson. When `text` has kJsonPadding bytes of spare capacity after
// its end, the document is read where it is instead of being copied first;
// the spare bytes may be read but never change the result.
Result<JsonValue> ParseJsonInPlace(const std::string& text);

// Makes `out` hold `bytes` with kJsonPadding spare bytes (zeroed) after them,
// so ParseJsonInPlace reads it without copying.
void AssignJsonPadded(std::string& out, std::string_view bytes);
// Gives `text` the spare bytes, zeroed, reallocating only when its spare
// capacity is too small.
void PadForJson(std::string& text);

// One top-level member captured by ReadJsonObjectMembers.
struct JsonMemberText {
  // The member's JSON type; nullopt when the object has no such member.
  std::optional<JsonValue::Kind> kind;
  // A string member's value (unescaped); for any other type, the member's
  // canonical text, exactly as ToCanonicalJson writes the parsed value.
  std::string text;
};

// Reads `bytes` as one JSON document, accepting exactly what ParseJson
// accepts, and when it is an object fills out[i] from its last member named
// keys[i], writing the canonical texts straight from the parsed document
// instead of building a JsonValue first. Returns false, leaving `out`
// unspecified, when the bytes are not JSON or the document is not an object.
// `out` must be as long as `keys`.
bool ReadJsonObjectMembers(std::string_view bytes, std::span<const std::string_view> keys,
                           std::span<JsonMemberText> out);

// Appends the canonical text of `value` to `out`. Returns false, leaving
// `out` with a partial text, when the value cannot be written as JSON: a NaN
// or infinite double, a string or key that is not valid UTF-8, or nesting
// deeper than kMaxJsonWriteDepth (only possible for values built in code).
// The bound leaves room above kMaxJsonDepth for the few levels the message
// writers wrap around a value read from a body (a tool's arguments inside a
// part inside a message inside the message list).
inline constexpr std::size_t kMaxJsonWriteDepth = kMaxJsonDepth + 32;
bool AppendCanonicalJson(std::string& out, const JsonValue& value);
// The canonical text of `value`, or nullopt when it cannot be written.
// `reserve` is room to allocate up front (say, the size of the text the value
// was read from), so a large text is not regrown and copied as it is written.
std::optional<std::string> ToCanonicalJson(const JsonValue& value, std::size_t reserve = 0);

// Single pieces of the canonical form, for code that writes JSON by hand.
// AppendJsonString writes a quoted string; it does not check UTF-8.
void AppendJsonString(std::string& out, std::string_view utf8);
// Returns false (writing nothing) for NaN and infinities.
bool AppendJsonDouble(std::string& out, double d);

// ---------------------------------------------------------------------------
// Typed records.

// A member of a record type: its JSON key, the struct member it fills and
// an optional second key it is also accepted under (empty: none).
template <class Record, class Member>
struct JsonFieldDef {
  std::string_view key;
  Member Record::* member;
  std::string_view alias;
};
template <class Record, class Member>
constexpr JsonFieldDef<Record, Member> JsonField(std::string_view key, Member Record::* member) {
  return {key, member, {}};
}
template <class Record, class Member>
constexpr JsonFieldDef<Record, Member> JsonField(std::string_view key, std::string_view alias,
                                                 Member Record::* member) {
  return {key, member, alias};
}

// A member that takes either one string or an array of strings; one string
// reads as a one-element list.
struct StringOrList {
  std::vector<std::string> items;
  friend bool operator==(const StringOrList&, const StringOrList&) = default;
};

// A view of a value in a parsed document (common/json_document.h); records
// are read from views the same way as from values.
class JsonView;

namespace json_internal {

template <class T>
concept RecordType = requires { T::JsonFields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Every reader takes its source as V&, V being `const JsonValue` (copy out),
// `JsonValue` (move strings and values out of a document the caller owns) or
// `JsonView` (copy out, or keep views into the document).
template <class V>
inline constexpr bool kIsView = std::is_same_v<std::remove_const_t<V>, JsonView>;
template <class V>
concept JsonSource = std::is_same_v<std::remove_const_t<V>, JsonValue> || kIsView<V>;

// The members of an object source (a pointer to them, or for a view an
// optional range), false-like when the source is no object.
template <JsonSource V>
auto ObjectOf(V& v) {
  if constexpr (kIsView<V>) {
    using Members = decltype(v.members());
    return v.is_object() ? std::optional<Members>(v.members()) : std::optional<Members>();
  } else {
    return v.AsObject();
  }
}
// The same for the elements of an array source.
template <JsonSource V>
auto ArrayOf(V& v) {
  if constexpr (kIsView<V>) {
    using Items = decltype(v.items());
    return v.is_array() ? std::optional<Items>(v.items()) : std::optional<Items>();
  } else {
    return v.AsArray();
  }
}
// Where a member found under its second name waits: a pointer into the
// source, or for a view the view itself (views are made while iterating).
template <class V>
using AliasSlot = std::conditional_t<kIsView<V>, std::optional<std::remove_const_t<V>>, V*>;

template <class T, JsonSource V>
bool ReadAs(V& v, T& out);
template <class T, JsonSource V>
bool ReadField(V& v, std::optional<T>& out);
template <class T, JsonSource V>
bool ReadField(V& v, std::vector<T>& out);

template <RecordType T, JsonSource V>
bool ReadRecordInto(V& v, T& out) {
  auto members = ObjectOf(v);
  if (!members) return false;
  constexpr auto fields = T::JsonFields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(fields)>;
  bool seen[kCount > 0 ? kCount : 1] = {};
  // A member found under its second name waits here until the whole object
  // has been seen, so the first name wins wherever it stands.
  AliasSlot<V> by_alias[kCount > 0 ? kCount : 1] = {};
  for (auto&& [key, value] : *members) {
    bool ok = true;
    std::apply(
        [&](const auto&... field) {
          std::size_t index = 0;
          // True when `field` is the one named `key`; members nobody lists
          // match no field and are ignored.
          auto take = [&](const auto& field) {
            if (field.key == key) {
              ok = !seen[index] && ReadField(value, out.*field.member);
              seen[index] = true;
              return true;
            }
            if (!field.alias.empty() && field.alias == key) {
              ok = !by_alias[index];
              if constexpr (kIsView<V>) {
                by_alias[index] = value;
              } else {
                by_alias[index] = &value;
              }
              return true;
            }
            ++index;
            return false;
          };
          (take(field) || ...);
        },
        fields);
    if (!ok) return false;
  }
  bool ok = true;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        auto fill = [&](const auto& field) {
          if (by_alias[index] && !seen[index]) {
            ok = ok && ReadField(*by_alias[index], out.*field.member);
          }
          ++index;
        };
        (fill(field), ...);
      },
      fields);
  return ok;
}

template <class T, JsonSource V>
bool ReadField(V& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T tmp{};
  if (!ReadAs(v, tmp)) return false;
  out = std::move(tmp);
  return true;
}

template <class T, JsonSource V>
bool ReadField(V& v, std::vector<T>& out) {
  return ReadAs(v, out);
}

template <class T, JsonSource V>
bool ReadAs(V& v, T& out) {
  constexpr bool kMove = !std::is_const_v<V> && !kIsView<V>;
  if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (kMove) {
      std::string* s = v.MutableString();
      if (s == nullptr) return false;
      out = std::move(*s);
    } else {
      auto s = v.AsString();
      if (!s) return false;
      out.assign(*s);
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // Only a view's strings outlive the read (they lie in the document).
    static_assert(kIsView<V>, "string_view members are read from a JsonView only");
    auto s = v.AsString();
    if (!s) return false;
    out = *s;
    return true;
  } else if constexpr (kIsView<T>) {
    static_assert(kIsView<V>, "JsonView members are read from a JsonView only");
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = v.AsBool();
    if (!b) return false;
    out = *b;
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    auto i = v.AsInt64();
    if (!i) return false;
    out = *i;
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    auto d = v.AsDouble();
    if (!d) return false;
    out = *d;
    return true;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    if constexpr (kIsView<V>) {
      out = v.ToValue();
    } else if constexpr (kMove) {
      out = std::move(v);
    } else {
      out = v;
    }
    return true;
  } else if constexpr (std::is_same_v<T, StringOrList>) {
    out.items.resize(1);
    if (ReadAs(v, out.items.front())) return true;
    return ReadAs(v, out.items);
  } else if constexpr (IsVector<T>::value) {
    auto items = ArrayOf(v);
    if (!items) return false;
    out.clear();
    out.reserve(items->size());
    for (auto&& item : *items) {
      if (!ReadAs(item, out.emplace_back())) return false;
    }
    return true;
  } else if constexpr (RecordType<T>) {
    return ReadRecordInto(v, out);
  } else {
    static_assert(!sizeof(T), "unsupported JSON record member type");
  }
}

}  // namespace json_internal

// Reads `value` as record type T. Returns nullopt when the value is not an
// object or breaks the record rule (see the top of this file).
template <json_internal::RecordType T>
std::optional<T> ReadRecord(const JsonValue& value) {
  T out{};
  if (!json_internal::ReadRecordInto(value, out)) return std::nullopt;
  return out;
}

// The same, consuming `value`: strings and JsonValue members are moved into
// the record instead of copied. `value` is left valid but unspecified, also
// when the record is unreadable.
template <json_internal::RecordType T>
std::optional<T> ReadRecord(JsonValue&& value) {
  T out{};
  if (!json_internal::ReadRecordInto(value, out)) return std::nullopt;
  return out;
}

// Parses `bytes` as one JSON document and reads it as record type T; nullopt
// when either step fails.
template <json_internal::RecordType T>
std::optional<T> ParseRecord(std::string_view bytes) {
  auto value = ParseJson(bytes);
  if (!value) return std::nullopt;
  return ReadRecord<T>(std::move(*value));
}
// The same for a text read in place when it is padded (see ParseJsonInPlace).
template <json_internal::RecordType T>
std::optional<T> ParseRecordInPlace(const std::string& text) {
  auto value = ParseJsonInPlace(text);
  if (!value) return std::nullopt;
  return ReadRecord<T>(std::move(*value));
}

}  // namespace nimbet
