/*
 * Table-driven checks of the path and host classifiers: each case pairs an input with the model
 * expected back, or nullptr when the input must be refused. Percent-encoded segments are expected
 * back decoded ("%40" to "@", "%3A" to ":", "%2F" to "/"). A segment that would not decode to
 * valid UTF-8, or that holds a stray "%", is expected as written.
 */
#include "protocol/semantic/cloud_model_path.h"
#include "protocol/semantic/bedrock.h"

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
      // Bedrock's paths are told by bedrock_call_from_path.
      {"/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke", nullptr},
      {"/invoke", nullptr},
      {"/v1/messages", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = AnthropicCloudModel(c.path);
    if (c.model == nullptr) {
      // When a path that should be refused still yields a model, the message prints that model, so
      // the wrong result shows in the failure.
      EXPECT_FALSE(got.has_value()) << c.path << " -> " << got.value_or("");
    } else {
      // Comparing the optional with a C string is false when the optional is empty, so this one
      // check also covers a missing model.
      EXPECT_EQ(got, c.model) << c.path;
    }
  }
}

// The converse-stream case puts "/invoke" in the query string and still expects kConverseStream,
// so the operation must come from the path before "?". "Converse" and a trailing "/" must be
// refused, so the operation match is exact and case-sensitive.
TEST(BedrockCallFromPath, Paths) {
  struct Case {
    const char* path;
    const char* model;  // nullptr: not a Bedrock model operation
    // Cases that leave api out expect kInvoke, from this default member initializer.
    BedrockApi api = BedrockApi::kInvoke;
  } cases[] = {
      {"/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke", "anthropic.claude-3-haiku-20240307-v1:0"},
      {"/model/us.anthropic.claude-sonnet-4-20250514-v1:0/invoke", "us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile%2Fus.anthropic.claude-x/invoke",
       "arn:aws:bedrock:us-east-1:1:inference-profile/us.anthropic.claude-x"},
      // Not valid UTF-8 once decoded: kept as written.
      {"/model/anthropic.%FF/invoke", "anthropic.%FF"},
      {"/model/anthropic.claude%/invoke", "anthropic.claude%"},
      // Every maker's models, and every operation.
      {"/model/meta.llama3-70b-instruct-v1%3A0/invoke", "meta.llama3-70b-instruct-v1:0"},
      {"/model/m/invoke-with-response-stream", "m", BedrockApi::kInvokeStream},
      {"/model/m/converse", "m", BedrockApi::kConverse},
      {"/model/m/converse-stream?x=/invoke", "m", BedrockApi::kConverseStream},
      {"/model//invoke", nullptr},
      {"/models/anthropic.claude/invoke", nullptr},
      {"/model/m/Converse", nullptr},
      {"/model/m/converse/", nullptr},
      {"/invoke", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<BedrockCall> got = bedrock_call_from_path(c.path);
    if (c.model == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path;
      continue;
    }
    // ASSERT stops the test here, before got-> would read an empty optional.
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->model, c.model) << c.path;
    EXPECT_EQ(got->api, c.api) << c.path;
  }
}

TEST(BedrockRuntimeHost, Names) {
  for (const char* host : {"bedrock-runtime.us-east-1.amazonaws.com", "bedrock-runtime-fips.us-gov-west-1.amazonaws.com",
                           "Bedrock-Runtime.eu-west-3.amazonaws.com:443", "bedrock-runtime.ap-south-1.amazonaws.com."}) {
    // Expected to match despite letter case, a ":443" port or a trailing dot.
    EXPECT_TRUE(is_bedrock_runtime_host(host)) << host;
  }
  for (const char* host : {"bedrock.us-east-1.amazonaws.com", "bedrock-runtime..amazonaws.com",
                           "bedrock-runtime.us-east-1.amazonaws.com.evil.com", "x.bedrock-runtime.us-east-1.amazonaws.com",
                           "bedrock-runtime.a.b.amazonaws.com", "api.openai.com", ""}) {
    // Each refused host breaks one rule: another service name, an empty region, text after the
    // domain, an extra leading label, two region labels, another domain, or empty.
    EXPECT_FALSE(is_bedrock_runtime_host(host)) << host;
  }
}

}  // namespace
}  // namespace nimbet::semantic
