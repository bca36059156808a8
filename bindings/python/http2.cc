// Python faces of the HTTP/2 connection parser: `Http2Parser` (wrapping
// Http2Connection) and `Http2Transaction`.
#include "protocol/http2.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Each entry pairs an attribute name with a lambda that converts one field of the wrapped
// transaction into a new Python object.
const ClassSpec<Http2Transaction> kTransactionSpec{
    .name = "Http2Transaction",
    .module = kProtocolModule,
    .doc = "A completed HTTP/2 transaction (for Python exposure).",
    .attrs =
        {
            {"stream_id", [](const Http2Transaction& t) { return Int(t.stream_id); }},
            {"method", [](const Http2Transaction& t) { return Str(t.method); }},
            {"path", [](const Http2Transaction& t) { return Str(t.path); }},
            {"status", [](const Http2Transaction& t) { return Int(t.status); }},
            {"request_body", [](const Http2Transaction& t) { return Bytes(t.request_body); }},
            {"response_body", [](const Http2Transaction& t) { return Bytes(t.response_body); }},
            {"truncated", [](const Http2Transaction& t) { return Bool(t.truncated); }},
            {"content_type",
             [](const Http2Transaction& t) { return Optional(t.content_type, Str); }},
            {"grpc_status",
             [](const Http2Transaction& t) {
               // Here a lambda is used instead of Int itself, because Int is an overload set and
               // cannot be passed as a single function argument.
               return Optional(t.grpc_status, [](std::int32_t v) { return Int(v); });
             }},
            {"grpc_message",
             [](const Http2Transaction& t) { return Optional(t.grpc_message, Str); }},
        },
};

// Accepts at most one argument, `limits`, by position or keyword. Each call builds a fresh
// Http2Connection and moves it into a new instance of `type`.
PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* limits_arg = nullptr;
    // With `required` set to 0, an omitted `limits` leaves limits_arg as nullptr, and that nullptr
    // is what ArgLimits receives.
    if (!ParseArgs("Http2Parser", args, kwargs, {"limits"}, 0, {&limits_arg})) return nullptr;
    Limits limits;
    if (!ArgLimits(limits_arg, "limits", limits)) return nullptr;
    return Wrap(type, Http2Connection(limits));
  });
}

// Returns a 2-tuple: the stream ids of requests that ended, then the completed transactions as
// Http2Transaction objects.
PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    bool from_client = false;
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, from_client, data)) return nullptr;
    // The parser held by `self` is fed in place. The result vectors are then drained: each
    // transaction is moved into its wrapper.
    Http2FeedResult r = Unbox<Http2Connection>(self).feed(from_client, data);
    // The transaction type is looked up once per call, not once per transaction.
    PyTypeObject* transaction_type = TypeOf(kTransactionSpec);
    // Tuple takes both lists even if one failed to build. In that case it releases the other list
    // and returns nullptr.
    return Tuple({List(r.ended_requests, [](std::uint32_t id) { return Int(id); }),
                  List(r.transactions,
                       [&](Http2Transaction& t) { return Wrap(transaction_type, std::move(t)); })});
  });
}

// The "--" line in the docstring supplies the text signature Python shows for `feed`. The all-null
// entry ends the table.
PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, from_client, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Setting new_fn to NewParser is what makes the class constructible from Python.
const ClassSpec<Http2Connection> kParserSpec{
    .name = "Http2Parser",
    .module = kProtocolModule,
    .doc =
        "Http2Parser(limits=None)\n--\n\n"
        "Incremental parser for a single h2 connection.",
    .methods = kParserMethods,
    .new_fn = NewParser,
};

}  // namespace

// The module argument is ignored; the class comes entirely from kParserSpec.
PyObject* MakeHttp2ParserClass(PyObject*) { return ClassObject(kParserSpec); }

// The module argument is ignored; the class comes entirely from kTransactionSpec.
PyObject* MakeHttp2TransactionClass(PyObject*) { return ClassObject(kTransactionSpec); }

}  // namespace nimbet::py
