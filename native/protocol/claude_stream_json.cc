/*
 * Turns one line of stream-json text into a ClaudeStreamEvent. parse_stream_line parses the JSON
 * and reads "type". Outgoing lines yield only user prompts. Incoming lines go to one builder per
 * type (ToolResult, AssistantTurn, System, SessionResult), or become a bare stream delta. The
 * builders share small field readers and Event, which sets the kind on an otherwise empty record.
 * Nothing is kept between calls.
 */
#include "protocol/claude_stream_json.h"

#include <utility>

#include "common/json.h"

namespace nimbet::claude_stream_json {
namespace {

// Field readers: a member of an unexpected JSON type reads as absent and
// never rejects the line.
std::optional<std::string> s(const JsonValue& object, std::string_view key) {
  // Copies the text so the event still owns it after the parsed document is gone.
  if (auto v = object[key].AsString()) return std::string(*v);
  return std::nullopt;
}

std::optional<std::int64_t> i(const JsonValue& object, std::string_view key) {
  return object[key].AsInt64();
}

// Re-serialises the value, so content_json and input_json are canonical text rather than the
// line's own spelling.
std::optional<std::string> raw(const JsonValue& value) { return ToCanonicalJson(value); }

std::optional<Usage> parse_usage(const JsonValue& object) {
  const JsonValue* usage = object.Find("usage");
  // Without "usage" the whole group is absent. With it, each count is read on its own, so
  // {"usage":{}} gives a Usage whose four counts are all nullopt.
  if (usage == nullptr) return std::nullopt;
  return Usage{i(*usage, "input_tokens"), i(*usage, "output_tokens"),
               i(*usage, "cache_read_input_tokens"), i(*usage, "cache_creation_input_tokens")};
}

bool BoolOrFalse(const JsonValue& object, std::string_view key) {
  // A missing or non-boolean member reads as false.
  return object[key].AsBool().value_or(false);
}

ClaudeStreamEvent Event(EventKind kind) {
  ClaudeStreamEvent event;
  event.kind = kind;
  return event;
}

std::optional<ClaudeStreamEvent> ToolResult(const JsonValue& line) {
  const JsonValue& message = line["message"];
  const JsonValue::Array* content = message["content"].AsArray();
  if (content == nullptr) return std::nullopt;
  const JsonValue* result = nullptr;
  // Only the first tool_result block is used; any later ones in the same message are ignored.
  for (const JsonValue& block : *content) {
    const std::optional<std::string_view> type = block["type"].AsString();
    if (type && *type == "tool_result") {
      result = &block;
      break;
    }
  }
  if (result == nullptr) return std::nullopt;
  std::optional<std::string> tool_use_id = s(*result, "tool_use_id");
  // A user line with no tool_result block, or whose block has no string tool_use_id, yields
  // nothing.
  if (!tool_use_id) return std::nullopt;
  ClaudeStreamEvent event = Event(EventKind::kToolResult);
  event.session_id = s(line, "session_id");
  event.parent_tool_use_id = s(line, "parent_tool_use_id");
  event.tool_result_id = std::move(tool_use_id);
  event.is_error = BoolOrFalse(*result, "is_error");
  // Here the whole message is kept as JSON, whereas an assistant turn keeps only its content.
  event.content_json = raw(message);
  return event;
}

std::optional<ClaudeStreamEvent> AssistantTurn(const JsonValue& line) {
  const JsonValue* message = line.Find("message");
  if (message == nullptr) return std::nullopt;
  ClaudeStreamEvent event = Event(EventKind::kAssistantTurn);
  event.session_id = s(line, "session_id");
  // The line's session_id wins, and the message's is only a fallback.
  if (!event.session_id) event.session_id = s(*message, "session_id");
  event.parent_tool_use_id = s(line, "parent_tool_use_id");
  event.model = s(*message, "model");
  event.message_id = s(*message, "id");
  event.stop_reason = s(*message, "stop_reason");
  event.usage = parse_usage(*message);
  if (const JsonValue* content = message->Find("content")) {
    event.content_json = raw(*content);
    // content_json holds the content whatever its type, but tool uses are collected only when it
    // is an array.
    if (const JsonValue::Array* blocks = content->AsArray()) {
      for (const JsonValue& block : *blocks) {
        const std::optional<std::string_view> type = block["type"].AsString();
        if (!type || *type != "tool_use") continue;
        std::optional<std::string> id = s(block, "id");
        std::optional<std::string> name = s(block, "name");
        // A tool_use block without a string id or name is skipped, and the turn is still returned.
        if (!id || !name) continue;
        const JsonValue* input = block.Find("input");
        // A missing input gives "", and value_or also turns an empty canonical result into "".
        std::string input_json = input ? raw(*input).value_or("") : "";
        event.tool_uses.push_back(ToolUse{std::move(*id), std::move(*name), std::move(input_json)});
      }
    }
  }
  return event;
}

std::optional<ClaudeStreamEvent> System(const JsonValue& line) {
  std::optional<std::string> subtype = s(line, "subtype");
  // A system line without a string subtype, or with a subtype other than "init" and the four task
  // ones, yields nothing.
  if (!subtype) return std::nullopt;
  if (*subtype == "init") {
    ClaudeStreamEvent event = Event(EventKind::kSessionInit);
    event.session_id = s(line, "session_id");
    event.model = s(line, "model");
    return event;
  }
  if (*subtype == "task_started" || *subtype == "task_updated" || *subtype == "task_progress" ||
      *subtype == "task_notification") {
    ClaudeStreamEvent event = Event(EventKind::kTaskLifecycle);
    event.session_id = s(line, "session_id");
    event.task_id = s(line, "task_id");
    event.task_status = s(line, "status");
    event.task_tool_use_id = s(line, "tool_use_id");
    event.subtype = std::move(subtype);
    return event;
  }
  return std::nullopt;
}

// Every "result" line yields an event, even when none of its fields are present.
ClaudeStreamEvent SessionResult(const JsonValue& line) {
  ClaudeStreamEvent event = Event(EventKind::kSessionResult);
  event.session_id = s(line, "session_id");
  event.subtype = s(line, "subtype");
  event.is_error = BoolOrFalse(line, "is_error");
  event.num_turns = i(line, "num_turns");
  event.total_cost_usd = line["total_cost_usd"].AsDouble();
  event.duration_ms = i(line, "duration_ms");
  event.duration_api_ms = i(line, "duration_api_ms");
  return event;
}

}  // namespace

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kSessionInit:
      return "session_init";
    case EventKind::kUserPrompt:
      return "user_prompt";
    case EventKind::kAssistantTurn:
      return "assistant_turn";
    case EventKind::kToolResult:
      return "tool_result";
    case EventKind::kStreamDelta:
      return "stream_delta";
    case EventKind::kTaskLifecycle:
      return "task_lifecycle";
    case EventKind::kSessionResult:
      return "session_result";
  }
  // Reached only for a value that is none of the seven enumerators.
  return "";
}

