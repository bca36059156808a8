// Anthropic models served by cloud platforms, told from the request path.
//
// Vertex AI and Bedrock carry Anthropic Messages bodies but name the model in
// the path instead of the body:
//   Vertex AI  .../publishers/anthropic/models/MODEL:rawPredict
//              .../publishers/anthropic/models/MODEL:streamRawPredict
//   Bedrock    .../model/MODEL/invoke   (plain JSON; MODEL must name Anthropic,
//              as "anthropic.claude-..." or an inference profile or ARN
//              holding such an id does, since Bedrock serves other makers'
//              models on the same path)
// Bedrock's invoke-with-response-stream answers in AWS's binary event-stream
// framing, not server-sent events, and is not recognised.
//
// Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbet::semantic {

// The model named by an Anthropic path of Vertex AI or Bedrock, or nullopt
// for any other path. A query string is ignored. The model is
// percent-decoded (Bedrock clients send "%3A" for the ":" of a model
// version) when that gives valid UTF-8, and returned as written otherwise.
std::optional<std::string> AnthropicCloudModel(std::string_view path);

}  // namespace nimbet::semantic
