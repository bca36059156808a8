#include "common/json.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "common/utf8.h"

namespace nimbet {

namespace {

const JsonValue kNullValue;

constexpr std::string_view kInvalidJson = "invalid json";
constexpr std::string_view kTooDeep = "json nested too deeply";
// A thread's parsers are kept for documents up to this size and dropped
// after larger ones. Parser memory is about 14 bytes per input byte, of which
// only what a document touched is resident, so a kept parser holds at most a
// few MiB; a parser reallocated for every 100 KB document spends a third of
// its time faulting in fresh pages.
constexpr std::size_t kKeptParserCapacity = 256 * 1024;

// ---------------------------------------------------------------------------
// Reading.
//
// simdjson's On Demand API validates UTF-8 for the whole input up front and
// each token as it is visited; the walk below visits every token, so every
// part of the document is checked. The DOM API would be simpler but rejects
// integers beyond 64 bits outright, and those must keep their exact text.

namespace sj = simdjson::ondemand;

// raw_json_token() returns a plain view on a value and a result on a document.
template <class T>
simdjson::error_code RawToken(T&& token_or_result, std::string_view& out) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
    out = token_or_result;
    return simdjson::SUCCESS;
  } else {
    return std::forward<T>(token_or_result).get(out);
  }
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer token simdjson could not hold in 64 bits (20+ digits, or below
// INT64_MIN), without the white space after it. simdjson only classified the
// token, so JSON's integer grammar is checked here (no "01", no "-").
std::optional<std::string_view> BigIntegerText(std::string_view token) {
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  std::size_t i = token.starts_with('-') ? 1 : 0;
  if (i == token.size()) return std::nullopt;
  if (token[i] == '0' && token.size() > i + 1) return std::nullopt;
  for (std::size_t j = i; j < token.size(); ++j) {
    if (token[j] < '0' || token[j] > '9') return std::nullopt;
  }
  return token;
}

// Reads a number. `V` is sj::value or sj::document (a root scalar).
template <class V>
simdjson::error_code ReadNumber(V& v, JsonValue& out) {
  sj::number_type type;
  if (auto err = v.get_number_type().get(type)) return err;
  // simdjson 3.0 reads a root number from a copy cut at 20 bytes, so a
  // 21-character negative integer comes back as a 64-bit integer without
  // its last digit. No 64-bit integer takes more than 20 characters.
  std::string_view token;
  if (auto err = RawToken(v.raw_json_token(), token)) return err;
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  const bool may_fit_64_bits = token.size() <= 20;
  switch (type) {
    case sj::number_type::signed_integer: {
      std::int64_t i;
      if (may_fit_64_bits && !v.get_int64().get(i)) {
        out = JsonValue::Int(i);
        return simdjson::SUCCESS;
      }
      break;
    }
    case sj::number_type::unsigned_integer: {
      std::uint64_t u;
      if (may_fit_64_bits && !v.get_uint64().get(u)) {
        out = JsonValue::Uint(u);
        return simdjson::SUCCESS;
      }
      break;
    }
    case sj::number_type::floating_point_number: {
      double d;
      if (auto err = v.get_double().get(d)) return err;
      out = JsonValue::Double(d);
      return simdjson::SUCCESS;
    }
  }
  // An integer that did not fit 64 bits.
  std::optional<std::string_view> text = BigIntegerText(token);
  if (!text) return simdjson::NUMBER_ERROR;
  out = JsonValue::MakeBigInt(std::string(*text));
  return simdjson::SUCCESS;
}

class Reader {
 public:
  // `depth` is the nesting level of `v` if it is a container (root = 1).
  // Returns false when the document is not JSON; too_deep() then tells why.
  template <class V>
  bool Read(V& v, std::size_t depth, JsonValue& out) {
    sj::json_type type;
    if (Fail(v.type().get(type))) return false;
    switch (type) {
      case sj::json_type::array:
        return ReadArray(v, depth, out);
      case sj::json_type::object:
        return ReadObject(v, depth, out);
      case sj::json_type::number:
        return !Fail(ReadNumber(v, out));
      case sj::json_type::string: {
        std::string_view s;
        if (Fail(v.get_string().get(s))) return false;
        out = JsonValue::String(std::string(s));
        return true;
      }
      case sj::json_type::boolean: {
        bool b;
        if (Fail(v.get_bool().get(b))) return false;
        out = JsonValue::Bool(b);
        return true;
      }
      case sj::json_type::null: {
        bool is_null;
        if (Fail(v.is_null().get(is_null)) || !is_null) return Reject();
        out = JsonValue::Null();
        return true;
      }
    }
    return Reject();
  }

  bool too_deep() const { return too_deep_; }

 private:
  static bool Reject() { return false; }
  static bool Fail(simdjson::error_code err) { return err != simdjson::SUCCESS; }

  template <class V>
  bool ReadArray(V& v, std::size_t depth, JsonValue& out) {
    if (depth > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    sj::array array;
    if (Fail(v.get_array().get(array))) return false;
    JsonValue::Array items;
    for (auto element : array) {
      sj::value item;
      if (Fail(std::move(element).get(item))) return false;
      if (!Read(item, depth + 1, items.emplace_back())) return false;
    }
    out = JsonValue::MakeArray(std::move(items));
    return true;
  }

  template <class V>
  bool ReadObject(V& v, std::size_t depth, JsonValue& out) {
    if (depth > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    sj::object object;
    if (Fail(v.get_object().get(object))) return false;
    JsonValue::Object members;
    for (auto field_result : object) {
      sj::field field;
      if (Fail(std::move(field_result).get(field))) return false;
      std::string_view key;
      if (Fail(field.unescaped_key().get(key))) return false;
      auto& member = members.emplace_back(std::string(key), JsonValue());
      if (!Read(field.value(), depth + 1, member.second)) return false;
    }
    out = JsonValue::MakeObject(std::move(members));
    return true;
  }

  bool too_deep_ = false;
};

// The DOM API runs simdjson's best kernel for the CPU (chosen at run time
// inside libsimdjson), while On Demand is compiled from the header for the
// plain target and so runs its portable fallback. Documents are read with DOM
// first; DOM rejects what the On Demand walk above accepts only for integers
// beyond 64 bits, and any document DOM refuses is read again by that walk,
// which then decides (and names the error) exactly as it always has.
namespace dom = simdjson::dom;

// Nesting DOM itself refuses: with max_depth N simdjson accepts documents
// nested exactly N deep, so deeper than kMaxJsonDepth is refused (the reader
// below and the tests check the bound too).
constexpr std::size_t kDomMaxDepth = kMaxJsonDepth;

class DomReader {
 public:
  // Same contract as Reader::Read. DOM values are already validated, so the
  // only failure left is nesting (which the parser's own bound also stops).
  bool Read(dom::element e, std::size_t depth, JsonValue& out) {
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        if (depth > kMaxJsonDepth) return false;
        const dom::array array = e.get_array().value_unsafe();
        JsonValue::Array items;
        items.reserve(array.size());
        for (dom::element item : array) {
          if (!Read(item, depth + 1, items.emplace_back())) return false;
        }
        out = JsonValue::MakeArray(std::move(items));
        return true;
      }
      case dom::element_type::OBJECT: {
        if (depth > kMaxJsonDepth) return false;
        const dom::object object = e.get_object().value_unsafe();
        JsonValue::Object members;
        members.reserve(object.size());
        for (dom::key_value_pair field : object) {
          auto& member = members.emplace_back(std::string(field.key), JsonValue());
          if (!Read(field.value, depth + 1, member.second)) return false;
        }
        out = JsonValue::MakeObject(std::move(members));
        return true;
      }
      case dom::element_type::INT64:
        out = JsonValue::Int(e.get_int64().value_unsafe());
        return true;
      case dom::element_type::UINT64:
        out = JsonValue::Uint(e.get_uint64().value_unsafe());
        return true;
      case dom::element_type::DOUBLE:
        out = JsonValue::Double(e.get_double().value_unsafe());
        return true;
      case dom::element_type::STRING:
        out = JsonValue::String(std::string(e.get_string().value_unsafe()));
        return true;
      case dom::element_type::BOOL:
        out = JsonValue::Bool(e.get_bool().value_unsafe());
        return true;
      case dom::element_type::NULL_VALUE:
        out = JsonValue::Null();
        return true;
    }
    return false;
  }
};

// One DOM parser per thread, like the On Demand one; it is dropped after a
// large document for the same reason. The returned element points into the
// parser and stays valid until the thread's next parse.
struct DomParse {
  simdjson::error_code error;
  dom::element root;
};

dom::parser& ThreadDomParser() {
  thread_local dom::parser parser;
  return parser;
}

void ShrinkDomParser() {
  dom::parser& parser = ThreadDomParser();
  if (parser.capacity() > kKeptParserCapacity) parser = dom::parser();
}

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// `padded`: the kJsonPadding bytes after `bytes` are readable, so the parser
// reads the text where it is.
DomParse ParseDom(std::string_view bytes, bool padded = false) {
  dom::parser& parser = ThreadDomParser();
  if (parser.max_depth() != kDomMaxDepth) {
    if (parser.allocate(std::max<std::size_t>(parser.capacity(), 1), kDomMaxDepth)) {
      return {simdjson::MEMALLOC, {}};
    }
  }
  // The parser copies the text with memcpy, which must not be handed a null
  // pointer even for zero bytes; an empty view may carry one.
  if (bytes.data() == nullptr) bytes = std::string_view("", 0);
  DomParse result{};
  result.error = parser.parse(bytes.data(), bytes.size(), !padded).get(result.root);
  return result;
}

Result<JsonValue> ParseJsonOnDemand(std::string_view bytes) {
  // On Demand needs SIMDJSON_PADDING readable bytes past the end.
  simdjson::padded_string padded(bytes);
  // One parser per thread saves its allocations on the many small documents
  // (JSON-RPC lines, stream events); a parser grown by a large document is
  // dropped afterwards so the host does not keep its memory.
  thread_local sj::parser parser;
  struct Shrink {
    ~Shrink() {
      if (parser.capacity() > kKeptParserCapacity) parser = sj::parser();
    }
  } shrink;
  sj::document doc;
  if (parser.iterate(padded).get(doc)) return Fail(std::string(kInvalidJson));
  Reader reader;
  JsonValue out;
  bool ok = reader.Read(doc, 1, out);
  if (reader.too_deep()) return Fail(std::string(kTooDeep));
  if (!ok) return Fail(std::string(kInvalidJson));
  if (out.kind() == JsonValue::Kind::kBigInt) {
    // simdjson converted nothing, so it checked nothing after the root
    // scalar: its raw token (with the white space after it) must reach the
    // end of the text.
    std::string_view token;
    if (RawToken(doc.raw_json_token(), token) ||
        token.data() + token.size() != padded.data() + padded.size()) {
      return Fail(std::string(kInvalidJson));
    }
    return out;
  }
  // A root scalar is checked for trailing tokens by simdjson itself; after a
  // root container, any structural index left means trailing content.
  const char* location = nullptr;
  if (!doc.current_location().get(location)) return Fail(std::string(kInvalidJson));
  return out;
}

}  // namespace

namespace {

Result<JsonValue> ParseJsonWith(std::string_view bytes, bool padded) {
  struct Shrink {
    ~Shrink() { ShrinkDomParser(); }
  } shrink;
  const DomParse parsed = ParseDom(bytes, padded);
  if (parsed.error == simdjson::SUCCESS) {
    JsonValue out;
    if (DomReader().Read(parsed.root, 1, out)) return out;
  }
  return ParseJsonOnDemand(bytes);
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view bytes) { return ParseJsonWith(bytes, false); }

Result<JsonValue> ParseJsonInPlace(const std::string& text) {
  return ParseJsonWith(text, text.capacity() - text.size() >= kJsonPadding);
}

void AssignJsonPadded(std::string& out, std::string_view bytes) {
  out.resize_and_overwrite(bytes.size() + kJsonPadding, [&](char* data, std::size_t) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    std::memset(data + bytes.size(), 0, kJsonPadding);
    return bytes.size();
  });
}

void PadForJson(std::string& text) {
  const std::size_t size = text.size();
  text.resize_and_overwrite(size + kJsonPadding, [&](char* data, std::size_t) {
    std::memset(data + size, 0, kJsonPadding);
    return size;
  });
}

// ---------------------------------------------------------------------------
// JsonValue.

JsonValue JsonValue::Uint(std::uint64_t u) {
  JsonValue v;
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v.v_ = static_cast<std::int64_t>(u);
  } else {
    v.v_.emplace<std::uint64_t>(u);
  }
  return v;
}

