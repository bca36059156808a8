// Python face of one HTTP/1.x message: `RawHttpMessage`.
#include "http1_message.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Header names nearly every message of LLM API traffic carries, in the
// spellings clients and servers send. A name equal to one of them is returned
// as one str made from this table's literal, shared by every message: only
// our constants outlive a message, never a captured byte (a value, or a name
// not listed here, is always a fresh str). Saves the allocation of most names.
constexpr std::string_view kKnownNames[] = {
    // General and representation fields, as most servers and clients write them.
    "Accept", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Access-Control-Allow-Origin",
    "Age", "Alt-Svc", "Authorization", "Cache-Control", "CF-Cache-Status", "CF-RAY", "Connection",
    "Content-Encoding", "Content-Length", "Content-Type", "Cookie", "Date", "ETag", "Expires",
    "Host", "Keep-Alive", "Last-Modified", "Location", "Origin", "Pragma", "Referer", "Server",
    "Set-Cookie", "Strict-Transport-Security", "Transfer-Encoding", "Upgrade", "User-Agent",
    "Vary", "Via", "X-Content-Type-Options", "X-Forwarded-For", "X-Frame-Options",
    "X-Request-ID", "X-Robots-Tag",
    // The same in lower case (HTTP/2 gateways and many proxies send these).
    "accept", "accept-encoding", "accept-language", "accept-ranges",
    "access-control-allow-origin", "access-control-expose-headers", "age", "alt-svc",
    "authorization", "cache-control", "cf-cache-status", "cf-ray", "connection",
    "content-encoding", "content-length", "content-type", "cookie", "date", "etag", "expires",
    "host", "keep-alive", "last-modified", "location", "origin", "pragma", "referer", "server",
    "set-cookie", "strict-transport-security", "transfer-encoding", "upgrade", "user-agent",
    "vary", "via", "x-content-type-options", "x-forwarded-for", "x-frame-options",
    "x-request-id", "x-robots-tag", "request-id", "retry-after",
    // OpenAI and Anthropic responses.
    "openai-organization", "openai-processing-ms", "openai-project", "openai-version",
    "x-envoy-upstream-service-time", "x-ratelimit-limit-requests", "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-requests", "x-ratelimit-remaining-tokens",
    "x-ratelimit-reset-requests", "x-ratelimit-reset-tokens", "anthropic-organization-id",
    "anthropic-ratelimit-input-tokens-limit", "anthropic-ratelimit-input-tokens-remaining",
    "anthropic-ratelimit-input-tokens-reset", "anthropic-ratelimit-output-tokens-limit",
    "anthropic-ratelimit-output-tokens-remaining", "anthropic-ratelimit-output-tokens-reset",
    "anthropic-ratelimit-requests-limit", "anthropic-ratelimit-requests-remaining",
    "anthropic-ratelimit-requests-reset", "anthropic-ratelimit-tokens-limit",
    "anthropic-ratelimit-tokens-remaining", "anthropic-ratelimit-tokens-reset",
    // Requests of the official SDKs.
    "X-Stainless-Arch", "X-Stainless-Async", "X-Stainless-Lang", "X-Stainless-OS",
    "X-Stainless-Package-Version", "X-Stainless-Runtime", "X-Stainless-Runtime-Version",
    "x-stainless-arch", "x-stainless-async", "x-stainless-lang", "x-stainless-os",
    "x-stainless-package-version", "x-stainless-runtime", "x-stainless-runtime-version",
    "x-stainless-read-timeout", "x-stainless-retry-count", "x-stainless-timeout",
    "anthropic-version", "anthropic-beta", "x-api-key", "OpenAI-Organization", "OpenAI-Project",
};
constexpr std::size_t kKnownCount = std::size(kKnownNames);

// Open addressing over a table at most a quarter full, built at compile time:
// slot -> 1 + index into kKnownNames, 0 for empty.
constexpr std::size_t kNameSlots = 1024;

constexpr std::size_t NameSlot(std::string_view name) {
  std::size_t h = name.size() * 0x9E3779B1u;
  h ^= static_cast<unsigned char>(name.front()) * 0x85EBCA77u;
  h ^= static_cast<unsigned char>(name[name.size() / 2]) * 0xC2B2AE3Du;
  h ^= static_cast<unsigned char>(name.back()) * 0x27D4EB2Fu;
  return (h ^ (h >> 15)) % kNameSlots;
}

constexpr auto kNameTable = [] {
  std::array<std::uint16_t, kNameSlots> slots{};
  for (std::size_t i = 0; i < kKnownCount; ++i) {
    std::size_t at = NameSlot(kKnownNames[i]);
    while (slots[at] != 0) at = (at + 1) % kNameSlots;
    slots[at] = static_cast<std::uint16_t>(i + 1);
  }
  return slots;
}();

// A new reference to the shared str for `name` when it is a known name,
// nullptr without an exception when it is not (or its str cannot be made:
// the caller then builds a fresh one and meets the error there).
PyObject* KnownName(std::string_view name) {
  if (name.empty()) return nullptr;
  static PyObject* strs[kKnownCount] = {};
  for (std::size_t at = NameSlot(name);; at = (at + 1) % kNameSlots) {
    const std::size_t entry = kNameTable[at];
    if (entry == 0) return nullptr;
    if (kKnownNames[entry - 1] != name) continue;
    PyObject*& str = strs[entry - 1];
    if (str == nullptr) {
      const std::string_view literal = kKnownNames[entry - 1];
      str = PyUnicode_FromStringAndSize(literal.data(), static_cast<Py_ssize_t>(literal.size()));
      if (str == nullptr) {
        PyErr_Clear();
        return nullptr;
      }
    }
    return Py_NewRef(str);
  }
}

PyObject* Headers(const HttpHeaders& headers) {
  const std::size_t count = headers.size();
  Ref list = Ref::Steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list || count == 0) return list.release();
  // ASCII text (the usual head) is decoded once into one str and each name
  // and value sliced from it: slicing an ASCII str is the cheapest way to a
  // new str (a plain copy), cheaper than decoding each piece.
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
    Ref name = Ref::Steal(text ? KnownName(field.name.In(headers.text())) : nullptr);
    if (!name) name = Ref::Steal(piece(field.name));
    if (!name) return nullptr;
    Ref value = Ref::Steal(piece(field.value));
    if (!value) return nullptr;
    // One call builds the pair (two PyTuple_SetItem calls cost more here);
    // it takes its own references, ours go when the Refs do.
    PyObject* pair = PyTuple_Pack(2, name.get(), value.get());
    if (pair == nullptr) return nullptr;
    // Slots not yet filled are NULL, which dropping the list skips.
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

PyObject* MakeRawHttpMessageClass(PyObject*) { return ClassObject(kMessageSpec); }

}  // namespace nimbet::py
