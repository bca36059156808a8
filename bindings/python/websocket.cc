// Python faces of the WebSocket frame parser: `WsParser`, `WsFeedResult` and
// `WsFrame`.
#include "protocol/websocket.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Each attribute is a getter that converts one WsFrame field on every access. Nothing is cached on
// the Python side.
const ClassSpec<WsFrame> kFrameSpec{
    .name = "WsFrame",
    .module = kProtocolModule,
    .doc = "A single WS frame (for Python exposure).",
    .attrs =
        {
            {"fin", [](const WsFrame& f) { return Bool(f.fin); }},
            {"opcode", [](const WsFrame& f) { return Str(f.opcode); }},
            {"masked", [](const WsFrame& f) { return Bool(f.masked); }},
            {"payload_len", [](const WsFrame& f) { return Int(f.payload_len); }},
            {"close_code",
             [](const WsFrame& f) {
               // A frame without a close code gives None; otherwise the 16-bit code becomes a
               // Python int.
               return Optional(f.close_code, [](std::uint16_t c) { return Int(c); });
             }},
        },
};

const ClassSpec<WsFeedResult> kFeedResultSpec{
    .name = "WsFeedResult",
    .module = kProtocolModule,
    .doc = "Result of a single feed call (for Python exposure).",
    .attrs =
        {
            {"frames",
             [](const WsFeedResult& r) {
               // The frame type is looked up once per access to `frames`. Each frame is then
               // copied into its own WsFrame object, so the list stays valid while the result
               // keeps its own frames.
               PyTypeObject* frame_type = TypeOf(kFrameSpec);
               return List(r.frames,
                           [&](const WsFrame& f) { return Wrap(frame_type, WsFrame(f)); });
             }},
            {"messages", [](const WsFeedResult& r) { return List(r.messages, Bytes); }},
        },
};

// `limits` may be omitted (the required count is 0), and ArgLimits turns the argument into a
// Limits value before the parser is built.
PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* limits_arg = nullptr;
    if (!ParseArgs("WsParser", args, kwargs, {"limits"}, 0, {&limits_arg})) return nullptr;
    Limits limits;
    if (!ArgLimits(limits_arg, "limits", limits)) return nullptr;
    return Wrap(type, WsParser(limits));
  });
}

PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, data)) return nullptr;
    // The entire feed result is wrapped as one WsFeedResult object, so frames and messages from a
    // single call stay together.
    return Wrap(TypeOf(kFeedResultSpec), Unbox<WsParser>(self).feed(data));
  });
}

PyObject* IsDisabled(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    // No names and no required arguments, so any argument passed to this METH_VARARGS method is
    // rejected.
    if (!ParseArgs("is_disabled", args, kwargs, {}, 0, {})) return nullptr;
    return Bool(Unbox<WsParser>(self).is_disabled());
  });
}

PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"is_disabled", KwFunction<IsDisabled>(), METH_VARARGS | METH_KEYWORDS,
     "is_disabled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec<WsParser> kParserSpec{
    .name = "WsParser",
    .module = kProtocolModule,
    .doc =
        "WsParser(limits=None)\n--\n\n"
        "Incremental WS stream parser for one direction (for Python exposure).",
    .methods = kParserMethods,
    .new_fn = NewParser,
};

}  // namespace

// Each factory ignores its argument and returns the class object built from its spec, for
// registration in the protocol module.
PyObject* MakeWsParserClass(PyObject*) { return ClassObject(kParserSpec); }

PyObject* MakeWsFeedResultClass(PyObject*) { return ClassObject(kFeedResultSpec); }

PyObject* MakeWsFrameClass(PyObject*) { return ClassObject(kFrameSpec); }

}  // namespace nimbet::py