std::optional<bool> JsonValue::AsBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::AsInt64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::AsUint64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> JsonValue::AsDouble() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::kUint:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::kDouble:
      return std::get<double>(v_);
    case Kind::kBigInt: {
      // Doubles stay finite, so a big integer beyond their range is no double.
      const std::string& text = std::get<BigInt>(v_).text;
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        return std::nullopt;
      }
      return d;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> JsonValue::AsBigInt() const {
  if (auto* b = std::get_if<BigInt>(&v_)) return std::string_view(b->text);
  return std::nullopt;
}

std::optional<std::string_view> JsonValue::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

const JsonValue::Array* JsonValue::AsArray() const { return std::get_if<Array>(&v_); }
const JsonValue::Object* JsonValue::AsObject() const { return std::get_if<Object>(&v_); }
JsonValue::Array* JsonValue::AsArray() { return std::get_if<Array>(&v_); }
JsonValue::Object* JsonValue::AsObject() { return std::get_if<Object>(&v_); }
std::string* JsonValue::MutableString() { return std::get_if<std::string>(&v_); }

const JsonValue* JsonValue::Find(std::string_view key) const {
  const Object* members = AsObject();
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* v = Find(key);
  return v != nullptr ? *v : kNullValue;
}

const JsonValue& JsonValue::At(std::size_t index) const {
  const Array* items = AsArray();
  if (items == nullptr || index >= items->size()) return kNullValue;
  return (*items)[index];
}

JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  Object* members = AsObject();
  if (members == nullptr) members = &v_.emplace<Object>();
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return it->second;
    }
  }
  return members->emplace_back(std::move(key), std::move(value)).second;
}

JsonValue& JsonValue::Push(JsonValue value) {
  Array* items = AsArray();
  if (items == nullptr) items = &v_.emplace<Array>();
  return items->emplace_back(std::move(value));
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

constexpr bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte at or after `i` that needs an escape (with
// kStopAtNonAscii, or has the high bit set), or the size. Text is mostly long
// runs that need none: they are skipped eight bytes at a time with the "has a
// byte below 0x20" and "has a byte equal to" word tests, whose lowest flagged
// byte is exact (bytes of multi-byte UTF-8 sequences have the high bit set and
// pass both).
template <bool kStopAtNonAscii>
std::size_t NextSpecialPortable(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where SSE2 is available (every x86-64).
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    int mask = _mm_movemask_epi8(hits);
    if constexpr (kStopAtNonAscii) mask |= _mm_movemask_epi8(v);
    if (mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    std::uint64_t hits = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                          ((backslash - kOnes) & ~backslash)) &
                         kHighs;
    // Flagging the high-bit bytes as well keeps the lowest flag exact: the
    // word tests only ever flag falsely above a byte they flag truly.
    if constexpr (kStopAtNonAscii) hits |= w & kHighs;
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (NeedsEscape(c) || (kStopAtNonAscii && c >= 0x80)) break;
  }
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same scan 32 bytes at a time, compiled for AVX2 alone and only called
// when the CPU has it (the module itself targets plain x86-64).
template <bool kStopAtNonAscii>
__attribute__((target("avx2"))) std::size_t NextSpecialAvx2(std::string_view s, std::size_t i) {
  const __m256i below = _mm256_set1_epi8(0x1F);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    const __m256i hits = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, below), v),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    if constexpr (kStopAtNonAscii) mask |= static_cast<unsigned>(_mm256_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return NextSpecialPortable<kStopAtNonAscii>(s, i);
}

const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

template <bool kStopAtNonAscii>
std::size_t NextSpecial(std::string_view s, std::size_t i) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2 && s.size() - i >= 32) return NextSpecialAvx2<kStopAtNonAscii>(s, i);
#endif
  return NextSpecialPortable<kStopAtNonAscii>(s, i);
}

