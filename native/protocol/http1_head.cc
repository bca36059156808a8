#include "protocol/http1_head.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbet {
namespace {

enum CharClass : unsigned char {
  kTchar = 1,       // token character (RFC 9110 section 5.6.2)
  kTargetByte = 2,  // request-target byte: visible ASCII or 0x80-0xFF
  kFieldByte = 4,   // field value / reason phrase byte: HTAB, SP, VCHAR, obs-text
};

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= kTargetByte | kFieldByte;
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kTargetByte | kFieldByte;
  t[' '] |= kFieldByte;
  t['\t'] |= kFieldByte;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTchar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTchar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTchar;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kTchar;
  return t;
}();

// The end of the run of bytes of class `cls` in `in` from `pos`, four table
// lookups per test while four bytes remain.
std::size_t SpanEnd(std::string_view in, std::size_t pos, unsigned char cls) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  while (pos + 4 <= in.size() &&
         (kClasses[p[pos]] & kClasses[p[pos + 1]] & kClasses[p[pos + 2]] & kClasses[p[pos + 3]] &
          cls)) {
    pos += 4;
  }
  while (pos < in.size() && (kClasses[p[pos]] & cls)) ++pos;
  return pos;
}

// SpanEnd(kTchar). Methods and header names are mostly letters, digits and
// hyphens, so where SSE2 is available sixteen bytes at a time are tested for
// those; the table decides from the first byte that is none of them.
std::size_t TokenEnd(std::string_view in, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (pos + 16 <= in.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    // Unsigned range tests: v - lo <= hi - lo exactly when the saturating
    // subtraction of (hi - lo) leaves zero. Setting 0x20 folds upper case
    // onto lower case without folding anything else onto a letter.
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmpeq_epi8(
        _mm_subs_epu8(_mm_sub_epi8(lower, _mm_set1_epi8('a')), _mm_set1_epi8(25)), zero);
    const __m128i digit = _mm_cmpeq_epi8(
        _mm_subs_epu8(_mm_sub_epi8(x, _mm_set1_epi8('0')), _mm_set1_epi8(9)), zero);
    const __m128i hyphen = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
    const auto usual = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), hyphen)));
    if (usual == 0xFFFF) {
      pos += 16;
      continue;
    }
    pos += static_cast<std::size_t>(std::countr_one(usual));
    if (!(kClasses[static_cast<unsigned char>(in[pos])] & kTchar)) return pos;
    ++pos;
  }
#endif
  return SpanEnd(in, pos, kTchar);
}

// SpanEnd for kFieldByte or kTargetByte. Values and targets are long runs of
// visible ASCII, so sixteen bytes at a time (SSE2), then eight, are tested for
// a byte below `lowest` (0x20 for field bytes, 0x21 for targets) or equal to
// DEL; the first such byte ends the run unless the table admits it (HTAB in a
// value).
std::size_t WideEnd(std::string_view in, std::size_t pos, unsigned char cls, unsigned char lowest) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t below = kOnes * lowest;
#if defined(__SSE2__)
  const __m128i ceiling = _mm_set1_epi8(static_cast<char>(lowest - 1));
  while (pos + 16 <= in.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    // Unsigned x < lowest exactly when max(x, lowest - 1) is lowest - 1.
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, ceiling), ceiling);
    const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, del)));
    if (hits == 0) {
      pos += 16;
      continue;
    }
    pos += static_cast<std::size_t>(std::countr_zero(hits));
    if (!(kClasses[static_cast<unsigned char>(in[pos])] & cls)) return pos;
    ++pos;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= in.size()) {
      std::uint64_t word;
      std::memcpy(&word, in.data() + pos, 8);
      const std::uint64_t del = word ^ (kOnes * 0x7F);
      // Classic "has a byte less than n" and "has a zero byte" tests; bytes
      // with the high bit set (obs-text) pass both. Borrows may mark bytes
      // above the first hit, never below it, so the lowest mark is exact.
      const std::uint64_t hits = (((word - below) & ~word) | ((del - kOnes) & ~del)) & kHighs;
      if (hits == 0) {
        pos += 8;
        continue;
      }
      pos += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      if (!(kClasses[static_cast<unsigned char>(in[pos])] & cls)) return pos;
      ++pos;
    }
  }
  return SpanEnd(in, pos, cls);
}

