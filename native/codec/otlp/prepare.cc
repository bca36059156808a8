#include "codec/otlp/prepare.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "codec/otlp/map.h"
#include "codec/otlp/masking.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "pii/mode.h"

namespace nimbet::otlp {
namespace {

constexpr std::string_view kLimitationsKey = "nimbet.limitations";
constexpr std::string_view kEncodingSuffix = ".encoding";

// Text a reader can take as it is: valid UTF-8 without control bytes other
// than tab, line feed and carriage return (a NUL or an escape sequence would
// garble a log line or a terminal).
bool IsTextByte(unsigned char c) { return c >= 32 || c == '\t' || c == '\n' || c == '\r'; }

bool IsPlainText(std::string_view bytes) {
  // Payloads run to megabytes: look at 32 bytes at a time, and byte by byte
  // only in a block that holds some byte below 32. (x - 0x20..) & ~x & 0x80..
  // is zero exactly when no byte of the word is below 0x20. The same pass
  // notes the first block with a byte of 0x80 or more: UTF-8 is checked from
  // there on only (the ASCII before it is valid as it is), and not at all for
  // ASCII text.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t first_high = n;
  std::size_t i = 0;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    std::memcpy(&w2, p + i + 16, 8);
    std::memcpy(&w3, p + i + 24, 8);
    const std::uint64_t low = ((w0 - kOnes * 0x20) & ~w0) | ((w1 - kOnes * 0x20) & ~w1) |
                              ((w2 - kOnes * 0x20) & ~w2) | ((w3 - kOnes * 0x20) & ~w3);
    const std::uint64_t high = w0 | w1 | w2 | w3;
    if (((low | high) & kHigh) == 0) continue;  // ASCII text: the common block
    if ((high & kHigh) != 0 && first_high == n) first_high = i;
    if ((low & kHigh) == 0) continue;
    for (std::size_t j = i; j < i + 32; ++j) {
      if (!IsTextByte(static_cast<unsigned char>(p[j]))) return false;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (!IsTextByte(c)) return false;
    if (c >= 0x80 && first_high == n) first_high = i;
  }
  return first_high == n || IsValidUtf8(bytes.substr(first_high));
}

// The longest prefix of at most `cap` bytes that ends on a character
// boundary of the UTF-8 text `text`.
std::size_t Utf8PrefixLength(std::string_view text, std::uint64_t cap) {
  if (text.size() <= cap) return text.size();
  std::size_t n = static_cast<std::size_t>(cap);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Keeps the first `n` bytes of `text`: a view is narrowed, owned text cut.
void Shorten(envelope::Payload& text, std::size_t n) {
  if (text.viewing()) {
    text = envelope::Payload::Viewing(text.view().substr(0, n));
  } else {
    text = std::string(text.view().substr(0, n));
  }
}

bool CapKvs(std::vector<KeyValue>& attributes, std::uint64_t cap) {
  bool shortened = false;
  for (KeyValue& kv : attributes) {
    if (kv.value && cap_any(*kv.value, cap)) shortened = true;
  }
  return shortened;
}

std::optional<std::string_view> PayloadKey(std::string_view key) {
  if (key.ends_with(kEncodingSuffix)) key.remove_suffix(kEncodingSuffix.size());
  if (key == "nimbet.input_data" || key == "nimbet.output_data" ||
      key == "gen_ai.tool.call.arguments" || key == "gen_ai.tool.call.result") {
    return key;
  }
  return std::nullopt;
}

// The PII mode rule shared with the envelope path: "mask" masks the request
// in place with the cached engine, "off" leaves it alone, anything else (or
// an unknown category under "mask") fails before anything is changed.
std::optional<Error> ApplyPiiMode(ExportTraceServiceRequest& request, std::string_view mode,
                                  std::span<const std::string> disabled) {
  auto engine = pii::EngineForMode(mode, disabled);
  if (!engine) return std::move(engine.error());
  if (*engine) mask_otlp(**engine, request);
  return std::nullopt;
}

}  // namespace

bool cap_any(AnyValue& value, std::uint64_t cap) {
  switch (value.value.index()) {
    case AnyValue::kString: {
      envelope::Payload& text = std::get<AnyValue::kString>(value.value);
      if (text.size() <= cap) return false;
      Shorten(text, Utf8PrefixLength(text, cap));
      return true;
    }
    case AnyValue::kBytes: {
      envelope::Payload& bytes = std::get<AnyValue::kBytes>(value.value);
      // Whatever its rendering, this many bytes fit: Base64 is the longer one.
      const std::uint64_t base64_fit = cap / 4 * 3;
      if (bytes.size() <= base64_fit) return false;
      if (IsPlainText(bytes)) {
        if (bytes.size() <= cap) return false;
        Shorten(bytes, Utf8PrefixLength(bytes, cap));
        return true;
      }
      if (Base64Length(bytes.size()) <= cap) return false;
      // A raw cut: these bytes are not text, there is no boundary to respect.
      Shorten(bytes, static_cast<std::size_t>(base64_fit));
      return true;
    }
    case AnyValue::kArray: {
      bool shortened = false;
      for (AnyValue& v : std::get<AnyValue::kArray>(value.value).values) {
        if (cap_any(v, cap)) shortened = true;
      }
      return shortened;
    }
    case AnyValue::kKvlist:
      return CapKvs(std::get<AnyValue::kKvlist>(value.value).values, cap);
    default:
      return false;
  }
}

void mark_truncated(std::vector<KeyValue>& attributes) {
  auto it = std::find_if(attributes.begin(), attributes.end(),
                         [](const KeyValue& kv) { return kv.key == kLimitationsKey; });
  if (it == attributes.end()) {
    attributes.push_back(kv_strs({std::string(kAttributeTruncated)}));
    return;
  }
  if (it->value) {
    if (auto* array = std::get_if<AnyValue::kArray>(&it->value->value)) {
      for (const AnyValue& v : array->values) {
        const auto* text = std::get_if<AnyValue::kString>(&v.value);
        if (text != nullptr && *text == kAttributeTruncated) return;
      }
      array->values.emplace_back().value.emplace<AnyValue::kString>(
          std::string(kAttributeTruncated));
      return;
    }
  }
  it->value = std::move(*kv_strs({std::string(kAttributeTruncated)}).value);
}

void cap_attribute_values(ExportTraceServiceRequest& request, std::uint64_t cap) {
  for (ResourceSpans& rs : request.resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      for (Span& span : ss.spans) {
        bool shortened = CapKvs(span.attributes, cap);
        for (Span::Event& e : span.events) shortened = CapKvs(e.attributes, cap) || shortened;
        for (Span::Link& l : span.links) shortened = CapKvs(l.attributes, cap) || shortened;
        if (shortened) mark_truncated(span.attributes);
      }
    }
  }
}

Rendering strip_any(AnyValue& value) {
  switch (value.value.index()) {
    case AnyValue::kBytes: {
      envelope::Payload bytes = std::move(std::get<AnyValue::kBytes>(value.value));
      if (IsPlainText(bytes)) {
        value.value.emplace<AnyValue::kString>(std::move(bytes));
        return Rendering::kText;
      }
      value.value.emplace<AnyValue::kString>(Base64(bytes));
      return Rendering::kBase64;
    }
    case AnyValue::kArray:
      for (AnyValue& v : std::get<AnyValue::kArray>(value.value).values) strip_any(v);
      return Rendering::kNotBytes;
    case AnyValue::kKvlist:
      strip_kvs(std::get<AnyValue::kKvlist>(value.value).values);
      return Rendering::kNotBytes;
    default:
      return Rendering::kNotBytes;
  }
}

void strip_kvs(std::vector<KeyValue>& attributes) {
  // Which values were byte strings, in order, and how each was rendered. A
  // span has two (its payloads), so they are noted without allocating.
  struct Rendered {
    std::size_t index;
    bool base64;
  };
  Rendered inline_rendered[4];
  std::vector<Rendered> more_rendered;
  std::size_t count = 0;
  bool any_base64 = false;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    KeyValue& kv = attributes[i];
    if (!kv.value) continue;
    const Rendering r = strip_any(*kv.value);
    if (r == Rendering::kNotBytes) continue;
    const Rendered note{i, r == Rendering::kBase64};
    if (count < std::size(inline_rendered)) {
      inline_rendered[count] = note;
    } else {
      more_rendered.push_back(note);
    }
    ++count;
    any_base64 = any_base64 || note.base64;
  }
  if (count == 0) return;
  const auto rendered = [&](std::size_t k) -> const Rendered& {
    return k < std::size(inline_rendered) ? inline_rendered[k]
                                          : more_rendered[k - std::size(inline_rendered)];
  };
  // Nothing to remove and nothing to add: the common case of payloads
  // rendered as text on a span with no marker.
  const bool any_marker = std::any_of(attributes.begin(), attributes.end(), [](const KeyValue& kv) {
    return kv.key.ends_with(kEncodingSuffix);
  });
  if (!any_marker && !any_base64) return;
  struct Marker {
    std::string key;
    bool base64;
  };
  std::vector<Marker> markers;
  markers.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const Rendered& r = rendered(k);
    std::string key;
    key.reserve(attributes[r.index].key.size() + kEncodingSuffix.size());
    key.append(attributes[r.index].key).append(kEncodingSuffix);
    markers.push_back({std::move(key), r.base64});
  }
  // A marker left over from an earlier rendering of KEY (or set by the host)
  // would mislabel the new value: every KEY.encoding goes, then the current
  // ones are appended.
  if (any_marker) {
    std::vector<std::string_view> stale;
    stale.reserve(markers.size());
    for (const Marker& m : markers) stale.push_back(m.key);
    std::sort(stale.begin(), stale.end());
    std::erase_if(attributes, [&](const KeyValue& kv) {
      return kv.key.ends_with(kEncodingSuffix) &&
             std::binary_search(stale.begin(), stale.end(), std::string_view(kv.key));
    });
  }
  for (Marker& m : markers) {
    if (m.base64) attributes.push_back(kv_str(std::move(m.key), "base64"));
  }
}