constexpr char kHex[] = "0123456789abcdef";

// Appends the escape sequence for byte `c` (one that NeedsEscape).
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Short text that needs no escape goes out with its quotes and punctuation
// (none when 0) in a single append: most keys and many values are like that.
constexpr std::size_t kShortJsonString = 48;
void AppendShortJsonString(std::string& out, std::string_view s, char before, char after) {
  char buf[kShortJsonString + 4];
  std::size_t n = 0;
  if (before != 0) buf[n++] = before;
  buf[n++] = '"';
  std::memcpy(buf + n, s.data(), s.size());
  n += s.size();
  buf[n++] = '"';
  if (after != 0) buf[n++] = after;
  out.append(buf, n);
}

// AppendJsonString that also checks UTF-8 in the same pass; returns false
// (with a partial text appended) when `s` is not valid UTF-8. `before` and
// `after` (none when 0) are punctuation written around the string, so the
// many short keys and values that need no escape cost a single append.
bool AppendCheckedJsonString(std::string& out, std::string_view s, char before = 0,
                             char after = 0) {
  if (s.size() <= kShortJsonString && NextSpecial<true>(s, 0) == s.size()) {
    AppendShortJsonString(out, s, before, after);
    return true;
  }
  out.reserve(out.size() + s.size() + 4);
  if (before != 0) out.push_back(before);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied verbatim
  std::size_t i = NextSpecial<true>(s, 0);
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s.substr(i));
      if (n == 0) return false;
      i = NextSpecial<true>(s, i + n);
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendEscape(out, c);
    run = i + 1;
    i = NextSpecial<true>(s, run);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  if (after != 0) out.push_back(after);
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied verbatim
  for (std::size_t i = NextSpecial<false>(utf8, 0); i < utf8.size();
       i = NextSpecial<false>(utf8, i + 1)) {
    out.append(utf8.data() + run, i - run);
    AppendEscape(out, static_cast<unsigned char>(utf8[i]));
    run = i + 1;
  }
  out.append(utf8.data() + run, utf8.size() - run);
  out.push_back('"');
}