enum class Step { kOk, kMore, kBad };

// A cursor over the head bytes. Every reader either advances past what it
// accepted (kOk), or reports that the bytes ran out (kMore) or disagree with
// the grammar (kBad).
class Cursor {
 public:
  Cursor(std::string_view in, std::size_t pos) : in_(in), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }
  void Skip() { ++pos_; }

  void Span(unsigned char cls) { pos_ = SpanEnd(in_, pos_, cls); }
  void TokenSpan() { pos_ = TokenEnd(in_, pos_); }
  void WideSpan(unsigned char cls, unsigned char lowest) {
    pos_ = WideEnd(in_, pos_, cls, lowest);
  }

  Step Byte(char expected) {
    if (AtEnd()) return Step::kMore;
    if (in_[pos_] != expected) return Step::kBad;
    ++pos_;
    return Step::kOk;
  }

  Step Literal(std::string_view text) {
    for (char c : text) {
      if (Step s = Byte(c); s != Step::kOk) return s;
    }
    return Step::kOk;
  }

  Step Digit(unsigned& value) {
    if (AtEnd()) return Step::kMore;
    const unsigned char c = Peek();
    if (c < '0' || c > '9') return Step::kBad;
    value = value * 10 + (c - '0');
    ++pos_;
    return Step::kOk;
  }

  // CR LF or a bare LF; the cursor does not move unless the answer is kOk.
  Step LineEnd() {
    if (AtEnd()) return Step::kMore;
    if (in_[pos_] == '\n') {
      ++pos_;
      return Step::kOk;
    }
    if (in_[pos_] != '\r') return Step::kBad;
    if (pos_ + 1 >= in_.size()) return Step::kMore;
    if (in_[pos_ + 1] != '\n') return Step::kBad;
    pos_ += 2;
    return Step::kOk;
  }

  bool AtLineEnd() const { return !AtEnd() && (in_[pos_] == '\r' || in_[pos_] == '\n'); }

 private:
  std::string_view in_;
  std::size_t pos_;
};

// "HTTP/1." and the minor version digit.
Step Version(Cursor& c, std::uint8_t& minor_version) {
  if (Step s = c.Literal("HTTP/1."); s != Step::kOk) return s;
  unsigned minor = 0;
  if (Step s = c.Digit(minor); s != Step::kOk) return s;
  minor_version = static_cast<std::uint8_t>(minor);
  return Step::kOk;
}

// Three digits.
Step StatusCode(Cursor& c, std::uint16_t& status) {
  unsigned value = 0;
  for (int i = 0; i < 3; ++i) {
    if (Step s = c.Digit(value); s != Step::kOk) return s;
  }
  status = static_cast<std::uint16_t>(value);
  return Step::kOk;
}

// The run [at, end) of `in` without leading and trailing SP and HTAB.
HeadSpan TrimOws(std::string_view in, std::size_t at, std::size_t end) {
  while (at < end && (in[at] == ' ' || in[at] == '\t')) ++at;
  while (end > at && (in[end - 1] == ' ' || in[end - 1] == '\t')) --end;
  return HeadSpan{at, end - at};
}

// Field tables above this many entries are not kept between heads, so one
// head under a raised max_headers does not pin its table for the parser's life.
constexpr std::size_t kKeptFields = 256;

}  // namespace

HeadScanner::HeadScanner(bool is_request, std::uint64_t max_fields)
    : is_request_(is_request),
      max_fields_(max_fields),
      phase_(Phase::kStart) {}

void HeadScanner::Reset() {
  phase_ = Phase::kStart;
  pos_ = 0;
  mark_ = 0;
  name_ = {};
  length_ = 0;
  method_ = {};
  target_ = {};
  status_ = 0;
  minor_version_ = 0;
  fields_.clear();
  if (fields_.capacity() > kKeptFields) fields_.shrink_to_fit();
}

