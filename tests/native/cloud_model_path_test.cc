#include "protocol/semantic/cloud_model_path.h"

#include <gtest/gtest.h>

namespace nimbet::semantic {
namespace {

TEST(AnthropicCloudModel, Paths) {
  struct Case {
    const char* path;
    const char* model;  // nullptr: not an Anthropic cloud path
  } cases[] = {
      {"/v1/projects/p/locations/us-east5/publishers/anthropic/models/claude-sonnet-4@20250514:rawPredict",
       "claude-sonnet-4@20250514"},
      {"/v1/projects/p/locations/global/publishers/anthropic/models/claude-3-5-haiku%4020241022"
       ":streamRawPredict?alt=sse",
       "claude-3-5-haiku@20241022"},
      {"/v1/projects/p/locations/l/publishers/anthropic/models/claude:predict", nullptr},
      {"/v1/projects/p/locations/l/publishers/anthropic/models/:rawPredict", nullptr},
      {"/v1/projects/p/locations/l/publishers/anthropic/models/a/b:rawPredict", nullptr},
      {"/v1/projects/p/locations/l/publishers/google/models/gemini-2.5-pro:rawPredict", nullptr},
      {"/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke", "anthropic.claude-3-haiku-20240307-v1:0"},
      {"/model/us.anthropic.claude-sonnet-4-20250514-v1:0/invoke", "us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile%2Fus.anthropic.claude-x/invoke",
       "arn:aws:bedrock:us-east-1:1:inference-profile/us.anthropic.claude-x"},
      // Not valid UTF-8 once decoded: kept as written.
      {"/model/anthropic.%FF/invoke", "anthropic.%FF"},
      {"/model/anthropic.claude%/invoke", "anthropic.claude%"},
      {"/model/meta.llama3-70b-instruct-v1%3A0/invoke", nullptr},
      {"/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke-with-response-stream", nullptr},
      {"/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse", nullptr},
      {"/model//invoke", nullptr},
      {"/models/anthropic.claude/invoke", nullptr},
      {"/invoke", nullptr},
      {"/v1/messages", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = AnthropicCloudModel(c.path);
    if (c.model == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got, c.model) << c.path;
    }
  }
}

}  // namespace
}  // namespace nimbet::semantic
