/*
 * Parses JSON into a simdjson DOM held by a pooled per-thread parser, and reads values through
 * JsonView handles. A view is absent, points at a JsonValue, or holds a DOM element's bytes in a
 * fixed 16-byte buffer. JsonViewAccess is the one friend that packs and unpacks those bytes, so
 * every view and iterator method branches on the backing and forwards to simdjson or to JsonValue.
 * When the DOM refuses a text, the On Demand reader builds a JsonValue tree instead, and the views
 * point into it. A document returns its parser to the thread's pool on destruction or
 * move-assignment, within count and capacity limits.
 */
#include "common/json_document.h"

#include <simdjson.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_dom_reader.h"
#include "common/json_dom_writer.h"

namespace nimbet {

namespace dom = simdjson::dom;

// Views keep simdjson's small handles as bytes.
template <class T>
constexpr bool kFitsOpaque = sizeof(T) <= 16 && alignof(T) <= 8 &&
                             std::is_trivially_copyable_v<T> &&
                             std::is_default_constructible_v<T>;
// If simdjson's handles grew or stopped being trivially copyable, these fail at compile time
// instead of letting memcpy overrun the 16-byte buffers.
static_assert(kFitsOpaque<dom::element>);
static_assert(kFitsOpaque<dom::object::iterator>);
static_assert(kFitsOpaque<dom::array::iterator>);

// The only code that touches the private bytes of views and iterators; every member function below
// goes through it.
struct JsonViewAccess {
  template <class T>
  static T Load(const unsigned char (&bytes)[16]) {
    // Default-constructed, then overwritten byte for byte, which the kFitsOpaque checks above make
    // valid.
    T t;
    std::memcpy(static_cast<void*>(&t), bytes, sizeof t);
    return t;
  }
  template <class T>
  static void Store(unsigned char (&bytes)[16], const T& t) {
    std::memcpy(bytes, static_cast<const void*>(&t), sizeof t);
  }

  // Builds a kDom view; value_ stays null, so Value() reports nothing for it.
  static JsonView Of(dom::element e) {
    JsonView v;
    v.backing_ = JsonView::Backing::kDom;
    Store(v.dom_, e);
    return v;
  }
  static bool IsDom(const JsonView& v) { return v.backing_ == JsonView::Backing::kDom; }
  static dom::element Dom(const JsonView& v) { return Load<dom::element>(v.dom_); }
  // Null for both absent and kDom views, so callers fall through to their absent-case default.
  static const JsonValue* Value(const JsonView& v) {
    return v.backing_ == JsonView::Backing::kValue ? v.value_ : nullptr;
  }

  // Sets the dom flag, which the JsonValue overload below leaves false; Equal and Deref choose
  // their branch by it.
  static JsonView::MemberIterator MemberAt(dom::object::iterator it) {
    JsonView::MemberIterator m;
    m.dom = true;
    Store(m.dom_, it);
    return m;
  }
  static JsonView::MemberIterator MemberAt(const JsonValue::Member* p) {
    JsonView::MemberIterator m;
    m.value_ = p;
    return m;
  }
  static JsonView::ItemIterator ItemAt(dom::array::iterator it) {
    JsonView::ItemIterator i;
    i.dom = true;
    Store(i.dom_, it);
    return i;
  }
  static JsonView::ItemIterator ItemAt(const JsonValue* p) {
    JsonView::ItemIterator i;
    i.value_ = p;
    return i;
  }
  static JsonView::Members MakeMembers(JsonView::MemberIterator b, JsonView::MemberIterator e) {
    JsonView::Members m;
    m.begin_ = b;
    m.end_ = e;
    return m;
  }
  // The count is passed separately because the iterators cannot measure their range.
  static JsonView::Items MakeItems(JsonView::ItemIterator b, JsonView::ItemIterator e,
                                   std::size_t size) {
    JsonView::Items items;
    items.begin_ = b;
    items.end_ = e;
    items.size_ = size;
    return items;
  }