namespace {

// AppendJsonString for text known to be valid UTF-8, with the punctuation
// before and after it (none when 0): the many short keys and values that need
// no escape cost a single append.
void AppendJsonStringBetween(std::string& out, std::string_view s, char before, char after) {
  if (s.size() <= kShortJsonString && NextSpecial<false>(s, 0) == s.size()) {
    AppendShortJsonString(out, s, before, after);
    return;
  }
  if (before != 0) out.push_back(before);
  AppendJsonString(out, s);
  if (after != 0) out.push_back(after);
}

}  // namespace

bool AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  std::array<char, 64> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view text(buf.data(), end - buf.data());
  if (text.starts_with('-')) {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));  // skip the '.'
  int exp10 = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp10);
  // The value is 0.DIGITS * 10^point, i.e. `point` digits before the dot.
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (d == 0) {
    out += "0.0";
  } else if (point > 16 || point < -4) {
    // Exponent form outside 1e-5 <= |d| < 1e16.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exp10);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
  return true;
}

namespace {

void AppendInteger(std::string& out, auto i) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

bool AppendValue(std::string& out, const JsonValue& v, std::size_t depth) {
  if (depth > kMaxJsonWriteDepth) return false;
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return true;
    case JsonValue::Kind::kBool:
      out += *v.AsBool() ? "true" : "false";
      return true;
    case JsonValue::Kind::kInt:
      AppendInteger(out, *v.AsInt64());
      return true;
    case JsonValue::Kind::kUint:
      AppendInteger(out, *v.AsUint64());
      return true;
    case JsonValue::Kind::kDouble:
      return AppendJsonDouble(out, *v.AsDouble());
    case JsonValue::Kind::kBigInt:
      out += *v.AsBigInt();
      return true;
    case JsonValue::Kind::kString: {
      return AppendCheckedJsonString(out, *v.AsString());
    }
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : *v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case JsonValue::Kind::kObject: {
      const JsonValue::Object& members = *v.AsObject();
      // Small objects are sorted on the stack; insertion sort and
      // stable_sort are both stable, so among equal keys the last in
      // document order stays last.
      constexpr std::size_t kSmall = 16;
      std::array<const JsonValue::Member*, kSmall> small;
      std::vector<const JsonValue::Member*> large;
      std::span<const JsonValue::Member*> sorted;
      if (members.size() <= kSmall) {
        sorted = std::span(small.data(), members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
          std::size_t j = i;
          for (; j > 0 && members[i].first < sorted[j - 1]->first; --j) sorted[j] = sorted[j - 1];
          sorted[j] = &members[i];
        }
      } else {
        large.reserve(members.size());
        for (const auto& m : members) large.push_back(&m);
        std::stable_sort(large.begin(), large.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
        sorted = large;
      }
      // Each key comes with the punctuation before it ('{' or ',') and ':'.
      char lead = '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
        if (!AppendCheckedJsonString(out, sorted[i]->first, lead, ':')) return false;
        lead = ',';
        if (!AppendValue(out, sorted[i]->second, depth + 1)) return false;
      }
      out += lead == '{' ? "{}" : "}";
      return true;
    }
  }
  return false;
}