std::size_t HeadScanner::ReadFieldLines(std::string_view in, std::size_t pos) {
  // Most of a head is header lines that are already whole in view: each is
  // read here in one pass, name, colon, value and line end, without stepping
  // through the phases and saving where they stand after every run. A line
  // cut short by the end of the input leaves the phases where they would
  // stand. Anything else (the blank line, a line breaking a rule, one over the
  // limit) stops the pass at the start of its line, and the phases read it
  // from its first byte: they give every other answer, so what the pass
  // accepts is exactly what they accept.
  if (fields_.capacity() == 0) fields_.reserve(std::min<std::uint64_t>(max_fields_, 32));
  while (pos < in.size() && fields_.size() < max_fields_) {
    const std::size_t name_end = TokenEnd(in, pos);
    if (name_end == pos) break;
    if (name_end == in.size()) {
      // The input ends in the name: resume there, as the phases would.
      phase_ = Phase::kName;
      mark_ = pos;
      return name_end;
    }
    if (in[name_end] != ':') break;
    // The value run ends at the first byte that is no field byte: the line end.
    const std::size_t end = WideEnd(in, name_end + 1, kFieldByte, 0x20);
    std::size_t next = end + 1;
    if (next >= in.size() && (end == in.size() || in[end] == '\r')) {
      // The input ends in the value or between CR and LF: resume at the end
      // of the value run, as the phases would.
      phase_ = Phase::kValue;
      name_ = HeadSpan{pos, name_end - pos};
      mark_ = name_end + 1;
      return end;
    }
    if (in[end] == '\r') {
      if (in[next] != '\n') break;
      ++next;
    } else if (in[end] != '\n') {
      break;
    }
    std::size_t at = name_end + 1;
    while (at < end && (in[at] == ' ' || in[at] == '\t')) ++at;
    std::size_t value_end = end;
    while (value_end > at && (in[value_end - 1] == ' ' || in[value_end - 1] == '\t')) --value_end;
    fields_.push_back(HeadFieldSpan{HeadSpan{pos, name_end - pos}, HeadSpan{at, value_end - at}});
    pos = next;
  }
  return pos;
}

HeadStatus HeadScanner::Pause(std::size_t pos) {
  pos_ = pos;
  return HeadStatus::kIncomplete;
}

