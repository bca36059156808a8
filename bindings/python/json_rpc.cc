// Python faces of the JSON-RPC stream parser: `JsonRpcParser` (wrapping
// JsonRpcStream) and `JsonRpcMessage`.
#include "protocol/json_rpc.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// id and method become str. params, result and error stay bytes. A field that is absent becomes
// None.
PyObject* OptionalBytes(const std::optional<std::string>& v) { return Optional(v, Bytes); }
PyObject* OptionalStr(const std::optional<std::string>& v) { return Optional(v, Str); }

// kind is exposed as the name JsonRpcKindName gives it, not as a number.
const ClassSpec<JsonRpcMessage> kMessageSpec{
    .name = "JsonRpcMessage",
    .module = kProtocolModule,
    .doc = "A single parsed JSON-RPC message (for Python exposure).",
    .attrs =
        {
            {"kind", [](const JsonRpcMessage& m) { return Str(JsonRpcKindName(m.kind)); }},
            {"id", [](const JsonRpcMessage& m) { return OptionalStr(m.id); }},
            {"method", [](const JsonRpcMessage& m) { return OptionalStr(m.method); }},
            {"params", [](const JsonRpcMessage& m) { return OptionalBytes(m.params); }},
            {"result", [](const JsonRpcMessage& m) { return OptionalBytes(m.result); }},
            {"error", [](const JsonRpcMessage& m) { return OptionalBytes(m.error); }},
        },
};

// Accepts at most one argument, `limits`, which may be omitted. Each call wraps a new
// JsonRpcStream built from it.
PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* limits_arg = nullptr;
    if (!ParseArgs("JsonRpcParser", args, kwargs, {"limits"}, 0, {&limits_arg})) return nullptr;
    Limits limits;
    if (!ArgLimits(limits_arg, "limits", limits)) return nullptr;
    return Wrap(type, JsonRpcStream(limits));
  });
}

// Returns a list holding one new JsonRpcMessage object per message the stream yields for this
// chunk. Each message is moved into its wrapper.
PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, data)) return nullptr;
    std::vector<JsonRpcMessage> messages = Unbox<JsonRpcStream>(self).feed(data);
    PyTypeObject* type = TypeOf(kMessageSpec);
    return List(messages, [type](JsonRpcMessage& m) { return Wrap(type, std::move(m)); });
  });
}

// The empty name list makes ParseArgs reject any positional or keyword argument. Wrapping the
// length in std::uint64_t selects the unsigned Int overload.
PyObject* BufferedLen(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("buffered_len", args, kwargs, {}, 0, {})) return nullptr;
    return Int(std::uint64_t{Unbox<JsonRpcStream>(self).buffered_len()});
  });
}

// Returns None when the stream reports no reason, and a str otherwise.
PyObject* DisabledReason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("disabled_reason", args, kwargs, {}, 0, {})) return nullptr;
    return Optional(Unbox<JsonRpcStream>(self).disabled_reason(), Str);
  });
}

// `feed` is registered as fastcall to match its FastKwFunction adapter. The two argument-less
// queries use the tuple/dict convention that KwFunction adapts.
PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"disabled_reason", KwFunction<DisabledReason>(), METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n" DISABLED_REASON_DOC},
    {"buffered_len", KwFunction<BufferedLen>(), METH_VARARGS | METH_KEYWORDS,
     "buffered_len($self)\n--\n\nBytes currently held awaiting a newline."},
    {nullptr, nullptr, 0, nullptr},
};

// new_fn makes JsonRpcParser constructible with an optional `limits`.
const ClassSpec<JsonRpcStream> kParserSpec{
    .name = "JsonRpcParser",
    .module = kProtocolModule,
    .doc =
        "JsonRpcParser(limits=None)\n--\n\n"
        "Incremental JSON-RPC parser for a one-directional byte stream.",
    .methods = kParserMethods,
    .new_fn = NewParser,
};

}  // namespace

// Builds the JsonRpcParser class; the module argument is unused.
PyObject* MakeJsonRpcParserClass(PyObject*) { return ClassObject(kParserSpec); }

// Builds the JsonRpcMessage class; the module argument is unused.
PyObject* MakeJsonRpcMessageClass(PyObject*) { return ClassObject(kMessageSpec); }

}  // namespace nimbet::py
