// Python face of one HTTP/1.x message: `RawHttpMessage`.
#include "http1_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "faces.h"
#include "kit.h"

namespace nimbet::py {
namespace {

// Header names and values nearly every message of LLM API traffic carries,
// in the spellings clients and servers send. A name or value equal to one of
// them is returned as one str made from this table's literal, shared by every
// message: only our constants outlive a message, never a captured byte (any
// other name or value is always a fresh str). Saves the allocation of most
// names and of the fixed values (content types, connection options, server
// names) that make up a third or more of a typical head.
constexpr std::string_view kKnownTexts[] = {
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
    // Values (names above double as values: "keep-alive", "Accept-Encoding",
    // "X-Request-ID"): media types, codings and connection options.
    "application/json", "application/json; charset=utf-8", "text/event-stream",
    "text/event-stream; charset=utf-8", "text/plain; charset=utf-8", "text/html; charset=utf-8",
    "application/x-ndjson", "application/grpc", "*/*", "close", "chunked", "gzip", "br",
    "deflate", "zstd", "identity", "gzip, deflate", "gzip, deflate, br",
    "gzip, deflate, br, zstd", "bytes",
    // Caching, security and gateway values of the providers' edges.
    "no-cache", "no-store", "no-cache, no-store, must-revalidate", "private", "max-age=0",
    "DYNAMIC", "HIT", "MISS", "BYPASS", "cloudflare", "nginx", "envoy", "uvicorn",
    "Google Frontend", "1.1 google", "nosniff", "none", "noindex", "DENY", "SAMEORIGIN",
    "h3=\":443\"; ma=86400", "max-age=31536000", "max-age=31536000; includeSubDomains",
    "max-age=31536000; includeSubDomains; preload",
    // Provider API versions and hosts, and the official SDKs' platform values.
    "2020-10-01", "2023-06-01", "api.openai.com", "api.anthropic.com", "python", "js",
    "CPython", "node", "Linux", "MacOS", "Windows", "x64", "arm64", "true", "false",
    "async:asyncio", "0", "1", "600",
};
constexpr std::size_t kKnownCount = std::size(kKnownTexts);
constexpr std::size_t kLongestKnown =
    std::ranges::max(kKnownTexts, {}, &std::string_view::size).size();

// Open addressing over a table at most a quarter full, built at compile time:
// slot -> 1 + index into kKnownTexts, 0 for empty.
constexpr std::size_t kTextSlots = 1024;
static_assert(kKnownCount * 4 <= kTextSlots);
static_assert([] {
  for (std::size_t i = 0; i < kKnownCount; ++i) {
    for (std::size_t j = i + 1; j < kKnownCount; ++j) {
      if (kKnownTexts[i] == kKnownTexts[j]) return false;
    }
  }
  return true;
}(), "each known text is listed once");

constexpr std::size_t TextSlot(std::string_view text) {
  std::size_t h = text.size() * 0x9E3779B1u;
  h ^= static_cast<unsigned char>(text.front()) * 0x85EBCA77u;
  h ^= static_cast<unsigned char>(text[text.size() / 2]) * 0xC2B2AE3Du;
  h ^= static_cast<unsigned char>(text.back()) * 0x27D4EB2Fu;
  return (h ^ (h >> 15)) % kTextSlots;
}

constexpr auto kTextTable = [] {
  std::array<std::uint16_t, kTextSlots> slots{};
  for (std::size_t i = 0; i < kKnownCount; ++i) {
    std::size_t at = TextSlot(kKnownTexts[i]);
    while (slots[at] != 0) at = (at + 1) % kTextSlots;
    slots[at] = static_cast<std::uint16_t>(i + 1);
  }
  return slots;
}();

// The index of `text` in kKnownTexts, kKnownCount when it is not listed.
constexpr std::size_t KnownIndex(std::string_view text) {
  if (text.empty() || text.size() > kLongestKnown) return kKnownCount;
  for (std::size_t at = TextSlot(text);; at = (at + 1) % kTextSlots) {
    const std::size_t entry = kTextTable[at];
    if (entry == 0) return kKnownCount;
    if (kKnownTexts[entry - 1] == text) return entry - 1;
  }
}

// Fields whose value is most often one of the known texts. Only their values
// are looked up: the others (dates, counters, ids, cookies) almost never
// match, and a lookup that misses costs more than the str it would save.
constexpr std::string_view kFixedValueNames[] = {
    "Accept", "Accept-Encoding", "Cache-Control", "CF-Cache-Status", "Connection",
    "Content-Encoding", "Content-Type", "Host", "Server", "Strict-Transport-Security",
    "Transfer-Encoding", "Vary", "Via", "X-Content-Type-Options", "X-Frame-Options",
    "X-Robots-Tag", "Alt-Svc", "accept", "accept-encoding", "access-control-allow-origin",
    "access-control-expose-headers", "alt-svc", "cache-control", "cf-cache-status", "connection",
    "content-encoding", "content-type", "host", "server", "strict-transport-security",
    "transfer-encoding", "vary", "via", "x-content-type-options", "x-frame-options",
    "x-robots-tag", "openai-version", "anthropic-version", "X-Stainless-Arch",
    "X-Stainless-Async", "X-Stainless-Lang", "X-Stainless-OS", "X-Stainless-Runtime",
    "x-stainless-arch", "x-stainless-async", "x-stainless-lang", "x-stainless-os",
    "x-stainless-runtime", "x-stainless-retry-count", "x-stainless-read-timeout",
};

static_assert(std::ranges::none_of(kFixedValueNames,
                                   [](std::string_view n) { return KnownIndex(n) == kKnownCount; }),
              "a field with fixed values must be a known name");

// By known-text index (kKnownCount, an unknown name, included): whether the
// field's value is looked up.
constexpr auto kFixedValue = [] {
  std::array<bool, kKnownCount + 1> fixed{};
  for (std::string_view name : kFixedValueNames) fixed[KnownIndex(name)] = true;
  return fixed;
}();

// A new reference to the shared str of known text `index`, nullptr without
// an exception when it is not listed (or its str cannot be made: the caller
// then builds a fresh one and meets the error there).
PyObject* KnownStr(std::size_t index) {
  if (index == kKnownCount) return nullptr;
  static PyObject* strs[kKnownCount] = {};
  PyObject*& str = strs[index];
  if (str == nullptr) {
    const std::string_view literal = kKnownTexts[index];
    str = PyUnicode_FromStringAndSize(literal.data(), static_cast<Py_ssize_t>(literal.size()));
    if (str == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
  }
  return Py_NewRef(str);
}

// A new reference to the (name, value) tuple of a fixed-value field and one
// of its known values. Such a tuple holds only our constants, so it is one
// itself and is shared like its texts; kept per pair in a small direct-mapped
// table (a pair whose slot another pair took is built for each message).
// nullptr without an exception when it cannot be made, as KnownStr.
PyObject* KnownPair(std::size_t name, std::size_t value) {
  struct Slot {
    std::size_t name = 0;
    std::size_t value = 0;
    PyObject* pair = nullptr;
  };
  static Slot slots[256];
  const auto key = static_cast<std::uint32_t>(name * kKnownCount + value);
  Slot& slot = slots[(key * 0x9E3779B1u) >> 24];
  if (slot.pair != nullptr && slot.name == name && slot.value == value) {
    return Py_NewRef(slot.pair);
  }
  Ref name_str = Ref::Steal(KnownStr(name));
  Ref value_str = Ref::Steal(KnownStr(value));
  PyObject* pair = name_str && value_str ? PyTuple_Pack(2, name_str.get(), value_str.get()) : nullptr;
  if (pair == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (slot.pair == nullptr) slot = {name, value, Py_NewRef(pair)};
  return pair;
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
    const std::size_t known =
        text ? KnownIndex(field.name.In(headers.text())) : kKnownCount;
    const std::size_t known_value =
        kFixedValue[known] ? KnownIndex(field.value.In(headers.text())) : kKnownCount;
    PyObject* pair = known_value != kKnownCount ? KnownPair(known, known_value) : nullptr;
    if (pair == nullptr) {
      Ref name = Ref::Steal(KnownStr(known));
      if (!name) name = Ref::Steal(piece(field.name));
      if (!name) return nullptr;
      Ref value = Ref::Steal(piece(field.value));
      if (!value) return nullptr;
      // One call builds the pair (two PyTuple_SetItem calls cost more here);
      // it takes its own references, ours go when the Refs do.
      pair = PyTuple_Pack(2, name.get(), value.get());
    }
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