  // For a DOM member the key points into the parser's string buffer; for a JsonValue member it
  // points at that member's own key string.
  static JsonView::Member Deref(const JsonView::MemberIterator& m) {
    if (m.dom) {
      const dom::key_value_pair kv = *Load<dom::object::iterator>(m.dom_);
      return {kv.key, Of(kv.value)};
    }
    return {m.value_->first, JsonView(m.value_->second)};
  }
  static void Next(JsonView::MemberIterator& m) {
    if (m.dom) {
      auto it = Load<dom::object::iterator>(m.dom_);
      ++it;
      Store(m.dom_, it);
    } else {
      ++m.value_;
    }
  }
  // Iterators of different backings never compare equal. A default Members has begin and end both
  // non-DOM with null pointers, so they compare equal and the loop is empty.
  static bool Equal(const JsonView::MemberIterator& a, const JsonView::MemberIterator& b) {
    if (a.dom != b.dom) return false;
    if (a.dom) return Load<dom::object::iterator>(a.dom_) == Load<dom::object::iterator>(b.dom_);
    return a.value_ == b.value_;
  }
  static JsonView Deref(const JsonView::ItemIterator& i) {
    if (i.dom) return Of(*Load<dom::array::iterator>(i.dom_));
    return JsonView(*i.value_);
  }
  static void Next(JsonView::ItemIterator& i) {
    if (i.dom) {
      auto it = Load<dom::array::iterator>(i.dom_);
      ++it;
      Store(i.dom_, it);
    } else {
      ++i.value_;
    }
  }
  static bool Equal(const JsonView::ItemIterator& a, const JsonView::ItemIterator& b) {
    if (a.dom != b.dom) return false;
    if (a.dom) return Load<dom::array::iterator>(a.dom_) == Load<dom::array::iterator>(b.dom_);
    return a.value_ == b.value_;
  }
};

using Access = JsonViewAccess;

// An absent view reports kNull, so is_null() is true for it as well.
JsonValue::Kind JsonView::kind() const {
  if (Access::IsDom(*this)) return json_internal::DomKind(Access::Dom(*this).type());
  if (const JsonValue* v = Access::Value(*this)) return v->kind();
  return JsonValue::Kind::kNull;
}

std::optional<bool> JsonView::AsBool() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::BOOL) return e.get_bool().value_unsafe();
    return std::nullopt;
  }
  if (const JsonValue* v = Access::Value(*this)) return v->AsBool();
  return std::nullopt;
}

// DOM reads a non-negative integer as INT64 whenever it fits, and as UINT64
// only above INT64_MAX, as JsonValue::Uint does.
std::optional<std::int64_t> JsonView::AsInt64() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::INT64) return e.get_int64().value_unsafe();
    return std::nullopt;
  }
  if (const JsonValue* v = Access::Value(*this)) return v->AsInt64();
  return std::nullopt;
}

std::optional<std::uint64_t> JsonView::AsUint64() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::UINT64) return e.get_uint64().value_unsafe();
    // The DOM stores a non-negative value such as 5 as INT64, so it is widened here; -1 gives
    // nullopt.
    if (e.type() == dom::element_type::INT64 && e.get_int64().value_unsafe() >= 0) {
      return static_cast<std::uint64_t>(e.get_int64().value_unsafe());
    }
    return std::nullopt;
  }
  if (const JsonValue* v = Access::Value(*this)) return v->AsUint64();
  return std::nullopt;
}

std::optional<double> JsonView::AsDouble() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    switch (e.type()) {
      case dom::element_type::INT64:
        // Both integer kinds convert too, so a text of 3 reads as 3.0.
        return static_cast<double>(e.get_int64().value_unsafe());
      case dom::element_type::UINT64:
        return static_cast<double>(e.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE:
        return e.get_double().value_unsafe();
      default:
        return std::nullopt;
    }
  }
  if (const JsonValue* v = Access::Value(*this)) return v->AsDouble();
  return std::nullopt;
}

std::optional<std::string_view> JsonView::AsString() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::STRING) return e.get_string().value_unsafe();
    return std::nullopt;
  }
  if (const JsonValue* v = Access::Value(*this)) return v->AsString();
  return std::nullopt;
}

JsonView JsonView::Find(std::string_view key) const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() != dom::element_type::OBJECT) return JsonView();
    // The last member of the name counts, as for JsonValue::Find.
    JsonView found;
    const dom::object object = e.get_object().value_unsafe();
    // The loop never breaks early, so a lookup always walks every member; for {"a":1,"a":2} the
    // view of 2 is kept.
    for (dom::key_value_pair member : object) {
      if (member.key == key) found = Access::Of(member.value);
    }
    return found;
  }
  if (const JsonValue* v = Access::Value(*this)) {
    if (const JsonValue* member = v->Find(key)) return JsonView(*member);
  }
  return JsonView();
}

