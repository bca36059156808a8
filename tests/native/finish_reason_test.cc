/*
 * Checks finish_reason_to_otel, which maps a provider name and that provider's finish reason to an
 * OpenTelemetry finish reason, or to no value. Matching is exact and case-sensitive on both
 * arguments, and each provider's vocabulary applies only under that provider. The Gemini providers
 * differ: every reason they do not list maps to "error" rather than to nothing.
 */
#include "protocol/semantic/finish_reason.h"

#include <gtest/gtest.h>

namespace nimbet::semantic {
namespace {

TEST(FinishReasonToOtel, Table) {
  struct Case {
    const char* provider;
    const char* reason;
    // A null expectation means the result must be an empty optional, not an empty string.
    const char* expected;  // nullptr: no mapping
  } cases[] = {
      {"openai", "stop", "stop"},
      {"anthropic", "stop", "stop"},
      {"", "length", "length"},
      {"openai", "tool_calls", "tool_call"},
      {"openai", "function_call", "tool_call"},
      {"openai", "content_filter", "content_filter"},
      {"openai", "completed", "stop"},
      {"openai", "max_output_tokens", "length"},
      {"openai", "failed", nullptr},
      {"openai", "cancelled", nullptr},
      {"openai", "incomplete", nullptr},
      {"anthropic", "end_turn", "stop"},
      {"anthropic", "stop_sequence", "stop"},
      {"anthropic", "max_tokens", "length"},
      {"anthropic", "tool_use", "tool_call"},
      {"anthropic", "refusal", "content_filter"},
      {"openai", "end_turn", nullptr},
      {"openai", "max_tokens", nullptr},
      {"Anthropic", "end_turn", nullptr},
      {"anthropic", "STOP", nullptr},
      {"anthropic", "pause_turn", nullptr},
      {"openai", "", nullptr},
  };
  // Unlisted or cross-provider reasons such as openai with end_turn, and wrong case such as STOP
  // under anthropic, must give no mapping.
  for (const Case& c : cases) {
    auto got = finish_reason_to_otel(c.provider, c.reason);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.provider << " " << c.reason;
    } else {
      EXPECT_EQ(got, c.expected) << c.provider << " " << c.reason;
    }
  }
}

// Under these two providers any unlisted reason, including lowercase names and the empty string,
// becomes "error".
TEST(FinishReasonToOtel, GeminiProviders) {
  struct Case {
    const char* reason;
    const char* expected;
  } cases[] = {
      {"STOP", "stop"},
      {"MAX_TOKENS", "length"},
      {"SAFETY", "content_filter"},
      {"RECITATION", "content_filter"},
      {"BLOCKLIST", "content_filter"},
      {"PROHIBITED_CONTENT", "content_filter"},
      {"SPII", "content_filter"},
      {"IMAGE_SAFETY", "content_filter"},
      {"OTHER", "error"},
      {"MALFORMED_FUNCTION_CALL", "error"},
      {"LANGUAGE", "error"},
      {"FINISH_REASON_UNSPECIFIED", "error"},
      {"stop", "error"},
      {"length", "error"},
      {"", "error"},
  };
  for (const char* provider : {"gcp.gemini", "gcp.vertex_ai"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(finish_reason_to_otel(provider, c.reason), c.expected)
          << provider << " " << c.reason;
    }
  }
  // Gemini's names mean nothing under other providers.
  EXPECT_FALSE(finish_reason_to_otel("openai", "STOP"));
  // Provider names match exactly; a longer name sharing the prefix gets no mapping.
  EXPECT_FALSE(finish_reason_to_otel("gcp.gemini.x", "OTHER"));
}

}  // namespace
}  // namespace nimbet::semantic
