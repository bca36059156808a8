#include "pii/digit_run.h"

#include <algorithm>
#include <bit>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"

namespace nimbet::pii {
namespace {

// Consumes `prefix` from the front of `rest`.
bool Take(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

// Consumes a count "{n}" or "{m,n}" (m <= n).
bool TakeCount(std::string_view& rest, std::size_t& low, std::size_t& high) {
  if (!Take(rest, "{")) return false;
  auto number = [&rest](std::size_t& out) {
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  };
  if (!number(low)) return false;
  high = low;
  if (Take(rest, ",") && !number(high)) return false;
  return Take(rest, "}") && low <= high;
}

// Consumes a class "[...]" of plain ASCII characters that are not word
// characters (a hyphen only first or last, where it stands for itself).
bool TakeSeparatorClass(std::string_view& rest, std::bitset<128>& out) {
  if (!Take(rest, "[")) return false;
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos || close == 0) return false;
  const std::string_view body = rest.substr(0, close);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!IsAscii(c) || IsAsciiWordChar(c) || c < 0x20 || c == '\\' || c == '[' || c == '^') {
      return false;
    }
    if (c == '-' && i != 0 && i + 1 != body.size()) return false;
    out.set(static_cast<unsigned char>(c));
  }
  rest.remove_prefix(close + 1);
  return true;
}

}  // namespace

std::size_t NextDigit(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const char* bytes = text.data();
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  while (pos + 16 <= n) {
    // c - '0' is at most 9, unsigned, exactly for the digits.
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos)), zero);
    const int digits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v));
    if (digits != 0) return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(digits)));
    pos += 16;
  }
#endif
  while (pos < n && !IsAsciiDigit(text[pos])) ++pos;
  return pos;
}

std::optional<DigitRunShape> ParseDigitRunShape(std::string_view pattern) {
  std::string_view rest = pattern;
  if (!Take(rest, R"(\b[0-9])")) return std::nullopt;
  DigitRunShape shape;
  std::size_t low = 0;
  std::size_t high = 0;
  if (Take(rest, "(?:")) {
    // \b[0-9](?:[S]?[0-9]){m,n}\b
    if (!TakeSeparatorClass(rest, shape.separators) || !Take(rest, "?[0-9])") ||
        !TakeCount(rest, low, high)) {
      return std::nullopt;
    }
    shape.min_repeats = low;
    shape.max_repeats = high;
  } else {
    // \b[0-9]{n}\b: the first digit is already taken.
    if (!TakeCount(rest, low, high) || low == 0) return std::nullopt;
    shape.min_repeats = low - 1;
    shape.max_repeats = high - 1;
  }
  if (rest != R"(\b)") return std::nullopt;
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    shape.classes[b] = !IsAscii(c)                ? DigitRunShape::kNonAscii
                       : IsAsciiDigit(c)          ? DigitRunShape::kDigit
                       : shape.separators.test(b) ? DigitRunShape::kSeparator
                                                  : DigitRunShape::kOther;
  }
  return shape;
}

DigitRunMatch MatchDigitRunAt(const DigitRunShape& shape, std::string_view text,
                              std::size_t start) {
  const std::size_t n = text.size();
  if (start >= n || !IsAsciiDigit(text[start])) return {};
  if (start > 0) {
    // The boundary before a digit needs a non-word character there.
    const char before = text[start - 1];
    if (!IsAscii(before)) return {DigitRunMatch::kUndecided};
    if (IsAsciiWordChar(before)) return {};
  }
  // Walk the repetitions as far as they go. Counting them back down, the
  // first end followed by a boundary is the match.
  constexpr std::size_t kMaxEnds = 64;
  if (shape.max_repeats >= kMaxEnds) return {DigitRunMatch::kUndecided};
  // ends[r] is the end of the match after r repetitions.
  std::size_t ends[kMaxEnds];
  ends[0] = start + 1;
  // Locals, so the stores into `ends` do not make the compiler reload them.
  const DigitRunShape::ByteClass* classes = shape.classes.data();
  const char* bytes = text.data();
  const std::size_t max_repeats = shape.max_repeats;
  std::size_t i = start + 1;
  std::size_t repeats = 0;
  while (repeats < max_repeats && i < n) {
    const DigitRunShape::ByteClass c = classes[static_cast<unsigned char>(bytes[i])];
    if (c == DigitRunShape::kDigit) {
      i += 1;
    } else if (c == DigitRunShape::kSeparator && i + 1 < n && IsAsciiDigit(bytes[i + 1])) {
      i += 2;
    } else {
      break;
    }
    ends[++repeats] = i;
  }
  while (repeats >= shape.min_repeats) {
    const std::size_t end = ends[repeats];
    // The boundary after a digit needs a non-word character or the end.
    const bool boundary = end == n || !IsAsciiWordChar(text[end]);
    if (end < n && !IsAscii(text[end])) return {DigitRunMatch::kUndecided};
    if (boundary) return {DigitRunMatch::kMatch, end};
    if (repeats == 0) break;
    --repeats;
  }
  return {};
}

