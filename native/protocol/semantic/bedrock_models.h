// InvokeModel and InvokeModelWithResponseStream on Bedrock: the model
// families' own request and response bodies. Anthropic Messages bodies are
// read by anthropic.h and Amazon Nova's by bedrock_converse.h; this file
// tells the families apart and reads the text-completion families: Amazon
// Titan text, Meta Llama, Mistral (completions and chat) and Cohere Command
// (generate and chat).
//
// Pure functions, safe from any thread. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "protocol/semantic/llm_semantics.h"

namespace nimbet::semantic {

enum class BedrockFamily {
  kUnknown,
  kAnthropic,
  kNova,
  kTitanText,
  kTitanEmbed,
  kLlama,
  kMistral,
  kCohere,
};

// The family the model id names ("anthropic.", "amazon.nova", "meta.llama",
// ... anywhere in it, so inference profiles and model ARNs that hold the id
// count too); when it names none (an application inference profile, a
// custom model), the family whose shape the request or the first response
// object shows.
BedrockFamily bedrock_family(std::string_view model, std::string_view request_body,
                             const JsonValue& first_response);

// True when the model id names an embedding model of any maker
// ("amazon.titan-embed-text-v2:0", "cohere.embed-english-v3",
// "twelvelabs.marengo-embed-2-7"): such a call is "embeddings", whether or
// not its family's body is read.
bool bedrock_embedding_model(std::string_view model);

// Fills the record from a text-completion family's request and response
// (Titan, Llama, Mistral, Cohere): model and id where the body carries
// them, finish reason, the output text as one message, token counts, the
// sampling parameters and the prompt or chat history as input messages.
void fill_bedrock_completion(BedrockFamily family, LlmSemantics& record,
                             std::string_view request_body, const std::string& response_body);

// A Titan embeddings response: its input token count.
void fill_titan_embeddings(LlmSemantics& record, const std::string& response_body);

// The chunks of a text-completion family's stream merged into one response
// of the family's plain form: texts joined, the last finish reason and token
// counts that appear. A chunk that is not a JSON object is skipped. When
// `ended_by` is set (the exception that cut the stream), it is the finish
// reason, whatever the chunks said.
JsonValue merge_bedrock_completion(BedrockFamily family, const std::vector<JsonValue>& chunks,
                                   const std::optional<std::string>& ended_by);

}  // namespace nimbet::semantic