HeadStatus HeadScanner::Scan(std::string_view in) {
  Cursor c(in, pos_);
  for (;;) {
    switch (phase_) {
      case Phase::kStart:
        // Empty lines before a request line are ignored (RFC 9112 section
        // 2.2). Servers send them before a status line too (an extra CR LF
        // after an interim 100 Continue response), and a response parser
        // that refused them would lose the real response that follows.
        if (c.AtEnd()) return Pause(c.pos());
        if (c.AtLineEnd()) {
          const Step s = c.LineEnd();
          if (s == Step::kMore) return Pause(c.pos());
          if (s == Step::kBad) return HeadStatus::kInvalid;
          continue;
        }
        mark_ = c.pos();
        if (!is_request_) {
          phase_ = Phase::kStatusLine;
          continue;
        }
        phase_ = Phase::kMethod;
        [[fallthrough]];

      case Phase::kMethod:
        c.TokenSpan();
        if (c.AtEnd()) return Pause(c.pos());
        if (c.pos() == mark_) return HeadStatus::kInvalid;
        method_ = HeadSpan{mark_, c.pos() - mark_};
        if (c.Peek() != ' ') return HeadStatus::kInvalid;
        c.Skip();
        mark_ = c.pos();
        phase_ = Phase::kTarget;
        [[fallthrough]];

      case Phase::kTarget:
        c.WideSpan(kTargetByte, 0x21);
        if (c.AtEnd()) return Pause(c.pos());
        if (c.pos() == mark_) return HeadStatus::kInvalid;
        target_ = HeadSpan{mark_, c.pos() - mark_};
        if (c.Peek() != ' ') return HeadStatus::kInvalid;
        c.Skip();
        mark_ = c.pos();
        phase_ = Phase::kRequestVersion;
        [[fallthrough]];

      case Phase::kRequestVersion: {
        const Step s = Version(c, minor_version_);
        if (s == Step::kMore) return Pause(mark_);
        if (s == Step::kBad) return HeadStatus::kInvalid;
        phase_ = Phase::kStartLineEnd;
        continue;
      }

      case Phase::kStatusLine: {
        Step s = Version(c, minor_version_);
        if (s == Step::kOk) s = c.Byte(' ');
        if (s == Step::kOk) s = StatusCode(c, status_);
        if (s == Step::kOk && c.AtEnd()) s = Step::kMore;
        if (s == Step::kMore) return Pause(mark_);
        if (s == Step::kBad) return HeadStatus::kInvalid;
        if (c.AtLineEnd()) {
          phase_ = Phase::kStartLineEnd;
          continue;
        }
        if (c.Peek() != ' ') return HeadStatus::kInvalid;
        c.Skip();
        phase_ = Phase::kReason;
        [[fallthrough]];
      }

      case Phase::kReason:
        c.Span(kFieldByte);  // the reason phrase is not kept
        if (c.AtEnd()) return Pause(c.pos());
        phase_ = Phase::kStartLineEnd;
        [[fallthrough]];

      case Phase::kStartLineEnd: {
        const Step s = c.LineEnd();
        if (s == Step::kMore) return Pause(c.pos());
        if (s == Step::kBad) return HeadStatus::kInvalid;
        phase_ = Phase::kFieldStart;
        [[fallthrough]];
      }

      case Phase::kFieldStart:
        c.Seek(ReadFieldLines(in, c.pos()));
        if (phase_ != Phase::kFieldStart) return Pause(c.pos());
        if (c.AtEnd()) return Pause(c.pos());
        if (c.AtLineEnd()) {
          const Step s = c.LineEnd();
          if (s == Step::kMore) return Pause(c.pos());
          if (s == Step::kBad) return HeadStatus::kInvalid;
          pos_ = c.pos();
          length_ = c.pos();
          return HeadStatus::kComplete;
        }
        // A leading SP or HTAB is obsolete line folding (or white space
        // between the start line and the first field): both are smuggling
        // vectors, and neither is a token character.
        mark_ = c.pos();
        phase_ = Phase::kName;
        [[fallthrough]];

      case Phase::kName:
        c.TokenSpan();
        if (c.AtEnd()) return Pause(c.pos());
        if (c.pos() == mark_) return HeadStatus::kInvalid;
        if (c.Peek() != ':') return HeadStatus::kInvalid;
        if (fields_.size() >= max_fields_) return HeadStatus::kTooManyHeaders;
        name_ = HeadSpan{mark_, c.pos() - mark_};
        c.Skip();
        mark_ = c.pos();
        phase_ = Phase::kValue;
        [[fallthrough]];

      case Phase::kValue: {
        c.WideSpan(kFieldByte, 0x20);
        const std::size_t end = c.pos();
        const Step s = c.LineEnd();
        if (s == Step::kMore) return Pause(end);
        if (s == Step::kBad) return HeadStatus::kInvalid;
        // Most heads carry a few dozen lines: one allocation covers them.
        if (fields_.capacity() == 0) fields_.reserve(std::min<std::uint64_t>(max_fields_, 32));
        fields_.push_back(HeadFieldSpan{name_, TrimOws(in, mark_, end)});
        phase_ = Phase::kFieldStart;
        continue;
      }
    }
  }
}

HeadStatus ParseHead(std::string_view bytes, bool is_request, std::span<HeadField> slots,
                     ParsedHead& head) {
  head = ParsedHead{};
  HeadScanner scanner(is_request, slots.size());
  const HeadStatus status = scanner.Scan(bytes);
  if (status != HeadStatus::kComplete) return status;
  head.method = scanner.method().In(bytes);
  head.target = scanner.target().In(bytes);
  head.status = scanner.status();
  head.minor_version = scanner.minor_version();
  head.length = scanner.length();
  for (const HeadFieldSpan& f : scanner.fields()) {
    slots[head.field_count++] = HeadField{f.name.In(bytes), f.value.In(bytes)};
  }
  return HeadStatus::kComplete;
}

}  // namespace nimbet