DigitRunScanner::DigitRunScanner(const DigitRunShape& shape, std::string_view text)
    : shape_(shape), text_(text) {}

void DigitRunScanner::Begin(std::size_t start) {
  active_ = true;
  ended_ = false;
  walked_ = 0;
  cursor_ = 0;
  Digit& first = ring_[0];
  first.end = start + 1;
  first.before[0] = first.before[1] = 0;
  walked_ = 1;
  const int d = text_[start] - '0';
  static constexpr std::uint8_t kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  // Index 0 is even: doubled in sum 0.
  first.after[0] = kDoubled[d];
  first.after[1] = static_cast<std::uint8_t>(d);
}

bool DigitRunScanner::Extend() {
  if (ended_) return false;
  const Digit& last = At(walked_ - 1);
  const std::size_t n = text_.size();
  std::size_t i = last.end;
  if (i < n && IsAsciiDigit(text_[i])) {
    // adjacent digit
  } else if (i + 1 < n && shape_.classes[static_cast<unsigned char>(text_[i])] ==
                              DigitRunShape::kSeparator &&
             IsAsciiDigit(text_[i + 1])) {
    i += 1;
  } else {
    ended_ = true;
    return false;
  }
  static constexpr std::uint8_t kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  const int d = text_[i] - '0';
  const bool even = walked_ % 2 == 0;
  Digit& next = ring_[walked_ % kRing];
  next.end = i + 1;
  next.before[0] = last.after[0];
  next.before[1] = last.after[1];
  next.after[0] = static_cast<std::uint8_t>((last.after[0] + (even ? kDoubled[d] : d)) % 10);
  next.after[1] = static_cast<std::uint8_t>((last.after[1] + (even ? d : kDoubled[d])) % 10);
  ++walked_;
  return true;
}

DigitRunMatch DigitRunScanner::MatchAt(std::size_t start) {
  match_digits_ = 0;
  const std::size_t n = text_.size();
  if (start >= n || !IsAsciiDigit(text_[start])) return {};
  if (shape_.max_repeats + 2 > kRing / 2) return {DigitRunMatch::kUndecided};
  // Is `start` a digit of the current chain? Its digits are walked in order;
  // one that ended before `start` cannot hold it.
  bool in_chain = false;
  if (active_) {
    while (At(cursor_).end < start + 1) {
      if (cursor_ + 1 == walked_ && !Extend()) break;
      ++cursor_;
    }
    in_chain = cursor_ < walked_ && At(cursor_).end == start + 1;
  }
  if (!in_chain) {
    Begin(start);
    // The boundary before the chain's first digit.
    if (start > 0) {
      const char before = text_[start - 1];
      if (!IsAscii(before)) return {DigitRunMatch::kUndecided};
      if (IsAsciiWordChar(before)) return {};
    }
  } else if (cursor_ > 0 && At(cursor_ - 1).end == start) {
    // A digit right before: no boundary.
    return {};
  }
  // Inside a chain a separator (never a word character) precedes the start.
  const std::size_t a = cursor_;
  while (walked_ < a + shape_.max_repeats + 1 && Extend()) {
  }
  std::size_t repeats = std::min(shape_.max_repeats, walked_ - 1 - a);
  while (repeats >= shape_.min_repeats) {
    const std::size_t last = a + repeats;
    const std::size_t end = At(last).end;
    // The boundary after a digit needs a non-word character or the end.
    if (end < n && !IsAscii(text_[end])) return {DigitRunMatch::kUndecided};
    const bool boundary = end == n || !IsAsciiWordChar(text_[end]);
    if (boundary) {
      match_first_ = a;
      match_digits_ = repeats + 1;
      return {DigitRunMatch::kMatch, end};
    }
    if (repeats == 0) break;
    --repeats;
  }
  return {};
}

}  // namespace nimbet::pii
