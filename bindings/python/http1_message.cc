// Python face of one HTTP/1.x message: `RawHttpMessage`.
#include "http1_message.h"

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

}  // namespace

PyObject* WrapHttpMessage(ParsedHttp&& m) { return Wrap(TypeOf(kMessageSpec), std::move(m)); }

PyObject* MakeRawHttpMessageClass(PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(TypeOf(kMessageSpec)));
}

}  // namespace nimbet::py
