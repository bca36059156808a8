// `nimbet_sdk._jsonrpc_http`: the package's private readers for JSON-RPC
// carried over HTTP (MCP's streamable HTTP transport): a whole body read as
// one message or a batch, and an event-stream answer split into its events
// by the same SSE parser the LLM semantics use, so an event whose data spans
// several lines is read whole. A module of its own, so that the fixed
// surface of `_nimbet_native` does not grow; not part of the public
// interface.
#include <Python.h>

#include "kit.h"
#include "protocol/json_rpc.h"
#include "protocol/sse.h"

namespace nimbet::py {
namespace {

PyObject* OptionalStr(const std::optional<std::string>& v) { return Optional(v, Str); }
PyObject* OptionalBytes(const std::optional<std::string>& v) { return Optional(v, Bytes); }

bool BodyArg(const char* fname, PyObject* args, PyObject* kwargs, std::string_view& body) {
  PyObject* body_arg = nullptr;
  return ParseArgs(fname, args, kwargs, {"body"}, 1, {&body_arg}) &&
         ArgBytes(body_arg, "body", body);
}

PyObject* Message(JsonRpcMessage& m) {
  return Tuple({Str(JsonRpcKindName(m.kind)), OptionalStr(m.id), OptionalStr(m.method),
                OptionalBytes(m.params), OptionalBytes(m.result), OptionalBytes(m.error)});
}

PyObject* JsonRpcBody(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    std::string_view body;
    if (!BodyArg("jsonrpc_body", args, kwargs, body)) return nullptr;
    std::optional<std::vector<JsonRpcMessage>> messages = ParseJsonRpcBody(body);
    if (!messages) return None();
    return List(*messages, Message);
  });
}

PyObject* Event(SseEvent& e) {
  return Tuple({Str(e.data), OptionalStr(e.event), OptionalStr(e.id)});
}

PyObject* SseEvents(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    std::string_view body;
    if (!BodyArg("sse_events", args, kwargs, body)) return nullptr;
    std::vector<SseEvent> events = sse::parse(body);
    return List(events, Event);
  });
}

PyMethodDef kMethods[] = {
    {"jsonrpc_body", KwFunction<JsonRpcBody>(), METH_VARARGS | METH_KEYWORDS,
     "jsonrpc_body(body)\n--\n\nA JSON-RPC 2.0 body (one message or a batch) as a list of "
     "(kind, id, method, params, result, error) tuples in order, or None when the body is "
     "not JSON-RPC 2.0."},
    {"sse_events", KwFunction<SseEvents>(), METH_VARARGS | METH_KEYWORDS,
     "sse_events(body)\n--\n\nThe events of a complete event-stream body as (data, event, id) "
     "tuples; [] for a body that is not UTF-8."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_jsonrpc_http", nullptr, -1, kMethods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbet::py

PyMODINIT_FUNC PyInit__jsonrpc_http() {
  using namespace nimbet::py;
  return Guard([]() -> PyObject* {
    if (!InitInternalError()) return nullptr;
    return PyModule_Create(&kModuleDef);
  });
}
