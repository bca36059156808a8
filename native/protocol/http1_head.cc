#include "protocol/http1_head.h"

#include <array>
#include <cstring>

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

enum class Step { kOk, kMore, kBad };

// A cursor over the head bytes. Every reader either advances past what it
// accepted (kOk), or reports that the bytes ran out (kMore) or disagree with
// the grammar (kBad).
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }

  // Advances over bytes of class `cls`; returns the run.
  std::string_view Span(unsigned char cls) {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && (kClasses[Peek()] & cls)) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // Span for kFieldByte or kTargetByte. Values and targets are long runs of
  // visible ASCII, so eight bytes at a time are first tested for a byte below
  // `lowest` (0x20 for field bytes, 0x21 for targets) or equal to DEL; the
  // per-byte table decides from the first word that holds one (HTAB in a value
  // included).
  std::string_view WideSpan(unsigned char cls, unsigned char lowest) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t below = kOnes * lowest;
    const std::size_t start = pos_;
    while (pos_ + 8 <= in_.size()) {
      std::uint64_t word;
      std::memcpy(&word, in_.data() + pos_, 8);
      const std::uint64_t del = word ^ (kOnes * 0x7F);
      // Classic "has a byte less than n" and "has a zero byte" tests; bytes
      // with the high bit set (obs-text) pass both.
      if ((((word - below) & ~word) | ((del - kOnes) & ~del)) & kHighs) break;
      pos_ += 8;
    }
    while (pos_ < in_.size() && (kClasses[Peek()] & cls)) ++pos_;
    return in_.substr(start, pos_ - start);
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

  // CR LF or a bare LF.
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
  std::size_t pos_ = 0;
};

#define NIMBET_TRY(expr)                              \
  do {                                                \
    if (Step s_ = (expr); s_ != Step::kOk) return s_; \
  } while (0)

Step Version(Cursor& c, ParsedHead& head) {
  NIMBET_TRY(c.Literal("HTTP/1."));
  unsigned minor = 0;
  NIMBET_TRY(c.Digit(minor));
  head.minor_version = static_cast<std::uint8_t>(minor);
  return Step::kOk;
}

Step RequestLine(Cursor& c, ParsedHead& head) {
  // Empty lines before a request line are ignored (RFC 9112 section 2.2).
  while (c.AtLineEnd()) NIMBET_TRY(c.LineEnd());
  if (c.AtEnd()) return Step::kMore;
  head.method = c.Span(kTchar);
  if (c.AtEnd()) return Step::kMore;
  if (head.method.empty()) return Step::kBad;
  NIMBET_TRY(c.Byte(' '));
  head.target = c.WideSpan(kTargetByte, 0x21);
  if (c.AtEnd()) return Step::kMore;
  if (head.target.empty()) return Step::kBad;
  NIMBET_TRY(c.Byte(' '));
  NIMBET_TRY(Version(c, head));
  return c.LineEnd();
}

Step StatusLine(Cursor& c, ParsedHead& head) {
  NIMBET_TRY(Version(c, head));
  NIMBET_TRY(c.Byte(' '));
  unsigned status = 0;
  for (int i = 0; i < 3; ++i) NIMBET_TRY(c.Digit(status));
  head.status = static_cast<std::uint16_t>(status);
  if (c.AtEnd()) return Step::kMore;
  if (!c.AtLineEnd()) {
    NIMBET_TRY(c.Byte(' '));
    c.Span(kFieldByte);  // reason phrase, ignored
  }
  return c.LineEnd();
}

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Header lines up to and including the blank line.
Step Fields(Cursor& c, std::span<HeadField> slots, ParsedHead& head, bool& too_many) {
  for (;;) {
    if (c.AtEnd()) return Step::kMore;
    if (c.AtLineEnd()) return c.LineEnd();
    // A leading SP or HTAB is obsolete line folding (or white space between
    // the start line and the first field): both are smuggling vectors.
    const std::string_view name = c.Span(kTchar);
    if (c.AtEnd()) return Step::kMore;
    if (name.empty()) return Step::kBad;
    NIMBET_TRY(c.Byte(':'));
    if (head.field_count == slots.size()) {
      too_many = true;
      return Step::kBad;
    }
    const std::string_view value = TrimOws(c.WideSpan(kFieldByte, 0x20));
    NIMBET_TRY(c.LineEnd());
    slots[head.field_count++] = HeadField{name, value};
  }
}

}  // namespace

HeadStatus ParseHead(std::string_view bytes, bool is_request, std::span<HeadField> slots,
                     ParsedHead& head) {
  head = ParsedHead{};
  Cursor c(bytes);
  bool too_many = false;
  Step s = is_request ? RequestLine(c, head) : StatusLine(c, head);
  if (s == Step::kOk) s = Fields(c, slots, head, too_many);
  switch (s) {
    case Step::kOk:
      head.length = c.pos();
      return HeadStatus::kComplete;
    case Step::kMore:
      return HeadStatus::kIncomplete;
    case Step::kBad:
      break;
  }
  return too_many ? HeadStatus::kTooManyHeaders : HeadStatus::kInvalid;
}

}  // namespace nimbet
