// Python faces of the LLM semantics dispatch: `LlmSemantics` and
// `parse_llm_semantics`.
#include "faces.h"
#include "kit.h"
#include "llm_semantics_show.h"
#include "protocol/semantic/dispatch.h"

namespace nimbet::py {
namespace {

using semantic::LlmSemantics;

const ClassSpec<LlmSemantics> kSemanticsSpec{
    .name = "LlmSemantics",
    .module = kProtocolModule,
    .doc = "LLM body semantic extraction result (wrapper around core LlmSemantics).",
    .attrs =
        {
#define NIMBET_LLM_SEMANTICS_ATTR(name, kind, key) \
  {#name, [](const LlmSemantics& r) { return Show##kind(r.name); }},
            NIMBET_LLM_SEMANTICS_TABLE(NIMBET_LLM_SEMANTICS_ATTR)
#undef NIMBET_LLM_SEMANTICS_ATTR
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

PyObject* MakeLlmSemanticsClass(PyObject*) { return ClassObject(kSemanticsSpec); }

PyObject* MakeParseLlmSemantics(PyObject* module) {
  return NewFunction(&kParseLlmSemanticsDef, module);
}

}  // namespace nimbet::py
