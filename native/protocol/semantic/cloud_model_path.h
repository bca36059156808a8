// Models named by cloud platforms' request paths.
//
// Vertex AI carries Anthropic Messages bodies but names the model in the path
// instead of the body:
//   .../publishers/anthropic/models/MODEL:rawPredict
//   .../publishers/anthropic/models/MODEL:streamRawPredict
// (Bedrock's paths, which name every maker's models, are told by
// bedrock.h.)
//
// Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbet::semantic {

// The model named by an Anthropic path of Vertex AI, or nullopt for any
// other path. A query string is ignored. The model is percent-decoded when
// that gives valid UTF-8, and returned as written otherwise.
std::optional<std::string> AnthropicCloudModel(std::string_view path);

// A model name as a path segment carries it: percent-decoded (clients send
// "%3A" for the ':' of a model version, and encode every reserved character
// of an ARN) when that gives valid UTF-8, as written otherwise.
std::string DecodedModelName(std::string_view segment);

}  // namespace nimbet::semantic
