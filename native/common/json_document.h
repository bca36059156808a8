// A parsed JSON document read where it lies, and views into it.
//
// `ParseJson` builds a JsonValue tree: every string copied out, every object a
// vector. A large provider body read that way costs more in building (and
// freeing) the tree than in parsing. `JsonDocument` keeps simdjson's own
// parsed form instead, and a `JsonView` is a small handle to one value in it:
// strings are read in place, and a value is written to canonical text
// straight from the document (AppendCanonicalJson below), so message texts are
// written in one pass over what was parsed.
//
// A document accepts exactly what ParseJson accepts. simdjson's DOM refuses
// integers beyond 64 bits, which ParseJson keeps as exact text; a document
// DOM refuses is read by ParseJson's full reader and its views then look at
// that tree, so every view reads and writes the same as the JsonValue would.
//
// Records (see json.h) are read from a view with ReadRecord(JsonView); such a
// record may also hold `JsonView` and `std::string_view` members, which point
// into the document.
//
// Lifetime: a view, and every string_view it hands out, is valid while its
// document lives (and, for a view of a JsonValue, while that value is not
// modified or destroyed). Thread-safety: a document and its views are plain
// read-only data; documents may be made on any thread (each takes a parser of
// its own from a small per-thread pool, so documents nest freely and ParseJson
// may be called while one is open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbet {

class JsonView {
 public:
  // An absent value: a missing member. It reads like JSON null except for
  // exists().
  JsonView() = default;
  // A view of a value held elsewhere (not of a document).
  explicit JsonView(const JsonValue& value) : backing_(Backing::kValue), value_(&value) {}

  bool exists() const { return backing_ != Backing::kAbsent; }
  // kNull for an absent view too.
  JsonValue::Kind kind() const;
  bool is_null() const { return kind() == JsonValue::Kind::kNull; }
  bool is_string() const { return kind() == JsonValue::Kind::kString; }
  bool is_array() const { return kind() == JsonValue::Kind::kArray; }
  bool is_object() const { return kind() == JsonValue::Kind::kObject; }

  // The same conversions as JsonValue's accessors.
  std::optional<bool> AsBool() const;
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;
  std::optional<std::string_view> AsString() const;

  // The last member named `key`; absent when there is none or this is not an
  // object.
  JsonView Find(std::string_view key) const;
  JsonView operator[](std::string_view key) const { return Find(key); }
  bool Has(std::string_view key) const { return Find(key).exists(); }

  struct Member;
  // Forward iteration over an object's members (document order, duplicates
  // kept) or an array's elements; empty for any other value.
  class MemberIterator;
  class ItemIterator;
  class Members;
  class Items;
  Members members() const;
  Items items() const;

  // A JsonValue copy of the value (null for an absent view).
  JsonValue ToValue() const;

 private:
  friend struct JsonViewAccess;
  enum class Backing : std::uint8_t { kAbsent, kDom, kValue };
  Backing backing_ = Backing::kAbsent;
  const JsonValue* value_ = nullptr;
  // A simdjson DOM element (a document pointer and a tape index), kept opaque
  // so users of this header need not include simdjson.
  alignas(8) unsigned char dom_[16] = {};
};

struct JsonView::Member {
  std::string_view key;
  JsonView value;
};

class JsonView::MemberIterator {
 public:
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& other) const;

 private:
  friend struct JsonViewAccess;
  const JsonValue::Member* value_ = nullptr;  // for a JsonValue object
  alignas(8) unsigned char dom_[16] = {};     // a DOM object iterator
  bool dom = false;
};

class JsonView::ItemIterator {
 public:
  JsonView operator*() const;
  ItemIterator& operator++();
  bool operator==(const ItemIterator& other) const;

 private:
  friend struct JsonViewAccess;
  const JsonValue* value_ = nullptr;       // for a JsonValue array
  alignas(8) unsigned char dom_[16] = {};  // a DOM array iterator
  bool dom = false;
};

class JsonView::Members {
 public:
  MemberIterator begin() const { return begin_; }
  MemberIterator end() const { return end_; }

 private:
  friend struct JsonViewAccess;
  MemberIterator begin_, end_;
};

class JsonView::Items {
 public:
  ItemIterator begin() const { return begin_; }
  ItemIterator end() const { return end_; }
  // The element count (a hint for reserving; exact below 2^24 elements).
  std::size_t size() const { return size_; }

 private:
  friend struct JsonViewAccess;
  ItemIterator begin_, end_;
  std::size_t size_ = 0;
};

class JsonDocument {
 public:
  // Reads one complete JSON document, accepting exactly what ParseJson
  // accepts; nullopt otherwise. `bytes` need not outlive the document.
  static std::optional<JsonDocument> Parse(std::string_view bytes);
  // The same; when `text` has kJsonPadding spare bytes of capacity it is
  // read where it is (see ParseJsonInPlace), and must then outlive the
  // document and stay unmodified.
  static std::optional<JsonDocument> ParseInPlace(const std::string& text);

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonView root() const { return root_; }

 private:
  struct Parser;
  JsonDocument() = default;
  static std::vector<std::unique_ptr<Parser>>& ThreadParsers();
  static std::unique_ptr<Parser> TakeParser(std::size_t size);
  static void GiveBack(std::unique_ptr<Parser> parser);
  static std::optional<JsonDocument> ParseWith(std::string_view bytes, bool padded);
  std::unique_ptr<Parser> parser_;
  // The tree of a document the DOM refused (see the top of this file),
  // behind a pointer so views stay valid when the document moves.
  std::unique_ptr<JsonValue> tree_;
  JsonView root_;
};

// Appends the canonical text of `value` (as AppendCanonicalJson does for the
// equal JsonValue); an absent view writes null. False, with a partial text,
// only where the JsonValue writer fails (values of a JsonValue built in code).
bool AppendCanonicalJson(std::string& out, JsonView value);

// Reads `value` as record type T (the rule at the top of json.h); nullopt
// when it is not an object or breaks the record rule.
template <json_internal::RecordType T>
std::optional<T> ReadRecord(JsonView value) {
  T out{};
  if (!json_internal::ReadRecordInto(value, out)) return std::nullopt;
  return out;
}

}  // namespace nimbet