// Canonical text straight from a DOM document. DOM values are validated
// (strings are UTF-8, doubles finite) and nested at most kMaxJsonDepth deep
// (the parser's bound), so nothing here can fail.
void AppendDom(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const dom::array array = e.get_array().value_unsafe();
      for (dom::element item : array) {
        if (!first) out.push_back(',');
        first = false;
        AppendDom(out, item);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      // As in AppendValue: sorted stably, so of equal keys the last in
      // document order is the one written.
      constexpr std::size_t kSmall = 16;
      struct Field {
        std::string_view key;
        dom::element value;
      };
      std::array<Field, kSmall> small;
      std::vector<Field> large;
      std::size_t n = 0;
      const dom::object object = e.get_object().value_unsafe();
      for (dom::key_value_pair member : object) {
        const Field field{member.key, member.value};
        if (n < kSmall) {
          std::size_t j = n;
          for (; j > 0 && field.key < small[j - 1].key; --j) small[j] = small[j - 1];
          small[j] = field;
        } else {
          if (n == kSmall) large.assign(small.begin(), small.end());
          large.push_back(field);
        }
        ++n;
      }
      std::span<const Field> sorted(small.data(), std::min(n, kSmall));
      if (n > kSmall) {
        // The first kSmall are already sorted; the rest are in document
        // order, and a stable sort keeps both orders among equal keys.
        std::stable_sort(large.begin(), large.end(),
                         [](const auto& a, const auto& b) { return a.key < b.key; });
        sorted = large;
      }
      // Each key comes with the punctuation before it ('{' or ',') and ':'.
      char lead = '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1].key == sorted[i].key) continue;
        AppendJsonStringBetween(out, sorted[i].key, lead, ':');
        lead = ',';
        AppendDom(out, sorted[i].value);
      }
      out += lead == '{' ? "{}" : "}";
      return;
    }
    case dom::element_type::INT64:
      AppendInteger(out, e.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      AppendInteger(out, e.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      AppendJsonDouble(out, e.get_double().value_unsafe());
      return;
    case dom::element_type::STRING:
      AppendJsonStringBetween(out, e.get_string().value_unsafe(), 0, 0);
      return;
    case dom::element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case dom::element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

JsonValue::Kind DomKind(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return JsonValue::Kind::kArray;
    case dom::element_type::OBJECT:
      return JsonValue::Kind::kObject;
    case dom::element_type::INT64:
      return JsonValue::Kind::kInt;
    case dom::element_type::UINT64:
      return JsonValue::Kind::kUint;
    case dom::element_type::DOUBLE:
      return JsonValue::Kind::kDouble;
    case dom::element_type::STRING:
      return JsonValue::Kind::kString;
    case dom::element_type::BOOL:
      return JsonValue::Kind::kBool;
    case dom::element_type::NULL_VALUE:
      break;
  }
  return JsonValue::Kind::kNull;
}

}  // namespace