std::optional<ClaudeStreamEvent> parse_stream_line(std::string_view line, bool outbound) {
  // A trailing line break is whitespace after the document, which the JSON
  // reader allows.
  Result<JsonValue> parsed = ParseJson(line);
  // A line that is not valid JSON yields nothing, not an error.
  if (!parsed) return std::nullopt;
  const JsonValue& doc = *parsed;
  const std::optional<std::string_view> type = doc["type"].AsString();
  if (!type) return std::nullopt;

  // Direction decides the meaning of a line: an outgoing "user" line is a prompt, while an
  // incoming one is read as a tool result.
  if (outbound) {
    if (*type != "user") return std::nullopt;
    ClaudeStreamEvent event = Event(EventKind::kUserPrompt);
    event.session_id = s(doc, "session_id");
    event.parent_tool_use_id = s(doc, "parent_tool_use_id");
    if (const JsonValue* message = doc.Find("message")) event.content_json = raw(*message);
    return event;
  }

  if (*type == "user") return ToolResult(doc);
  if (*type == "assistant") return AssistantTurn(doc);
  if (*type == "system") return System(doc);
  if (*type == "result") return SessionResult(doc);
  // A stream delta keeps only the session and parent ids; the delta's own content is dropped.
  if (*type == "stream_event") {
    ClaudeStreamEvent event = Event(EventKind::kStreamDelta);
    event.session_id = s(doc, "session_id");
    event.parent_tool_use_id = s(doc, "parent_tool_use_id");
    return event;
  }
  // Any other incoming type is of no interest.
  return std::nullopt;
}

}  // namespace nimbet::claude_stream_json
