// LlmSemantics: the provider-neutral record extracted from one LLM exchange.
//
// Plain value type with public fields, in the order the Python attributes
// show them. The record owns every string, list and byte string it holds;
// extractors fill it in place and it is handed to Python as an immutable
// snapshot. Not synchronised: one record belongs to one call.
//
// NIMBET_LLM_SEMANTICS_TABLE is the single source of the record, the Python
// attributes (names, order, types) and the `gen_ai.*` attribute keys the
// export writes: adding a field is one row there and one line in the stubs,
// which a test holds to this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::semantic {

// The storage of each field kind; the binding shows each kind as the Python
// type in its comment.
namespace llm_field {
using Text = std::string;                                   // str
using OptText = std::optional<std::string>;                 // str | None
using OptBytes = std::optional<std::string>;                // bytes | None
using OptInt = std::optional<std::int64_t>;                 // int | None
using OptFloat = std::optional<double>;                     // float | None
using OptBool = std::optional<bool>;                        // bool | None
using OptTexts = std::optional<std::vector<std::string>>;  // list[str] | None
using Flag = bool;                                          // bool, false until set
}  // namespace llm_field

// X(name, kind, key): `key` is the `gen_ai.*` attribute the export writes the
// field under, empty where it writes none. Order is part of the interface
// (attribute order of the Python class).
//   provider: "openai", "anthropic", "gcp.gemini", "gcp.vertex_ai",
//     "aws.bedrock", or "" for a stream of none of them.
//   operation: "chat", "generate_content" or "embeddings".
//   finish_reasons: the provider's raw finish or stop reasons, unmapped.
//   decoded_response: the response body the extractors read: decoded,
//     reassembled or joined.
//   output_messages, input_messages, system_instructions: GenAI message JSON
//     texts (compact, keys sorted at every depth).
#define NIMBET_LLM_SEMANTICS_TABLE(X)                                              \
  X(provider, Text, "gen_ai.provider.name")                                       \
  X(operation, Text, "gen_ai.operation.name")                                     \
  X(request_model, OptText, "gen_ai.request.model")                               \
  X(response_model, OptText, "gen_ai.response.model")                             \
  X(response_id, OptText, "gen_ai.response.id")                                   \
  X(input_tokens, OptInt, "gen_ai.usage.input_tokens")                            \
  X(output_tokens, OptInt, "gen_ai.usage.output_tokens")                          \
  X(cache_read_input_tokens, OptInt, "gen_ai.usage.cache_read.input_tokens")      \
  X(cache_creation_input_tokens, OptInt, "gen_ai.usage.cache_creation.input_tokens") \
  X(reasoning_output_tokens, OptInt, "gen_ai.usage.reasoning.output_tokens")      \
  X(temperature, OptFloat, "gen_ai.request.temperature")                          \
  X(top_p, OptFloat, "gen_ai.request.top_p")                                      \
  X(top_k, OptFloat, "gen_ai.request.top_k")                                      \
  X(frequency_penalty, OptFloat, "gen_ai.request.frequency_penalty")              \
  X(presence_penalty, OptFloat, "gen_ai.request.presence_penalty")                \
  X(max_tokens, OptInt, "gen_ai.request.max_tokens")                              \
  X(seed, OptInt, "gen_ai.request.seed")                                          \
  X(choice_count, OptInt, "gen_ai.request.choice.count")                          \
  X(stop_sequences, OptTexts, "gen_ai.request.stop_sequences")                    \
  X(stream, OptBool, "gen_ai.request.stream")                                     \
  X(finish_reasons, OptTexts, "gen_ai.response.finish_reasons")                   \
  X(output_type, OptText, "gen_ai.output.type")                                   \
  X(decoded_response, OptBytes, "")                                               \
  X(reassembled_from_stream, Flag, "")                                            \
  X(output_messages, OptText, "")                                                 \
  X(tool_args_unparsed, Flag, "")                                                 \
  X(output_messages_has_unmapped, Flag, "")                                       \
  X(input_messages, OptText, "")                                                  \
  X(system_instructions, OptText, "")                                             \
  X(input_messages_has_unmapped, Flag, "")

// The exported `gen_ai` record also carries what only the host measures or
// names; the extraction never fills these. X(name, kind, key) as above.
#define NIMBET_GEN_AI_HOST_TABLE(X)                                      \
  X(prompt_name, OptText, "gen_ai.prompt.name")                         \
  X(time_to_first_chunk_s, OptFloat, "gen_ai.response.time_to_first_chunk") \
  X(encoding_formats, OptTexts, "gen_ai.request.encoding_formats")

struct LlmSemantics {
#define NIMBET_LLM_SEMANTICS_FIELD(name, kind, key) llm_field::kind name{};
  NIMBET_LLM_SEMANTICS_TABLE(NIMBET_LLM_SEMANTICS_FIELD)
#undef NIMBET_LLM_SEMANTICS_FIELD

  bool operator==(const LlmSemantics&) const = default;
};

// The `gen_ai.*` key of each field of both tables, by field name (empty for a
// field the export does not write).
namespace gen_ai_key {
#define NIMBET_GEN_AI_KEY(name, kind, key) inline constexpr std::string_view name = key;
NIMBET_LLM_SEMANTICS_TABLE(NIMBET_GEN_AI_KEY)
NIMBET_GEN_AI_HOST_TABLE(NIMBET_GEN_AI_KEY)
#undef NIMBET_GEN_AI_KEY
}  // namespace gen_ai_key

}  // namespace nimbet::semantic