// For a non-object or an absent view it falls to the default Members, an empty range.
JsonView::Members JsonView::members() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::OBJECT) {
      const dom::object object = e.get_object().value_unsafe();
      return Access::MakeMembers(Access::MemberAt(object.begin()),
                                 Access::MemberAt(object.end()));
    }
  } else if (const JsonValue* v = Access::Value(*this)) {
    if (const JsonValue::Object* object = v->AsObject()) {
      // The JsonValue object is contiguous, so plain member pointers serve as the begin and end
      // iterators.
      return Access::MakeMembers(Access::MemberAt(object->data()),
                                 Access::MemberAt(object->data() + object->size()));
    }
  }
  return {};
}

JsonView::Items JsonView::items() const {
  if (Access::IsDom(*this)) {
    const dom::element e = Access::Dom(*this);
    if (e.type() == dom::element_type::ARRAY) {
      const dom::array array = e.get_array().value_unsafe();
      return Access::MakeItems(Access::ItemAt(array.begin()), Access::ItemAt(array.end()),
                               array.size());
    }
  } else if (const JsonValue* v = Access::Value(*this)) {
    if (const JsonValue::Array* array = v->AsArray()) {
      return Access::MakeItems(Access::ItemAt(array->data()),
                               Access::ItemAt(array->data() + array->size()), array->size());
    }
  }
  return {};
}

// A DOM view builds a fresh tree through ReadDom; a value view returns a copy, and an absent view
// returns a default JsonValue.
JsonValue JsonView::ToValue() const {
  if (Access::IsDom(*this)) {
    JsonValue out;
    json_internal::ReadDom(Access::Dom(*this), out);
    return out;
  }
  if (const JsonValue* v = Access::Value(*this)) return *v;
  return JsonValue();
}

JsonView::Member JsonView::MemberIterator::operator*() const { return Access::Deref(*this); }
JsonView::MemberIterator& JsonView::MemberIterator::operator++() {
  Access::Next(*this);
  return *this;
}
bool JsonView::MemberIterator::operator==(const MemberIterator& other) const {
  return Access::Equal(*this, other);
}
JsonView JsonView::ItemIterator::operator*() const { return Access::Deref(*this); }
JsonView::ItemIterator& JsonView::ItemIterator::operator++() {
  Access::Next(*this);
  return *this;
}
bool JsonView::ItemIterator::operator==(const ItemIterator& other) const {
  return Access::Equal(*this, other);
}

bool AppendCanonicalJson(std::string& out, JsonView value) {
  if (Access::IsDom(value)) {
    // The DOM writer cannot fail, so this path always reports true.
    AppendCanonicalDom(out, Access::Dom(value));
    return true;
  }
  if (const JsonValue* v = Access::Value(value)) return AppendCanonicalJson(out, *v);
  // An absent view writes null and still succeeds.
  out += "null";
  return true;
}

// ---------------------------------------------------------------------------
// Documents.

struct JsonDocument::Parser {
  // Wrapped in a struct so the header can forward-declare it without including simdjson.
  dom::parser dom;
};

// Parsers a thread keeps for its next documents: enough for the few a call
// has open at once (a request, a response, a tool's arguments).
constexpr std::size_t kKeptParsers = 4;
// Of those, up to two may have grown past kKeptParserCapacity for documents
// up to this size: a call holds its request and response at once, and LLM
// bodies of 100 KB to 1 MB are common. A parser made afresh for such a
// document spends as long faulting in fresh pages as parsing (half of a
// 900 KB call). A kept parser keeps resident only what its last document
// touched (about the document's string bytes plus 12 bytes per value).
constexpr std::size_t kKeptLargeParsers = 2;
// 1536 KiB, that is 1,572,864 bytes; GiveBack drops any parser whose capacity is above this.
constexpr std::size_t kLargeParserCapacity = 1536 * 1024;

std::vector<std::unique_ptr<JsonDocument::Parser>>& JsonDocument::ThreadParsers() {
  // A function-local thread_local gives each thread its own pool, which is destroyed when the
  // thread exits.
  thread_local std::vector<std::unique_ptr<Parser>> parsers;
  return parsers;
}

