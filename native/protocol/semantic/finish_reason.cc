#include "protocol/semantic/finish_reason.h"

#include <utility>

namespace nimbet::semantic {
namespace {

struct Mapping {
  std::string_view reason;
  bool anthropic_only;
  std::string_view otel;
};

// OpenAI reasons are also accepted from any provider: gateways that speak the
// OpenAI dialect in front of other models report them too.
constexpr Mapping kMappings[] = {
    {"stop", false, "stop"},
    {"length", false, "length"},
    {"tool_calls", false, "tool_call"},
    {"function_call", false, "tool_call"},
    {"content_filter", false, "content_filter"},
    // The Responses API reports a status, or why the response is incomplete.
    {"completed", false, "stop"},
    {"max_output_tokens", false, "length"},
    {"end_turn", true, "stop"},
    {"stop_sequence", true, "stop"},
    {"max_tokens", true, "length"},
    {"tool_use", true, "tool_call"},
    {"refusal", true, "content_filter"},
};

// Gemini's own reasons (Gemini API and Vertex AI). Every other reason from
// these providers is an error: the model stopped for a cause that is neither
// a natural end, a length cap nor a filter.
constexpr std::pair<std::string_view, std::string_view> kGeminiMappings[] = {
    {"STOP", "stop"},
    {"MAX_TOKENS", "length"},
    {"SAFETY", "content_filter"},
    {"RECITATION", "content_filter"},
    {"BLOCKLIST", "content_filter"},
    {"PROHIBITED_CONTENT", "content_filter"},
    {"SPII", "content_filter"},
    {"IMAGE_SAFETY", "content_filter"},
};

// Bedrock's stop reasons: the Converse API's (Nova's InvokeModel bodies use
// them too), then the text-completion families' own (Titan's upper-case
// ones, Cohere's). Reasons these share with OpenAI (Llama's and Mistral's
// "stop" and "length") map through the common table.
constexpr std::pair<std::string_view, std::string_view> kBedrockMappings[] = {
    {"end_turn", "stop"},
    {"stop_sequence", "stop"},
    {"max_tokens", "length"},
    {"model_context_window_exceeded", "length"},
    {"tool_use", "tool_call"},
    {"guardrail_intervened", "content_filter"},
    {"content_filtered", "content_filter"},
    {"FINISH", "stop"},
    {"LENGTH", "length"},
    {"CONTENT_FILTERED", "content_filter"},
    {"COMPLETE", "stop"},
    {"MAX_TOKENS", "length"},
    {"ERROR_TOXIC", "content_filter"},
    {"ERROR", "error"},
};

std::string_view GeminiFinishReasonToOtel(std::string_view reason) {
  for (const auto& [gemini, otel] : kGeminiMappings) {
    if (gemini == reason) return otel;
  }
  return "error";
}

}  // namespace

std::optional<std::string_view> finish_reason_to_otel(std::string_view provider,
                                                      std::string_view reason) {
  if (provider == "gcp.gemini" || provider == "gcp.vertex_ai") {
    return GeminiFinishReasonToOtel(reason);
  }
  if (provider == "aws.bedrock") {
    for (const auto& [bedrock, otel] : kBedrockMappings) {
      if (bedrock == reason) return otel;
    }
  }
  for (const Mapping& m : kMappings) {
    if (m.reason != reason) continue;
    if (m.anthropic_only && provider != "anthropic") return std::nullopt;
    return m.otel;
  }
  return std::nullopt;
}

}  // namespace nimbet::semantic
