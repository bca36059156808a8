// `nimbet_sdk._http1_upgrade`: the package's private HTTP/1.x parser that
// follows protocol upgrades (Http1Stream with Upgrades::kSwitch), for the
// inspector's handoff to WebSocket. It lives in a module of its own so that
// the fixed surface of `_nimbet_native` does not grow; it is not part of the
// module's public interface and may change with the inspector.
//
// Its messages are RawHttpMessage objects of this module's own copy of that
// class (same attributes, a distinct type object).
#include <Python.h>

#include "http1_message.h"
#include "kit.h"
#include "protocol/http1.h"

namespace nimbet::py {
namespace {

// Qualified name given to the parser type, so Python reports the class as
// nimbet_sdk._http1_upgrade.Http1UpgradeParser; the module definition below carries only the last
// component.
constexpr const char* kModule = "nimbet_sdk._http1_upgrade";

// Converts each parsed message into this module's RawHttpMessage through WrapHttpMessage. The
// lambda moves out of each element, so the vector's messages are left moved-from and the caller
// must not reuse them.
PyObject* Messages(std::vector<ParsedHttp>&& messages) {
  return List(messages, [](ParsedHttp& m) { return WrapHttpMessage(std::move(m)); });
}

PyObject* NewParser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return Guard([&]() -> PyObject* {
    PyObject* is_request_arg = nullptr;
    if (!ParseArgs("Http1UpgradeParser", args, kwargs, {"is_request"}, 1, {&is_request_arg})) {
      return nullptr;
    }
    bool is_request = false;
    if (!ArgBool(is_request_arg, "is_request", is_request)) return nullptr;
    // The only option Python controls is the direction. Limits stay at their defaults, and
    // Upgrades::kSwitch makes the stream stop at a protocol switch and hold the bytes that follow
    // it.
    return Wrap(type, Http1Stream(is_request, Limits{}, Upgrades::kSwitch));
  });
}

PyObject* Feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guard([&]() -> PyObject* {
    std::string_view data;
    if (!FeedArgs(args, nargs, kwnames, data)) return nullptr;
    // The returned list holds only the messages these bytes completed, so an empty list is normal
    // for a partial message or for bytes held after an upgrade.
    return Messages(Unbox<Http1Stream>(self).feed(data));
  });
}

// A method without parameters (METH_NOARGS: the interpreter refuses
// arguments).
template <PyObject* (*F)(Http1Stream&)>
PyObject* NoArgs(PyObject* self, PyObject*) {
  // Adapts each Http1Stream operation to a METH_NOARGS entry; the interpreter passes NULL as the
  // second argument, which is ignored.
  return Guard([&]() -> PyObject* { return F(Unbox<Http1Stream>(self)); });
}

PyObject* FlushTruncated(Http1Stream& s) {
  // An empty optional, meaning no response is in progress, maps to None.
  std::optional<ParsedHttp> m = s.flush_truncated();
  return m ? WrapHttpMessage(std::move(*m)) : None();
}

PyObject* DisabledReason(Http1Stream& s) { return Optional(s.disabled_reason(), Str); }

PyObject* UpgradeState(Http1Stream& s) {
  // Only the two upgrade states get names; every other state, including ordinary parsing and a
  // disabled stream, reads as None.
  switch (s.state()) {
    case Http1Stream::State::kUpgradePending:
      return Str("pending");
    case Http1Stream::State::kSwitched:
      return Str("switched");
    default:
      return None();
  }
}

PyObject* AcceptUpgrade(Http1Stream& s) {
  // Returns None to Python; afterwards the held bytes are read through take_switched rather than
  // parsed.
  s.AcceptUpgrade();
  return None();
}

// Like feed, this returns the messages that the held bytes complete, once they are parsed as
// HTTP/1.x.
PyObject* RefuseUpgrade(Http1Stream& s) { return Messages(s.RefuseUpgrade()); }

// Each call returns only the bytes gathered since the previous call, because the stream forgets
// what it hands out.
PyObject* TakeSwitched(Http1Stream& s) { return Bytes(s.TakeSwitched()); }

PyMethodDef kParserMethods[] = {
    {"feed", FastKwFunction<Feed>(), METH_FASTCALL | METH_KEYWORDS,
     "feed($self, data)\n--\n\nThe messages these bytes completed. After the message that "
     "proposes or makes a switch, bytes are held, not parsed."},
    {"flush_truncated", NoArgs<FlushTruncated>, METH_NOARGS,
     "flush_truncated($self)\n--\n\nThe response in progress, marked truncated, or None."},
    {"disabled_reason", NoArgs<DisabledReason>, METH_NOARGS,
     "disabled_reason($self)\n--\n\n" DISABLED_REASON_DOC},
    {"upgrade_state", NoArgs<UpgradeState>, METH_NOARGS,
     "upgrade_state($self)\n--\n\n\"pending\" after a request proposing an upgrade, "
     "\"switched\" after the switch, else None."},
    {"accept_upgrade", NoArgs<AcceptUpgrade>, METH_NOARGS,
     "accept_upgrade($self)\n--\n\nThe server switched: the held bytes follow the upgrade."},
    {"refuse_upgrade", NoArgs<RefuseUpgrade>, METH_NOARGS,
     "refuse_upgrade($self)\n--\n\nThe server did not switch: parses the held bytes and "
     "returns the messages they complete."},
    {"take_switched", NoArgs<TakeSwitched>, METH_NOARGS,
     "take_switched($self)\n--\n\nThe bytes received after the switch so far (then "
     "forgotten); b\"\" before it."},
    {nullptr, nullptr, 0, nullptr},
};

// The type object is built from this spec by TypeOf at import; NewParser is its constructor.
const ClassSpec<Http1Stream> kParserSpec{
    .name = "Http1UpgradeParser",
    .module = kModule,
    .doc =
        "Http1UpgradeParser(is_request)\n--\n\n"
        "HTTP/1.x parser for one direction that stops at a protocol switch and keeps the "
        "bytes after it.",
    .methods = kParserMethods,
    .new_fn = NewParser,
};

// A size of -1 gives no per-module state, and the table lists no functions because the single
// class is added during initialisation.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_http1_upgrade", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace
}  // namespace nimbet::py

PyMODINIT_FUNC PyInit__http1_upgrade() {
  using namespace nimbet::py;
  return Guard([]() -> PyObject* {
    // Must succeed before the module exists; returning NULL makes the import fail.
    if (!InitInternalError()) return nullptr;
    // Steal takes ownership of the new module, so every early return below releases it.
    Ref module = Ref::Steal(PyModule_Create(&kModuleDef));
    if (!module) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(TypeOf(kParserSpec));
    if (type == nullptr) return nullptr;
    // PyModule_AddObjectRef adds its own reference to the type, leaving the reference obtained
    // from TypeOf untouched.
    if (PyModule_AddObjectRef(module.get(), "Http1UpgradeParser", type) < 0) return nullptr;
    // Ownership of the finished module passes to the interpreter.
    return module.release();
  });
}
