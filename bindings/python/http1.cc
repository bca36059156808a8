// Python faces of the HTTP/1.x stream parser: `Http1Parser` (wrapping
// Http1Stream) and `RawHttpMessage` (wrapping ParsedHttp).
#include "protocol/http1.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Header fields that repeat from message to message (a client library sends
// the same lines on every call) are built once: a direct-mapped table of
// (name, value) tuples keyed by the field's bytes hands out the tuple built
// before. Tuples and str are immutable, so sharing one is invisible. Only
// short fields are kept, and never credentials, so the table holds no secret
// past its message. Used with the interpreter lock held; the objects live for
// the life of the process (the module cannot be loaded in a second
// interpreter).
class FieldCache {
 public:
  // A new reference to the cached pair for this field, or nullptr.
  PyObject* Find(std::string_view name, std::string_view value) {
    if (name.size() + value.size() > kMaxField) return nullptr;
    const Slot& slot = slots_[Index(name, value)];
    if (slot.pair == nullptr || slot.name_len != name.size() ||
        slot.key.size() != name.size() + value.size() ||
        std::memcmp(slot.key.data(), name.data(), name.size()) != 0 ||
        std::memcmp(slot.key.data() + name.size(), value.data(), value.size()) != 0) {
      return nullptr;
    }
    Py_INCREF(slot.pair);
    return slot.pair;
  }

  // Keeps `pair` (borrowed) for this field when the field may be kept. A
  // field is kept the second time it is seen lately: lines unique to one
  // message (request ids, dates) then cost one fingerprint, not a slot.
  void Keep(std::string_view name, std::string_view value, PyObject* pair) {
    if (name.size() + value.size() > kMaxField) return;
    const std::uint64_t h = Mix(Mix(0, name), value);
    std::uint64_t& seen = seen_[h & ((std::size_t{1} << kSlotBits) - 1)];
    if (seen != h) {
      seen = h;
      return;
    }
    if (Sensitive(name)) return;
    Slot& slot = slots_[h >> (64 - kSlotBits)];
    Py_XDECREF(slot.pair);
    slot.key.assign(name);
    slot.key.append(value);
    slot.name_len = name.size();
    Py_INCREF(pair);
    slot.pair = pair;
  }

 private:
  static constexpr std::size_t kSlotBits = 12;
  static constexpr std::size_t kMaxField = 96;
  struct Slot {
    std::string key;  // name then value
    std::size_t name_len = 0;
    PyObject* pair = nullptr;
  };

  static std::uint64_t Mix(std::uint64_t h, std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    return (h ^ tail ^ bytes.size()) * 0x9E3779B97F4A7C15ull;
  }

  static std::size_t Index(std::string_view name, std::string_view value) {
    return static_cast<std::size_t>(Mix(Mix(0, name), value) >> (64 - kSlotBits));
  }

  // Names that carry credentials or session state, compared case-blind by
  // the words they contain.
  static bool Sensitive(std::string_view name) {
    char buf[kMaxField];
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string_view lower(buf, name.size());
    for (std::string_view word : {"auth", "cookie", "key", "secret", "session", "signature",
                                  "credential", "password"}) {
      if (lower.find(word) != std::string_view::npos) return true;
    }
    // "token" names a credential ("x-csrf-token"), "tokens" a count
    // ("anthropic-ratelimit-input-tokens-limit").
    for (std::size_t at = lower.find("token"); at != std::string_view::npos;
         at = lower.find("token", at + 1)) {
      if (at + 5 == lower.size() || lower[at + 5] != 's') return true;
    }
    return false;
  }

  Slot slots_[std::size_t{1} << kSlotBits];
  std::uint64_t seen_[std::size_t{1} << kSlotBits] = {};
};

FieldCache& Fields() {
  static FieldCache* cache = new FieldCache();  // never destroyed: see above
  return *cache;
}

PyObject* Headers(const HttpHeaders& headers) {
  const std::size_t count = headers.size();
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list || count == 0) return list.release();
  // ASCII text (the usual head) is decoded once into one str, when a field
  // first needs it, and each name and value sliced from it: a slice of an
  // ASCII str is a plain copy, where decoding each of them would check every
  // byte again.
  Ref text;
  const std::size_t base = headers.span(0).name.at;
  const auto piece = [&](const HeadSpan& at) -> PyObject* {
    if (!headers.ascii()) return Str(at.In(headers.text()));
    if (!text) {
      const HeadSpan& last = headers.span(count - 1).value;
      text = Ref::Steal(Str(headers.text().substr(base, last.at + last.len - base)));
      if (!text) return nullptr;
    }
    const auto start = static_cast<Py_ssize_t>(at.at - base);
    return PyUnicode_Substring(text.get(), start, start + static_cast<Py_ssize_t>(at.len));
  };
  FieldCache& cache = Fields();
  for (std::size_t i = 0; i < count; ++i) {
    const HeadFieldSpan& field = headers.span(i);
    const std::string_view name = field.name.In(headers.text());
    const std::string_view value = field.value.In(headers.text());
    PyObject* pair = cache.Find(name, value);
    if (pair == nullptr) {
      pair = Tuple({piece(field.name), piece(field.value)});
      if (pair == nullptr) return nullptr;
      cache.Keep(name, value, pair);
    }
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
