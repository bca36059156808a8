// Python faces of the HTTP/1.x stream parser: `Http1Parser` (wrapping
// Http1Stream) and `RawHttpMessage` (wrapping ParsedHttp).
#include "protocol/http1.h"

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

PyObject* Headers(const HttpHeaders& headers) {
  const std::size_t count = headers.size();
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list || count == 0) return list.release();
  // ASCII text (the usual head) is decoded once into one str and each name
  // and value sliced from it: a slice of an ASCII str is a plain copy, where
  // decoding each of them would check every byte again.
  Ref text;
  std::size_t base = 0;
  if (headers.ascii()) {
    base = headers.span(0).name.at;
    const HeadSpan& last = headers.span(count - 1).value;
    text = Ref::Steal(Str(headers.text().substr(base, last.at + last.len - base)));
    if (!text) return nullptr;
  }
  const auto piece = [&](const HeadSpan& at) -> PyObject* {
    if (!text) return Str(at.In(headers.text()));
    const auto start = static_cast<Py_ssize_t>(at.at - base);
    return PyUnicode_Substring(text.get(), start, start + static_cast<Py_ssize_t>(at.len));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const HeadFieldSpan& field = headers.span(i);
    PyObject* pair = Tuple({piece(field.name), piece(field.value)});
    if (pair == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
  }
  return list.release();
}

const ClassSpec<ParsedHttp> kMessageSpec{
    .name = "RawHttpMessage",
    .module = kProtocolModule,
    .doc = "A single parsed HTTP message (for Python exposure).",
    .attrs =
        {
            {"is_request", [](const ParsedHttp& m) { return Bool(m.is_request); }},
            {"method", [](const ParsedHttp& m) { return Optional(m.method, Str); }},
            {"path", [](const ParsedHttp& m) { return Optional(m.path, Str); }},
            {"version", [](const ParsedHttp& m) { return Int(m.version); }},
            {"status",
             [](const ParsedHttp& m) {
               return Optional(m.status, [](std::uint16_t s) { return Int(s); });
             }},
            {"headers", [](const ParsedHttp& m) { return Headers(m.headers); }},
            {"body", [](const ParsedHttp& m) { return Bytes(m.body); }},
            {"truncated", [](const ParsedHttp& m) { return Bool(m.truncated); }},
            {"header_len", [](const ParsedHttp& m) { return Int(m.header_len); }},
            {"limitations", [](const ParsedHttp& m) { return List(m.limitations, Str); },
             "Capture-limitation markers the parser attached to this message (e.g.\n"
             "`body_cap_exceeded`). Without this the host SDK cannot report that a\n"
             "body was capped, and HTTP/1 would truncate silently while HTTP/2 does\n"
             "not."},
        },
};

PyObject* WrapMessage(ParsedHttp&& m) { return Wrap(TypeOf(kMessageSpec), std::move(m)); }

PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* is_request_arg = nullptr;
    PyObject* limits_arg = nullptr;
    if (!ParseArgs("Http1Parser", args, kwargs, {"is_request", "limits"}, 1,
                   {&is_request_arg, &limits_arg})) {
      return nullptr;
    }
    bool is_request = false;
    Limits limits;
    if (!ArgBool(is_request_arg, "is_request", is_request) ||
        !ArgLimits(limits_arg, "limits", limits)) {
      return nullptr;
    }
    return Wrap(type, Http1Stream(is_request, limits));
  });
}

PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    PyObject* data_arg = nullptr;
    if (!ParseFastArgs("feed", args, nargs, kwnames, {"data"}, 1, {&data_arg})) return nullptr;
    std::string_view data;
    if (!ArgBytes(data_arg, "data", data)) return nullptr;
    std::vector<ParsedHttp> messages = Unbox<Http1Stream>(self).feed(data);
    return List(messages, [](ParsedHttp& m) { return WrapMessage(std::move(m)); });
  });
}

PyObject* FlushTruncated(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("flush_truncated", args, kwargs, {}, 0, {})) return nullptr;
    std::optional<ParsedHttp> m = Unbox<Http1Stream>(self).flush_truncated();
    return m ? WrapMessage(std::move(*m)) : None();
  });
}

PyObject* DisabledReason(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    if (!ParseArgs("disabled_reason", args, kwargs, {}, 0, {})) return nullptr;
    return Optional(Unbox<Http1Stream>(self).disabled_reason(), Str);
  });
}

PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS, "feed($self, data)\n--\n\n"},
    {"flush_truncated", KwFunction<FlushTruncated>(), METH_VARARGS | METH_KEYWORDS,
     "flush_truncated($self)\n--\n\n"},
    {"disabled_reason", KwFunction<DisabledReason>(), METH_VARARGS | METH_KEYWORDS,
     "disabled_reason($self)\n--\n\n" DISABLED_REASON_DOC},
    {nullptr, nullptr, 0, nullptr},
};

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

PyObject* MakeHttp1ParserClass(PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(TypeOf(kParserSpec)));
}

PyObject* MakeRawHttpMessageClass(PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(TypeOf(kMessageSpec)));
}

}  // namespace nimbet::py
