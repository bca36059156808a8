// Fuzz target: the JSON reader, the canonical writer and the record reader.
//
// The input is one document. Invariants: whatever the reader accepts, the
// writer can write; the canonical text reads back and writes to the same text
// (a fixed point); accepted documents respect the depth bound; a record read
// from the document reads the same from its canonical text. A JsonDocument
// accepts the same documents, and its view writes the same canonical text and
// reads the same records as the parsed value. UTF-8 helpers get
// the raw bytes too: lossy decoding always yields valid UTF-8 and leaves valid
// text unchanged.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_document.h"
#include "common/utf8.h"
#include "fuzz_input.h"
#include "json_probe.h"

namespace {

using nimbet::JsonValue;
using nimbet::test::Probe;

// Member f holds any value, whose duplicate keys the canonical text drops:
// compare it by its canonical text.
bool SameProbe(const Probe& x, const Probe& y) {
  const auto canonical = [](const std::optional<JsonValue>& v) {
    return v ? nimbet::ToCanonicalJson(*v) : std::nullopt;
  };
  return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d && x.e == y.e &&
         canonical(x.f) == canonical(y.f) && x.g == y.g && x.h == y.h && x.i == y.i &&
         x.j == y.j;
}

std::size_t Depth(const JsonValue& v) {
  std::size_t deepest = 0;
  if (const auto* items = v.AsArray()) {
    for (const auto& item : *items) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  if (const auto* members = v.AsObject()) {
    for (const auto& [key, value] : *members) {
      FUZZ_CHECK(nimbet::IsValidUtf8(key));
      deepest = std::max(deepest, Depth(value));
    }
    return deepest + 1;
  }
  if (auto s = v.AsString()) FUZZ_CHECK(nimbet::IsValidUtf8(*s));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string lossy = nimbet::Utf8Lossy(bytes);
  FUZZ_CHECK(nimbet::IsValidUtf8(lossy));
  if (nimbet::IsValidUtf8(bytes)) FUZZ_CHECK(lossy == bytes);

  auto value = nimbet::ParseJson(bytes);
  std::optional<nimbet::JsonDocument> doc = nimbet::JsonDocument::Parse(bytes);
  FUZZ_CHECK(doc.has_value() == value.has_value());
  if (!value) return 0;
  FUZZ_CHECK(Depth(*value) <= nimbet::kMaxJsonDepth);
  const std::optional<std::string> text = nimbet::ToCanonicalJson(*value);
  FUZZ_CHECK(text.has_value());
  auto again = nimbet::ParseJson(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(nimbet::ToCanonicalJson(*again) == text);
  std::string from_view;
  FUZZ_CHECK(nimbet::AppendCanonicalJson(from_view, doc->root()));
  FUZZ_CHECK(from_view == *text);
  const std::optional<Probe> probe_from_view = nimbet::ReadRecord<Probe>(doc->root());
  const std::optional<Probe> probe_from_value = nimbet::ReadRecord<Probe>(*value);
  FUZZ_CHECK(probe_from_view.has_value() == probe_from_value.has_value());
  if (probe_from_view) FUZZ_CHECK(SameProbe(*probe_from_view, *probe_from_value));

  if (auto probe = nimbet::ReadRecord<Probe>(*value)) {
    // The canonical text keeps only the last of duplicate keys, so a record
    // that read from the document reads the same from the text.
    auto probe_again = nimbet::ReadRecord<Probe>(*again);
    FUZZ_CHECK(probe_again.has_value());
    FUZZ_CHECK(SameProbe(*probe_again, *probe));
  }
  return 0;
}
