// Python faces of the LLM semantics dispatch: `LlmSemantics` and
// `parse_llm_semantics`.
#include "faces.h"
#include "kit.h"
#include "protocol/semantic/dispatch.h"

namespace nimbet::py {
namespace {

using semantic::LlmSemantics;

PyObject* OptStr(const std::optional<std::string>& s) { return Optional(s, Str); }
PyObject* OptInt(const std::optional<std::int64_t>& i) {
  return Optional(i, [](std::int64_t v) { return Int(v); });
}
PyObject* OptFloat(const std::optional<double>& d) { return Optional(d, Float); }
PyObject* OptStrList(const std::optional<std::vector<std::string>>& l) {
  return Optional(l, [](const std::vector<std::string>& items) { return List(items, Str); });
}

const ClassSpec<LlmSemantics> kSemanticsSpec{
    .name = "LlmSemantics",
    .module = kProtocolModule,
    .doc = "LLM body semantic extraction result (wrapper around core LlmSemantics).",
    .attrs =
        {
            {"provider", [](const LlmSemantics& r) { return Str(r.provider); }},
            {"operation", [](const LlmSemantics& r) { return Str(r.operation); }},
            {"request_model", [](const LlmSemantics& r) { return OptStr(r.request_model); }},
            {"response_model", [](const LlmSemantics& r) { return OptStr(r.response_model); }},
            {"response_id", [](const LlmSemantics& r) { return OptStr(r.response_id); }},
            {"input_tokens", [](const LlmSemantics& r) { return OptInt(r.input_tokens); }},
            {"output_tokens", [](const LlmSemantics& r) { return OptInt(r.output_tokens); }},
            {"cache_read_input_tokens",
             [](const LlmSemantics& r) { return OptInt(r.cache_read_input_tokens); }},
            {"cache_creation_input_tokens",
             [](const LlmSemantics& r) { return OptInt(r.cache_creation_input_tokens); }},
            {"reasoning_output_tokens",
             [](const LlmSemantics& r) { return OptInt(r.reasoning_output_tokens); }},
            {"temperature", [](const LlmSemantics& r) { return OptFloat(r.temperature); }},
            {"top_p", [](const LlmSemantics& r) { return OptFloat(r.top_p); }},
            {"top_k", [](const LlmSemantics& r) { return OptFloat(r.top_k); }},
            {"frequency_penalty",
             [](const LlmSemantics& r) { return OptFloat(r.frequency_penalty); }},
            {"presence_penalty",
             [](const LlmSemantics& r) { return OptFloat(r.presence_penalty); }},
            {"max_tokens", [](const LlmSemantics& r) { return OptInt(r.max_tokens); }},
            {"seed", [](const LlmSemantics& r) { return OptInt(r.seed); }},
            {"choice_count", [](const LlmSemantics& r) { return OptInt(r.choice_count); }},
            {"stop_sequences", [](const LlmSemantics& r) { return OptStrList(r.stop_sequences); }},
            {"stream", [](const LlmSemantics& r) { return Optional(r.stream, Bool); }},
            {"finish_reasons", [](const LlmSemantics& r) { return OptStrList(r.finish_reasons); }},
            {"output_type", [](const LlmSemantics& r) { return OptStr(r.output_type); }},
            {"decoded_response",
             [](const LlmSemantics& r) { return Optional(r.decoded_response, Bytes); }},
            {"reassembled_from_stream",
             [](const LlmSemantics& r) { return Bool(r.reassembled_from_stream); }},
            {"output_messages", [](const LlmSemantics& r) { return OptStr(r.output_messages); }},
            {"tool_args_unparsed",
             [](const LlmSemantics& r) { return Bool(r.tool_args_unparsed); }},
            {"output_messages_has_unmapped",
             [](const LlmSemantics& r) { return Bool(r.output_messages_has_unmapped); }},
            {"input_messages", [](const LlmSemantics& r) { return OptStr(r.input_messages); }},
            {"system_instructions",
             [](const LlmSemantics& r) { return OptStr(r.system_instructions); }},
            {"input_messages_has_unmapped",
             [](const LlmSemantics& r) { return Bool(r.input_messages_has_unmapped); }},
        },
};

// Bodies together at least this long are read with the interpreter lock
// released (a read of this size takes tens of microseconds).
constexpr std::size_t kReleaseLockBytes = 32 * 1024;

PyObject* ParseLlmSemantics(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* host_arg = nullptr;
    PyObject* path_arg = nullptr;
    PyObject* req_arg = nullptr;
    PyObject* resp_arg = nullptr;
    PyObject* limits_arg = nullptr;
    if (!ParseArgs("parse_llm_semantics", args, kwargs, {"host", "path", "req", "resp", "limits"},
                   4, {&host_arg, &path_arg, &req_arg, &resp_arg, &limits_arg})) {
      return nullptr;
    }
    std::string_view host;
    std::string_view path;
    std::string_view req;
    std::string_view resp;
    Limits limits;
    if (!ArgStr(host_arg, "host", host) || !ArgStr(path_arg, "path", path) ||
        !ArgBytes(req_arg, "req", req) || !ArgBytes(resp_arg, "resp", resp) ||
        !ArgLimits(limits_arg, "limits", limits)) {
      return nullptr;
    }
    // The four texts view immutable objects the caller's arguments keep
    // alive, so the decoding, parsing and text writing run without the lock;
    // only the wrapping below needs it. A small pair is read with the lock
    // held: handing the lock over and waiting to take it back costs a busy
    // interpreter far more than such a read.
    // A compressed response may inflate to far more than it weighs, so it is
    // always read without the lock.
    const bool compressed = !resp.empty() && (resp[0] == '\x78' || resp[0] == '\x1f');
    auto parse = [&] { return semantic::parse_llm(host, path, req, resp, limits); };
    std::optional<LlmSemantics> record =
        compressed || req.size() + resp.size() >= kReleaseLockBytes ? WithoutGil(parse) : parse();
    if (!record) return None();
    return Wrap(TypeOf(kSemanticsSpec), std::move(*record));
  });
}

// No docstring: only the text signature.
PyMethodDef kParseLlmSemanticsDef = {
    "parse_llm_semantics", KwFunction<ParseLlmSemantics>(), METH_VARARGS | METH_KEYWORDS,
    "parse_llm_semantics(host, path, req, resp, limits=None)\n--\n\n"};

}  // namespace

PyObject* MakeLlmSemanticsClass(PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(TypeOf(kSemanticsSpec)));
}

PyObject* MakeParseLlmSemantics(PyObject* module) {
  return NewFunction(&kParseLlmSemanticsDef, module);
}

}  // namespace nimbet::py
