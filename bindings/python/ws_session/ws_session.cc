// `nimbet_sdk._ws_session`: the package's private readers of WebSocket
// sessions, for the router: `WsReader` (one direction's frames and messages,
// inflated when the upgrade negotiated permessage-deflate) and
// `RealtimeSession` (the LLM calls of an OpenAI Realtime session). A module
// of its own, so that the fixed surface of `_nimbet_native` does not grow;
// not part of the module's public interface.
#include <Python.h>

#include "kit.h"
#include "llm_semantics_show.h"
#include "protocol/semantic/openai_realtime.h"
#include "protocol/websocket.h"
#include "protocol/ws_deflate.h"

namespace nimbet::py {
namespace {

// Qualified module name under which both classes are reported.
constexpr const char* kModule = "nimbet_sdk._ws_session";

using semantic::LlmSemantics;
using semantic::RealtimeCall;
using semantic::RealtimeSession;

// -- WsReader --------------------------------------------------------------

PyObject* NewReader(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* from_client_arg = nullptr;
    PyObject* extensions_arg = nullptr;
    // `from_client` is required; `extensions` is optional.
    if (!ParseArgs("WsReader", args, kwargs, {"from_client", "extensions"}, 1,
                   {&from_client_arg, &extensions_arg})) {
      return nullptr;
    }
    bool from_client = false;
    std::string_view extensions;
    // An omitted extensions argument and None are handled alike: `extensions` stays an empty view
    // and only from_client is validated.
    if (!ArgBool(from_client_arg, "from_client", from_client) ||
        (extensions_arg != nullptr && extensions_arg != Py_None &&
         !ArgStr(extensions_arg, "extensions", extensions))) {
      return nullptr;
    }
    // The default bounds, as for the package's other private parsers: the
    // Limits class belongs to _nimbet_native.
    const Limits limits;
    // If no permessage-deflate offer is found, the reader is a plain parser that does not inflate.
    // Otherwise it takes the parameters for its own direction, client_to_server for frames the
    // client sends and server_to_client for the rest.
    const std::optional<WsDeflateOffer> offer = ParseWsDeflateOffer(extensions);
    if (!offer) return Wrap(type, WsParser(limits));
    return Wrap(type, WsParser(limits, from_client ? offer->client_to_server
                                                   : offer->server_to_client));
  });
}

// The tuple order (fin, opcode, masked, payload_len, close_code) is the one feed's docstring
// promises, so reordering it breaks callers.
PyObject* Frame(const WsFrame& f) {
  return Tuple({Bool(f.fin), Str(f.opcode), Bool(f.masked), Int(f.payload_len),
                Optional(f.close_code, [](std::uint16_t c) { return Int(c); })});
}

PyObject* ReaderFeed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, data)) return nullptr;
    // The bytes are parsed once, and both output lists come from this single result.
    WsFeedResult result = Unbox<WsParser>(self).feed(data);
    Ref frames = Ref::Steal(List(result.frames, Frame));
    if (!frames) return nullptr;
    // The list is preallocated and filled by index. PyList_SetItem steals `item` even on failure,
    // so an early return leaks nothing.
    Ref messages = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(result.messages.size())));
    if (!messages) return nullptr;
    for (std::size_t i = 0; i < result.messages.size(); ++i) {
      // message_info is read in parallel with messages at the same index, so each message needs a
      // matching info entry.
      const WsMessageInfo& info = result.message_info[i];
      // The first element is the message bytes as returned, which the docstring calls a sample,
      // while `length` is the whole message's length.
      PyObject* item =
          Tuple({Bytes(result.messages[i]), Bool(info.text), Bool(info.compressed),
                 Int(info.length), Optional(info.problem, Str)});
      if (item == nullptr) return nullptr;
      if (PyList_SetItem(messages.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
    }
    return Tuple({frames.release(), messages.release()});
  });
}

// While the reader is still running, the optional is empty and Python sees None.
PyObject* ReaderDisabledReason(PyObject* self, PyObject*) {
  return Guard([&]() -> PyObject* {
    return Optional(Unbox<WsParser>(self).disabled_reason(), Str);
  });
}

PyMethodDef kReaderMethods[] = {
    {"feed", FastKwFunction<ReaderFeed>(), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\n(frames, messages) completed by these bytes: frames as "
     "(fin, opcode, masked, payload_len, close_code), messages as (sample, is_text, "
     "compressed, length, problem)."},
    {"disabled_reason", ReaderDisabledReason, METH_NOARGS,
     "disabled_reason($self)\n--\n\nWhy the reader stopped, or None."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec<WsParser> kReaderSpec{
    .name = "WsReader",
    .module = kModule,
    .doc = "WsReader(from_client, extensions=None)\n--\n\n"
           "WebSocket frames and messages of one direction; `extensions` is the upgrade "
           "response's Sec-WebSocket-Extensions, whose permessage-deflate is inflated.",
    .methods = kReaderMethods,
    .new_fn = NewReader,
};

// -- RealtimeSession -------------------------------------------------------

PyObject* NewSession(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* host_arg = nullptr;
    PyObject* target_arg = nullptr;
    // Both `host` and `target` are required and must be strings.
    if (!ParseArgs("RealtimeSession", args, kwargs, {"host", "target"}, 2,
                   {&host_arg, &target_arg})) {
      return nullptr;
    }
    std::string_view host;
    std::string_view target;
    if (!ArgStr(host_arg, "host", host) || !ArgStr(target_arg, "target", target)) {
      return nullptr;
    }
    // The session uses the default Limits, because the Limits class belongs to another module.
    return Wrap(type, RealtimeSession(host, target, Limits{}));
  });
}

