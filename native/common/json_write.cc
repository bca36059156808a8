// The canonical JSON writer: AppendCanonicalJson and its pieces over a
// JsonValue, and AppendCanonicalDom over a parsed simdjson document. Both
// write the same text for the same document (see json.h for the form); they
// share the string, number and object-order pieces below.
#include "common/json.h"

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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_dom_writer.h"
#include "common/utf8.h"

namespace nimbet {

namespace dom = simdjson::dom;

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
  // The significant digits, at most 17 for a double: kept on the stack, as
  // a std::string of them would go to the heap once past its inline 15.
  std::array<char, 24> digit_buf;
  std::size_t digit_count = 0;
  digit_buf[digit_count++] = text[0];
  if (e > 1) {  // skip the '.'
    std::memcpy(digit_buf.data() + digit_count, text.data() + 2, e - 2);
    digit_count += e - 2;
  }
  const std::string_view digits(digit_buf.data(), digit_count);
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
      out.append(digits.substr(1));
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
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
  return true;
}

namespace {

// An object member of either writer, and its key.
std::string_view KeyOf(const JsonValue::Member* m) { return m->first; }

// The first eight bytes of a key as a big-endian number, zero past its end.
// Keys whose prefixes differ are in the order of their prefixes (a missing
// byte and a NUL both count as zero, so equal prefixes decide nothing), which
// spares most comparisons of a sort of many members their memcmp call.
std::uint64_t KeyPrefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), sizeof bytes));
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

struct DomMember {
  std::string_view key;
  dom::element value;
  std::uint64_t prefix = 0;  // KeyPrefix(key), set before a large sort
};
std::string_view KeyOf(const DomMember& m) { return m.key; }

// Byte order of the keys, for the sort of a large object: DOM members
// compare their prefixes first (set by SetPrefix before the sort).
void SetPrefix(const JsonValue::Member*&) {}
void SetPrefix(DomMember& m) { m.prefix = KeyPrefix(m.key); }
bool KeyLess(const JsonValue::Member* a, const JsonValue::Member* b) { return KeyOf(a) < KeyOf(b); }
bool KeyLess(const DomMember& a, const DomMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.key < b.key;
}

// The members of one object in the order the writers emit them: ascending
// byte order of the keys, stably, so that among equal keys the last in
// document order stays last (the writers keep only that one). Objects of up
// to kSmall members, nearly all of them, are sorted on the stack by insertion
// as they are added. `M` names a member; KeyOf(m) gives its key.
template <class M>
class SortedMembers {
 public:
  // `expected`: how many members will be added, when known.
  explicit SortedMembers(std::size_t expected = 0) {
    if (expected > kSmall) large_.reserve(expected);
  }

  void Add(M m) {
    if (n_ < kSmall) {
      std::size_t j = n_;
      for (; j > 0 && KeyOf(m) < KeyOf(small_[j - 1]); --j) small_[j] = small_[j - 1];
      small_[j] = m;
    } else {
      if (n_ == kSmall) large_.assign(small_.begin(), small_.end());
      large_.push_back(m);
    }
    ++n_;
  }

  // The members in order; valid while this object lives and nothing is added.
  std::span<const M> Get() {
    if (n_ <= kSmall) return std::span<const M>(small_.data(), n_);
    // The first kSmall are sorted already and the rest are in document
    // order, so a stable sort keeps document order among equal keys.
    for (M& m : large_) SetPrefix(m);
    std::stable_sort(large_.begin(), large_.end(),
                     [](const M& a, const M& b) { return KeyLess(a, b); });
    return large_;
  }

 private:
  static constexpr std::size_t kSmall = 16;
  std::array<M, kSmall> small_;
  std::vector<M> large_;
  std::size_t n_ = 0;
};

// Writes an object's sorted members, of equal keys the last only, then closes
// it. `append_member(m, lead)` writes one member with the punctuation before
// its key ('{' or ','); false from it ends the object unwritten.
template <class M, class AppendMember>
bool AppendObject(std::string& out, std::span<const M> sorted, AppendMember append_member) {
  char lead = '{';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && KeyOf(sorted[i + 1]) == KeyOf(sorted[i])) continue;
    if (!append_member(sorted[i], lead)) return false;
    lead = ',';
  }
  out += lead == '{' ? "{}" : "}";
  return true;
}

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
      SortedMembers<const JsonValue::Member*> sorted(members.size());
      for (const JsonValue::Member& m : members) sorted.Add(&m);
      return AppendObject(out, sorted.Get(), [&](const JsonValue::Member* m, char lead) {
        return AppendCheckedJsonString(out, m->first, lead, ':') &&
               AppendValue(out, m->second, depth + 1);
      });
    }
  }
  return false;
}

}  // namespace

void AppendCanonicalDom(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const dom::array array = e.get_array().value_unsafe();
      for (dom::element item : array) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonicalDom(out, item);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      SortedMembers<DomMember> sorted;
      const dom::object object = e.get_object().value_unsafe();
      for (dom::key_value_pair member : object) {
        sorted.Add({member.key, member.value});
      }
      AppendObject(out, sorted.Get(), [&](const DomMember& m, char lead) {
        AppendJsonStringBetween(out, m.key, lead, ':');
        AppendCanonicalDom(out, m.value);
        return true;
      });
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
