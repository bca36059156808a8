// Python faces of the Claude stream-json line parser: `ClaudeStreamEvent`
// and `parse_claude_stream_line`.
#include "faces.h"
#include "kit.h"
#include "protocol/claude_stream_json.h"

namespace nimbet::py {
namespace {

using claude_stream_json::ClaudeStreamEvent;
using claude_stream_json::ToolUse;
using claude_stream_json::Usage;

PyObject* ToolUseTuple(const ToolUse& t) {
  return Tuple({Str(t.id), Str(t.name), Str(t.input_json)});
}

// One usage count; every count reads None when the usage group is absent.
template <std::optional<std::int64_t> Usage::* Count>
PyObject* UsageCount(const ClaudeStreamEvent& e) {
  if (!e.usage) return None();
  return Optional((*e.usage).*Count, [](std::int64_t v) { return Int(v); });
}

PyObject* OptStr(const std::optional<std::string>& s) { return Optional(s, Str); }
PyObject* OptInt(const std::optional<std::int64_t>& i) {
  return Optional(i, [](std::int64_t v) { return Int(v); });
}

const ClassSpec<ClaudeStreamEvent> kEventSpec{
    .name = "ClaudeStreamEvent",
    .module = kProtocolModule,
    .doc = "One parsed claude stream-json event (flat; kind discriminates).",
    .attrs =
        {
            {"kind",
             [](const ClaudeStreamEvent& e) {
               return Str(claude_stream_json::EventKindName(e.kind));
             }},
            {"session_id", [](const ClaudeStreamEvent& e) { return OptStr(e.session_id); }},
            {"model", [](const ClaudeStreamEvent& e) { return OptStr(e.model); }},
            {"message_id", [](const ClaudeStreamEvent& e) { return OptStr(e.message_id); }},
            {"stop_reason", [](const ClaudeStreamEvent& e) { return OptStr(e.stop_reason); }},
            {"tool_result_id", [](const ClaudeStreamEvent& e) { return OptStr(e.tool_result_id); }},
            {"parent_tool_use_id",
             [](const ClaudeStreamEvent& e) { return OptStr(e.parent_tool_use_id); }},
            {"subtype", [](const ClaudeStreamEvent& e) { return OptStr(e.subtype); }},
            {"task_id", [](const ClaudeStreamEvent& e) { return OptStr(e.task_id); }},
            {"task_status", [](const ClaudeStreamEvent& e) { return OptStr(e.task_status); }},
            {"task_tool_use_id",
             [](const ClaudeStreamEvent& e) { return OptStr(e.task_tool_use_id); }},
            {"content_json",
             [](const ClaudeStreamEvent& e) { return Optional(e.content_json, Bytes); }},
            {"tool_uses",
             [](const ClaudeStreamEvent& e) { return List(e.tool_uses, ToolUseTuple); }},
            {"input_tokens", UsageCount<&Usage::input_tokens>},
            {"output_tokens", UsageCount<&Usage::output_tokens>},
            {"cache_read_tokens", UsageCount<&Usage::cache_read_tokens>},
            {"cache_creation_tokens", UsageCount<&Usage::cache_creation_tokens>},
            {"num_turns", [](const ClaudeStreamEvent& e) { return OptInt(e.num_turns); }},
            {"total_cost_usd",
             [](const ClaudeStreamEvent& e) { return Optional(e.total_cost_usd, Float); }},
            {"duration_ms", [](const ClaudeStreamEvent& e) { return OptInt(e.duration_ms); }},
            {"duration_api_ms",
             [](const ClaudeStreamEvent& e) { return OptInt(e.duration_api_ms); }},
            {"is_error", [](const ClaudeStreamEvent& e) { return Bool(e.is_error); }},
        },
};

PyObject* ParseClaudeStreamLine(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    PyObject* outbound_arg = nullptr;
    if (!ParseArgs("parse_claude_stream_line", args, kwargs, {"data", "outbound"}, 2,
                   {&data_arg, &outbound_arg})) {
      return nullptr;
    }
    std::string_view data;
    bool outbound = false;
    if (!ArgBytes(data_arg, "data", data) || !ArgBool(outbound_arg, "outbound", outbound)) {
      return nullptr;
    }
    std::optional<ClaudeStreamEvent> event = claude_stream_json::parse_stream_line(data, outbound);
    if (!event) return None();
    return Wrap(TypeOf(kEventSpec), std::move(*event));
  });
}

PyMethodDef kParseClaudeStreamLineDef = {
    "parse_claude_stream_line", KwFunction<ParseClaudeStreamLine>(), METH_VARARGS | METH_KEYWORDS,
    "parse_claude_stream_line(data, outbound)\n--\n\n"
    "Parse one stream-json line. Returns None for unknown/non-semantic lines."};

}  // namespace

PyObject* MakeClaudeStreamEventClass(PyObject*) { return ClassObject(kEventSpec); }

PyObject* MakeParseClaudeStreamLine(PyObject* module) {
  return NewFunction(&kParseClaudeStreamLineDef, module);
}

}  // namespace nimbet::py
