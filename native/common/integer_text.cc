#include "common/integer_text.h"

namespace nimbet {

std::optional<IntegerText> ParseIntegerText(std::string_view text, unsigned base, bool allow_minus,
                                            std::uint64_t max) {
  IntegerText out;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t bound =
      out.negative && max < std::numeric_limits<std::uint64_t>::max() ? max + 1 : max;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // value * base + digit <= bound, checked without a division per digit
    // (the division cost more than the rest of a Content-Length): a product
    // or sum that wraps is past every bound.
    if (__builtin_mul_overflow(value, base, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, digit, &value)) return std::nullopt;
    if (value > bound) return std::nullopt;
  }
  out.magnitude = value;
  return out;
}

}  // namespace nimbet