// Takes ownership of `value` whatever the outcome. A NULL value from a failed conversion returns
// false before the dict is touched. PyDict_SetItemString adds its own reference, so dropping
// `owned` leaves the dict holding the value.
bool SetItem(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::Steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A call as a dict: the semantics fields by their attribute names, then
// "client_events" (bytes) and "error_type".
PyObject* CallDict(const RealtimeCall& call) {
  Ref dict = Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  const LlmSemantics& r = call.semantics;
// An entry (name, kind, key) expands to SetItem(dict, "name", Show<kind>(r.name)). `key` is unused
// here, so the dict keys are the field names, and the first failing field ends the call with NULL.
#define NIMBET_CALL_ITEM(name, kind, key) \
  if (!SetItem(dict.get(), #name, Show##kind(r.name))) return nullptr;
  NIMBET_LLM_SEMANTICS_TABLE(NIMBET_CALL_ITEM)
#undef NIMBET_CALL_ITEM
  if (!SetItem(dict.get(), "client_events", Bytes(call.client_events)) ||
      !SetItem(dict.get(), "error_type", Optional(call.error_type, Str))) {
    return nullptr;
  }
  // Fields come first, then the two call-level entries. Any failure returns NULL, and the Ref
  // releases the partly built dict.
  return dict.release();
}

PyObject* SessionFeed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    PyObject* from_client_arg = nullptr;
    PyObject* data_arg = nullptr;
    PyObject* length_arg = nullptr;
    // All three arguments are required.
    if (!ParseFastArgs("feed", args, nargs, kwnames, {"from_client", "data", "length"}, 3,
                       {&from_client_arg, &data_arg, &length_arg})) {
      return nullptr;
    }
    bool from_client = false;
    std::string_view data;
    std::uint64_t length = 0;
    // `data` must be bytes and `length` an unsigned 64-bit integer. `length` gives the full
    // message size even when `data` is only a sample of it.
    if (!ArgBool(from_client_arg, "from_client", from_client) ||
        !ArgBytes(data_arg, "data", data) || !ArgU64(length_arg, "length", length)) {
      return nullptr;
    }
    // A message that completes no call yields an empty vector, so feed then returns an empty list.
    std::vector<RealtimeCall> calls = Unbox<RealtimeSession>(self).Feed(from_client, data, length);
    return List(calls, [](const RealtimeCall& c) { return CallDict(c); });
  });
}

PyObject* SessionRecognised(PyObject* self, PyObject*) {
  return Guard([&]() -> PyObject* { return Bool(Unbox<RealtimeSession>(self).recognised()); });
}

// Module-level function registered METH_O, so `arg` is the single positional argument and no
// session instance is needed.
PyObject* IsRealtimeTarget(PyObject*, PyObject* arg) {
  return Guard([&]() -> PyObject* {
    std::string_view target;
    if (!ArgStr(arg, "target", target)) return nullptr;
    return Bool(RealtimeSession::IsRealtimeTarget(target));
  });
}

PyMethodDef kSessionMethods[] = {
    {"feed", FastKwFunction<SessionFeed>(), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, from_client, data, length)\n--\n\nReads one message (`data` its sample, "
     "`length` the whole message's); returns the calls it completed, as dicts."},
    {"recognised", SessionRecognised, METH_NOARGS,
     "recognised($self)\n--\n\nTrue once the WebSocket is known to be a Realtime session."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec<RealtimeSession> kSessionSpec{
    .name = "RealtimeSession",
    .module = kModule,
    .doc = "RealtimeSession(host, target)\n--\n\n"
           "The LLM calls of an OpenAI Realtime session, one per response.done.",
    .methods = kSessionMethods,
    .new_fn = NewSession,
};

// Table of module functions; the null entry ends it.
PyMethodDef kModuleMethods[] = {
    {"is_realtime_target", IsRealtimeTarget, METH_O,
     "is_realtime_target(target)\n--\n\nTrue for a Realtime API request target."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_ws_session", nullptr, -1, kModuleMethods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbet::py

PyMODINIT_FUNC PyInit__ws_session() {
  using namespace nimbet::py;
  return Guard([]() -> PyObject* {
    if (!InitInternalError()) return nullptr;
    Ref module = Ref::Steal(PyModule_Create(&kModuleDef));
    if (!module) return nullptr;
    // Each class is fetched and added in turn; a NULL type or a failed add ends the import, and
    // the Ref frees the partly built module.
    PyObject* reader = reinterpret_cast<PyObject*>(TypeOf(kReaderSpec));
    if (reader == nullptr || PyModule_AddObjectRef(module.get(), "WsReader", reader) < 0) {
      return nullptr;
    }
    PyObject* session = reinterpret_cast<PyObject*>(TypeOf(kSessionSpec));
    if (session == nullptr ||
        PyModule_AddObjectRef(module.get(), "RealtimeSession", session) < 0) {
      return nullptr;
    }
    // Both classes are registered at this point, and the module reference goes to the interpreter.
    return module.release();
  });
}