bool ReadJsonObjectMembers(std::string_view bytes, std::span<const std::string_view> keys,
                           std::span<JsonMemberText> out) {
  for (JsonMemberText& m : out) {
    m.kind.reset();
    m.text.clear();
  }
  {
    struct Shrink {
      ~Shrink() { ShrinkDomParser(); }
    } shrink;
    const DomParse parsed = ParseDom(bytes);
    if (parsed.error == simdjson::SUCCESS) {
      dom::object object;
      if (parsed.root.get_object().get(object)) return false;
      // The last member of each name is the one that counts.
      constexpr std::size_t kFewKeys = 8;
      std::array<std::optional<dom::element>, kFewKeys> few;
      std::vector<std::optional<dom::element>> many;
      std::span<std::optional<dom::element>> found(few.data(), keys.size());
      if (keys.size() > kFewKeys) {
        many.resize(keys.size());
        found = many;
      }
      for (dom::key_value_pair field : object) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (field.key == keys[i]) found[i] = field.value;
        }
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!found[i]) continue;
        const dom::element value = *found[i];
        out[i].kind = DomKind(value.type());
        if (*out[i].kind == JsonValue::Kind::kString) {
          out[i].text.assign(value.get_string().value_unsafe());
        } else {
          // A container's text is about as long as its source, which the
          // line bounds: one allocation instead of a doubling series.
          std::string& text = out[i].text;
          if (value.is_object() || value.is_array()) text.reserve(bytes.size());
          AppendDom(text, value);
          // A small member of a long line does not keep the line's room.
          if (text.capacity() / 2 > text.size() + 64) text.shrink_to_fit();
        }
      }
      return true;
    }
  }
  // DOM refused it; the full reader decides, as for ParseJson.
  Result<JsonValue> doc = ParseJsonOnDemand(bytes);
  if (!doc || !doc->is_object()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const JsonValue* member = doc->Find(keys[i]);
    if (member == nullptr) continue;
    out[i].kind = member->kind();
    if (auto s = member->AsString()) {
      out[i].text.assign(*s);
    } else {
      AppendCanonicalJson(out[i].text, *member);
    }
  }
  return true;
}

bool AppendCanonicalJson(std::string& out, const JsonValue& value) {
  return AppendValue(out, value, 0);
}

std::optional<std::string> ToCanonicalJson(const JsonValue& value, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  if (!AppendCanonicalJson(out, value)) return std::nullopt;
  return out;
}

}  // namespace nimbet
