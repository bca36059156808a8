#include "pii/digit_run.h"

#include <charconv>

namespace nimbet::pii {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiWordByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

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
    if (!IsAscii(c) || IsAsciiWordByte(c) || c < 0x20 || c == '\\' || c == '[' || c == '^') {
      return false;
    }
    if (c == '-' && i != 0 && i + 1 != body.size()) return false;
    out.set(static_cast<unsigned char>(c));
  }
  rest.remove_prefix(close + 1);
  return true;
}

}  // namespace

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
    shape.classes[b] = b >= 0x80                  ? DigitRunShape::kNonAscii
                       : IsDigit(c)               ? DigitRunShape::kDigit
                       : shape.separators.test(b) ? DigitRunShape::kSeparator
                                                  : DigitRunShape::kOther;
  }
  return shape;
}

DigitRunMatch MatchDigitRunAt(const DigitRunShape& shape, std::string_view text, std::size_t start,
                              DigitRunDigits* digits) {
  const std::size_t n = text.size();
  if (start >= n || !IsDigit(text[start])) return {};
  if (start > 0) {
    // The boundary before a digit needs a non-word character there.
    const char before = text[start - 1];
    if (!IsAscii(before)) return {DigitRunMatch::kUndecided};
    if (IsAsciiWordByte(before)) return {};
  }
  // Walk the repetitions as far as they go. Counting them back down, the
  // first end followed by a boundary is the match.
  DigitRunDigits local;
  DigitRunDigits& walked = digits != nullptr ? *digits : local;
  walked.count = 0;
  if (shape.max_repeats >= DigitRunDigits::kMax) return {DigitRunMatch::kUndecided};
  // walked.end[r] is the end of the match after r repetitions.
  std::size_t* ends = walked.end;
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
    } else if (c == DigitRunShape::kSeparator && i + 1 < n && IsDigit(bytes[i + 1])) {
      i += 2;
    } else {
      break;
    }
    ends[++repeats] = i;
  }
  while (repeats >= shape.min_repeats) {
    const std::size_t end = ends[repeats];
    // The boundary after a digit needs a non-word character or the end.
    const bool boundary = end == n || !IsAsciiWordByte(text[end]);
    if (end < n && !IsAscii(text[end])) return {DigitRunMatch::kUndecided};
    if (boundary) {
      walked.count = repeats + 1;
      return {DigitRunMatch::kMatch, end};
    }
    if (repeats == 0) break;
    --repeats;
  }
  return {};
}

}  // namespace nimbet::pii
