#include "protocol/semantic/finish_reason.h"

#include <gtest/gtest.h>

namespace nimbet::semantic {
namespace {

TEST(FinishReasonToOtel, Table) {
  struct Case {
    const char* provider;
    const char* reason;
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
  for (const Case& c : cases) {
    auto got = finish_reason_to_otel(c.provider, c.reason);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.provider << " " << c.reason;
    } else {
      EXPECT_EQ(got, c.expected) << c.provider << " " << c.reason;
    }
  }
}

}  // namespace
}  // namespace nimbet::semantic