// The kept parser that already has room for `size` bytes (the smallest such),
// else the largest, so a large document does not regrow a small parser while
// a grown one waits.
std::unique_ptr<JsonDocument::Parser> JsonDocument::TakeParser(std::size_t size) {
  auto& parsers = ThreadParsers();
  // With nothing kept, a fresh parser is made; it joins the pool later through GiveBack.
  if (parsers.empty()) return std::make_unique<Parser>();
  std::size_t best = 0;
  for (std::size_t i = 1; i < parsers.size(); ++i) {
    const std::size_t have = parsers[i]->dom.capacity();
    const std::size_t best_have = parsers[best]->dom.capacity();
    const bool fits = have >= size;
    const bool best_fits = best_have >= size;
    // A fitting parser beats one that does not fit; between two that fit the smaller wins, between
    // two that do not the larger wins. With capacities 64K, 512K and 1M, a 300K text takes 512K,
    // and a 2M text takes 1M.
    if (fits != best_fits ? fits : (fits ? have < best_have : have > best_have)) best = i;
  }
  std::unique_ptr<Parser> parser = std::move(parsers[best]);
  // Removed from the pool, so two open documents never share a parser; this is what lets documents
  // nest.
  parsers.erase(parsers.begin() + static_cast<std::ptrdiff_t>(best));
  return parser;
}

void JsonDocument::GiveBack(std::unique_ptr<Parser> parser) {
  auto& parsers = ThreadParsers();
  // Once the pool holds kKeptParsers, the parser is simply destroyed when this function returns.
  if (parsers.size() >= kKeptParsers) return;
  const std::size_t capacity = parser->dom.capacity();
  if (capacity > json_internal::kKeptParserCapacity) {
    // For example, a 300K-capacity parser counts as large and is kept only while fewer than
    // kKeptLargeParsers large ones are kept, and a 2M one is always dropped.
    if (capacity > kLargeParserCapacity) return;
    std::size_t large = 0;
    for (const auto& kept : parsers) {
      if (kept->dom.capacity() > json_internal::kKeptParserCapacity) ++large;
    }
    if (large >= kKeptLargeParsers) return;
  }
  parsers.push_back(std::move(parser));
}

// Moving the pointers keeps views valid: the tree and the parser both live on the heap, so a DOM
// element's document pointer and a view's JsonValue pointer still point at the same objects.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    // This document's own parser goes back to the pool before being replaced, instead of being
    // destroyed with the overwritten pointer.
    if (parser_) GiveBack(std::move(parser_));
    parser_ = std::move(other.parser_);
    tree_ = std::move(other.tree_);
    root_ = other.root_;
    // Resets the source's root so the moved-from document reads as absent.
    other.root_ = JsonView();
  }
  return *this;
}
JsonDocument::~JsonDocument() {
  // A document built from the fallback tree has no parser, so nothing is returned for it.
  if (parser_) GiveBack(std::move(parser_));
}

std::optional<JsonDocument> JsonDocument::ParseWith(std::string_view bytes, bool padded) {
  // The text's length is the size hint used to pick a parser with enough room.
  std::unique_ptr<Parser> parser = TakeParser(bytes.size());
  dom::element root;
  if (json_internal::ParseDomWith(parser->dom, bytes, padded, root) == simdjson::SUCCESS) {
    JsonDocument doc;
    // The root element refers to this parser's document, so the parser must move with the
    // document.
    doc.parser_ = std::move(parser);
    doc.root_ = Access::Of(root);
    return doc;
  }
  // The parser is returned before the fallback read, whose outcome, and a nullopt on failure, does
  // not depend on it.
  GiveBack(std::move(parser));
  // DOM refused it; the full reader decides, as for ParseJson.
  Result<JsonValue> tree = json_internal::ParseJsonOnDemand(bytes);
  if (!tree) return std::nullopt;
  JsonDocument doc;
  // Heap-allocated so that root_'s pointer survives moves of the document.
  doc.tree_ = std::make_unique<JsonValue>(std::move(*tree));
  doc.root_ = JsonView(*doc.tree_);
  return doc;
}

std::optional<JsonDocument> JsonDocument::Parse(std::string_view bytes) {
  return ParseWith(bytes, false);
}

std::optional<JsonDocument> JsonDocument::ParseInPlace(const std::string& text) {
  // When the spare capacity is less than kJsonPadding, padded is false and ParseDomWith must read
  // from a copy rather than in place.
  return ParseWith(text, text.capacity() - text.size() >= kJsonPadding);
}

}  // namespace nimbet
