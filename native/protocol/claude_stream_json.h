// Claude stream-json lines: classification of one line of the Claude
// command-line agent's stream-json traffic into a flat event record.
//
// Each line is parsed alone (no state between calls), so this is safe from
// any thread. Returned records own all their strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::claude_stream_json {

// Which of the seven event kinds a line is; decides which fields are set.
enum class EventKind : std::uint8_t {
  kSessionInit = 0,    // incoming "system" line, subtype "init"
  kUserPrompt = 1,     // outgoing "user" line
  kAssistantTurn = 2,  // incoming "assistant" line with a message
  kToolResult = 3,     // incoming "user" line carrying a tool result
  kStreamDelta = 4,    // incoming "stream_event" line
  kTaskLifecycle = 5,  // incoming "system" line with a task subtype
  kSessionResult = 6,  // incoming "result" line
};

// The kind's name as Python shows it ("session_init", ...).
std::string_view EventKindName(EventKind kind);

// One tool-use block of an assistant message.
struct ToolUse {
  std::string id;
  std::string name;
  std::string input_json;  // compact, key-sorted JSON of "input"; "" when missing
};

// The message usage counts; present as a group or not at all.
struct Usage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
};

// Fields are absent unless the kind sets them.
struct ClaudeStreamEvent {
  EventKind kind = EventKind::kSessionInit;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> message_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> tool_result_id;
  std::optional<std::string> parent_tool_use_id;
  std::optional<std::string> subtype;
  std::optional<std::string> task_id;
  std::optional<std::string> task_status;
  std::optional<std::string> task_tool_use_id;
  std::optional<std::string> content_json;  // compact, key-sorted JSON text
  std::vector<ToolUse> tool_uses;
  std::optional<Usage> usage;
  std::optional<std::int64_t> num_turns;
  std::optional<double> total_cost_usd;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> duration_api_ms;
  bool is_error = false;
};

// Classifies one line (a trailing line break is allowed). `outbound` is true
// for lines the host writes to the agent. Returns nullopt for a line that is
// not one JSON object with a string "type", and for every line of no
// interest; never fails otherwise.
std::optional<ClaudeStreamEvent> parse_stream_line(std::string_view line, bool outbound);

}  // namespace nimbet::claude_stream_json
