#include "pii/phone_numbering.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "common/ascii.h"

namespace nimbet::pii {
namespace {

struct CallingCode {
  int code;
  std::uint32_t lengths;  // bit n: a national number may have n digits
};

struct NationalPlan {
  std::string_view region;
  std::string_view prefix;  // the national prefix dialled before the number
  std::string_view lead;    // required leading digits of the national number
  std::uint32_t lengths;
  std::string_view pattern;  // the national number, whole
};

#include "pii/phone_numbering.inc"

std::string DigitsOf(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (IsAsciiDigit(c)) digits.push_back(c);
  }
  return digits;
}

bool LengthAllowed(std::uint32_t lengths, std::size_t n) {
  return n < 32 && (lengths >> n & 1) != 0;
}

// The national patterns, compiled once for the life of the process (masking
// threads may still run at exit, so they are never destroyed).
const std::array<const RE2*, std::size(kNationalPlans)>& NationalPatterns() {
  static const auto* patterns = [] {
    auto* out = new std::array<const RE2*, std::size(kNationalPlans)>;
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < std::size(kNationalPlans); ++i) {
      const std::string_view p = kNationalPlans[i].pattern;
      (*out)[i] = new RE2(re2::StringPiece(p.data(), p.size()), options);
    }
    return out;
  }();
  return *patterns;
}

}  // namespace

bool international_phone_valid(std::string_view matched) {
  const std::string digits = DigitsOf(matched);
  int code = 0;
  for (std::size_t len = 1; len <= 3 && len < digits.size(); ++len) {
    code = code * 10 + (digits[len - 1] - '0');
    for (const CallingCode& c : kCallingCodes) {
      if (c.code == code) return LengthAllowed(c.lengths, digits.size() - len);
    }
  }
  return false;
}

bool national_phone_valid(std::string_view matched) {
  const std::string digits = DigitsOf(matched);
  const auto& patterns = NationalPatterns();
  for (std::size_t i = 0; i < std::size(kNationalPlans); ++i) {
    const NationalPlan& plan = kNationalPlans[i];
    if (!std::string_view(digits).starts_with(plan.prefix)) continue;
    const std::string_view national = std::string_view(digits).substr(plan.prefix.size());
    if (!LengthAllowed(plan.lengths, national.size()) || !national.starts_with(plan.lead)) continue;
    if (patterns[i]->ok() &&
        RE2::FullMatch(re2::StringPiece(national.data(), national.size()), *patterns[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace nimbet::pii
