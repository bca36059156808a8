// Fuzz target: classification of Claude stream-json lines.
//
// The first byte picks the direction, the rest is the line. Invariants: JSON
// texts in the event (content, tool inputs) are canonical; every text is
// UTF-8; a trailing line feed does not change the result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz_input.h"
#include "protocol/claude_stream_json.h"

namespace {

using nimbet::claude_stream_json::ClaudeStreamEvent;

// Passes only if the text parses and is already in canonical form. Any byte that differs from
// ToCanonicalJson's output aborts the run.
void CheckJsonText(std::string_view text) {
  auto value = nimbet::ParseJson(text);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(nimbet::ToCanonicalJson(*value) == text);
}

// Ties references to every scalar field, so comparing two tuples compares all of them in order.
// tool_uses and usage are compared separately in Same.
auto Fields(const ClaudeStreamEvent& e) {
  return std::tie(e.kind, e.session_id, e.model, e.message_id, e.stop_reason, e.tool_result_id,
                  e.parent_tool_use_id, e.subtype, e.task_id, e.task_status, e.task_tool_use_id,
                  e.content_json, e.num_turns, e.total_cost_usd, e.duration_ms, e.duration_api_ms,
                  e.is_error);
}

// Equal only if the scalar fields, every tool use (id, name, input) in order, and the usage
// counters all match.
bool Same(const ClaudeStreamEvent& a, const ClaudeStreamEvent& b) {
  if (Fields(a) != Fields(b)) return false;
  if (a.tool_uses.size() != b.tool_uses.size()) return false;
  for (std::size_t i = 0; i < a.tool_uses.size(); ++i) {
    const auto& x = a.tool_uses[i];
    const auto& y = b.tool_uses[i];
    if (x.id != y.id || x.name != y.name || x.input_json != y.input_json) return false;
  }
  // Usage must be present on both or absent on both; when both are absent the events are equal.
  if (a.usage.has_value() != b.usage.has_value()) return false;
  if (!a.usage) return true;
  return std::tie(a.usage->input_tokens, a.usage->output_tokens, a.usage->cache_read_tokens,
                  a.usage->cache_creation_tokens) ==
         std::tie(b.usage->input_tokens, b.usage->output_tokens, b.usage->cache_read_tokens,
                  b.usage->cache_creation_tokens);
}

// Every optional string that is present must be UTF-8. content_json and each non-empty tool input
// must be canonical JSON, and an empty input_json is skipped.
void Check(const ClaudeStreamEvent& e) {
  for (const auto* s : {&e.session_id, &e.model, &e.message_id, &e.stop_reason, &e.tool_result_id,
                        &e.parent_tool_use_id, &e.subtype, &e.task_id, &e.task_status,
                        &e.task_tool_use_id}) {
    if (*s) FUZZ_CHECK(nimbet::IsValidUtf8(**s));
  }
  if (e.content_json) CheckJsonText(*e.content_json);
  for (const auto& t : e.tool_uses) {
    FUZZ_CHECK(nimbet::IsValidUtf8(t.id) && nimbet::IsValidUtf8(t.name));
    if (!t.input_json.empty()) CheckJsonText(t.input_json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no direction byte, so it tests nothing.
  if (size == 0) return 0;
  // Only the low bit counts: a first byte of 0x03 means outbound and 0x02 inbound.
  const bool outbound = (data[0] & 1) != 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto event = nimbet::claude_stream_json::parse_stream_line(line, outbound);
  if (event) Check(*event);
  // Only lines without a trailing line feed are compared with a copy that has one appended. Both
  // parses must then agree on success and, when they succeed, on every field.
  if (!line.ends_with('\n')) {
    const auto with_lf =
        nimbet::claude_stream_json::parse_stream_line(std::string(line) + "\n", outbound);
    FUZZ_CHECK(event.has_value() == with_lf.has_value());
    if (event) FUZZ_CHECK(Same(*event, *with_lf));
  }
  return 0;
}
