// Fuzz target: the PII engine's mask_text, with the switched-off categories
// taken from the input's first byte.
//
// Invariants: the fast scan (set prefilter, skips after rejected IP-shaped
// matches) gives exactly the result of the literal algorithm; valid UTF-8
// stays valid UTF-8; and the replacement tokens are final: masking the output
// again never eats into a token it wrote (each token occurs at least as often
// afterwards), so a finding is never masked twice.
#include <cstdint>

#include "fuzz_input.h"

#if __has_include("pii/engine.h")
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "pii/engine.h"
#include "pii/patterns.h"

namespace {

using nimbet::pii::PiiEngine;

std::size_t Count(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + token.size())) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> disabled;
  for (std::size_t i = 0; i < nimbet::pii::kCategories.size(); ++i) {
    if (data[0] & (1u << i)) disabled.emplace_back(nimbet::pii::kCategories[i]);
  }
  auto engine = nimbet::pii::engine_for(disabled);
  FUZZ_CHECK(engine.has_value());
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto fast = (*engine)->mask_text(text, PiiEngine::Scan::kFast);
  const auto literal = (*engine)->mask_text(text, PiiEngine::Scan::kLiteral);
  FUZZ_CHECK(fast == literal);
  if (!fast) return 0;
  if (nimbet::IsValidUtf8(text)) FUZZ_CHECK(nimbet::IsValidUtf8(*fast));

  const auto again = (*engine)->mask_text(*fast);
  if (again) {
    for (const auto& row : nimbet::pii::PATTERN_TABLE) {
      if (row.token) FUZZ_CHECK(Count(*again, *row.token) >= Count(*fast, *row.token));
    }
    FUZZ_CHECK(Count(*again, "****-****-****-") >= Count(*fast, "****-****-****-"));
  }
  return 0;
}
#else
// The PII engine is not part of this tree yet: nothing to exercise.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
#endif
