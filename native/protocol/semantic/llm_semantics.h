// LlmSemantics: the provider-neutral record extracted from one LLM exchange.
//
// Plain value type with public fields, in the order the Python attributes
// show them. The record owns every string, list and byte string it holds;
// extractors fill it in place and it is handed to Python as an immutable
// snapshot. Not synchronised: one record belongs to one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbet::semantic {

struct LlmSemantics {
  // "openai", "anthropic", "gcp.gemini", "gcp.vertex_ai", or "" for a
  // stream of none of them.
  std::string provider;
  std::string operation;  // "chat", "generate_content" or "embeddings"
  std::optional<std::string> request_model;
  std::optional<std::string> response_model;
  std::optional<std::string> response_id;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> reasoning_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::int64_t> seed;
  std::optional<std::int64_t> choice_count;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  // The provider's raw finish or stop reasons, unmapped.
  std::optional<std::vector<std::string>> finish_reasons;
  std::optional<std::string> output_type;
  // The response body the extractors read: decoded, reassembled or joined.
  std::optional<std::string> decoded_response;
  bool reassembled_from_stream = false;
  // GenAI message JSON texts (compact, keys sorted at every depth).
  std::optional<std::string> output_messages;
  bool tool_args_unparsed = false;
  bool output_messages_has_unmapped = false;
  std::optional<std::string> input_messages;
  std::optional<std::string> system_instructions;
  bool input_messages_has_unmapped = false;
};

}  // namespace nimbet::semantic