void strip_bytes_values(ExportTraceServiceRequest& request) {
  for (ResourceSpans& rs : request.resource_spans) {
    if (rs.resource) strip_kvs(rs.resource->attributes);
    for (ScopeSpans& ss : rs.scope_spans) {
      if (ss.scope) strip_kvs(ss.scope->attributes);
      for (Span& span : ss.spans) {
        strip_kvs(span.attributes);
        for (Span::Event& e : span.events) strip_kvs(e.attributes);
        for (Span::Link& l : span.links) strip_kvs(l.attributes);
      }
    }
  }
}

std::size_t drop_payload_attributes(std::vector<KeyValue>& attributes) {
  return std::erase_if(attributes,
                       [](const KeyValue& kv) { return PayloadKey(kv.key).has_value(); });
}

Result<ExportTraceServiceRequest> otlp_request(envelope::Envelope&& envelope,
                                               std::string_view pii_mode,
                                               std::span<const std::string> pii_disabled,
                                               const Limits& limits) {
  static const SdkIdentity kIdentity{"python", "nimbet.python"};
  ExportTraceServiceRequest request = envelope_to_traces(std::move(envelope), kIdentity);
  // Masking sees the mapped values before anything is cut, so a cut cannot
  // split a finding into a part the patterns no longer recognise.
  if (std::optional<Error> error = ApplyPiiMode(request, pii_mode, pii_disabled)) {
    return std::unexpected(std::move(*error));
  }
  // Capping sees the raw bytes, before they are rendered as text.
  cap_attribute_values(request, limits.max_otlp_attribute_bytes);
  strip_bytes_values(request);
  return request;
}

}  // namespace nimbet::otlp
