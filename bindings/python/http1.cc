// Python face of the HTTP/1.x stream parser: `Http1Parser` (wrapping
// Http1Stream); its messages are `RawHttpMessage` (http1_message.h).
#include "protocol/http1.h"

#include "faces.h"
#include "http1_message.h"
#include "kit.h"

namespace nimbet::py {
namespace {

PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* is_request_arg = nullptr;
    PyObject* limits_arg = nullptr;
    // Only `is_request` is required; `limits` may be omitted.
    if (!ParseArgs("Http1Parser", args, kwargs, {"is_request", "limits"}, 1,
                   {&is_request_arg, &limits_arg})) {
      return nullptr;
    }
    bool is_request = false;
    Limits limits;
    // Both arguments are converted before the stream is built, so a bad `limits` raises without
    // constructing a parser.
    if (!ArgBool(is_request_arg, "is_request", is_request) ||
        !ArgLimits(limits_arg, "limits", limits)) {
      return nullptr;
    }
    return Wrap(type, Http1Stream(is_request, limits));
  });
}

// METH_FASTCALL takes arguments as a C array without an args tuple; this method runs once per
// captured chunk. It returns the messages completed by `data`, an empty list when none completed.
PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, data)) return nullptr;
    Ref list = Ref::Steal(PyList_New(0));
    if (!list) return nullptr;
    // Each message is wrapped as it completes. After a failure the parser
    // still consumes all of `data` (its state stays whole); the rest of this
    // call's messages are dropped with the list, as the error is raised.
    bool failed = false;
    Unbox<Http1Stream>(self).feed(data, [&](ParsedHttp&& m) {
      // After the first failure later messages are skipped, so the first exception stays set and
      // no further allocation is attempted.
      if (failed) return;
      Ref message = Ref::Steal(WrapHttpMessage(std::move(m)));
      failed = !message || PyList_Append(list.get(), message.get()) < 0;
    });
    // On failure the Ref drops the list together with every message already appended.
    return failed ? nullptr : list.release();
  });
}

PyObject* FlushTruncated(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("flush_truncated", args, kwargs, {}, 0, {})) return nullptr;
    // A message still being parsed, if any, is handed out as truncated; otherwise None.
    std::optional<ParsedHttp> m = Unbox<Http1Stream>(self).flush_truncated();
    return m ? WrapHttpMessage(std::move(*m)) : None();
  });
}

PyObject* DisabledReason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("disabled_reason", args, kwargs, {}, 0, {})) return nullptr;
    // An absent reason becomes None, a present one a str.
    return Optional(Unbox<Http1Stream>(self).disabled_reason(), Str);
  });
}

// The all-null entry ends the table, as CPython requires.
PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"flush_truncated", KwFunction<FlushTruncated>(), METH_VARARGS | METH_KEYWORDS,
     "flush_truncated($self)\n--\n\n"},
    {"disabled_reason", KwFunction<DisabledReason>(), METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n" DISABLED_REASON_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The parser has no attributes: all of its state lives in the wrapped Http1Stream and is reached
// only through these methods.
const ClassSpec<Http1Stream> kParserSpec{
    .name = "Http1Parser",
    .module = kProtocolModule,
    .doc =
        "Http1Parser(is_request, limits=None)\n--\n\n"
        "Incremental HTTP/1.x parser for one direction of a connection.",
    .methods = kParserMethods,
    .new_fn = NewParser,
};

}  // namespace

PyObject* MakeHttp1ParserClass(PyObject*) { return ClassObject(kParserSpec); }

}  // namespace nimbet::py
