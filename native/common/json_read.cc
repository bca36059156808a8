// Reading JSON: ParseJson, its in-place form and ReadJsonObjectMembers.
//
// simdjson's On Demand API validates UTF-8 for the whole input up front and
// each token as it is visited; the walk below visits every token, so every
// part of the document is checked. The DOM API would be simpler but rejects
// integers beyond 64 bits outright, and those must keep their exact text.
#include "common/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json_dom_reader.h"
#include "common/json_dom_writer.h"

namespace nimbet {

namespace {

constexpr std::string_view kInvalidJson = "invalid json";
constexpr std::string_view kTooDeep = "json nested too deeply";
// A thread's parsers are kept for documents up to kKeptParserCapacity and
// dropped after larger ones.
using json_internal::kKeptParserCapacity;

namespace sj = simdjson::ondemand;

// raw_json_token() returns a plain view on a value and a result on a document.
template <class T>
simdjson::error_code RawToken(T&& token_or_result, std::string_view& out) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
    out = token_or_result;
    return simdjson::SUCCESS;
  } else {
    return std::forward<T>(token_or_result).get(out);
  }
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer token simdjson could not hold in 64 bits (20+ digits, or below
// INT64_MIN), without the white space after it. simdjson only classified the
// token, so JSON's integer grammar is checked here (no "01", no "-").
std::optional<std::string_view> BigIntegerText(std::string_view token) {
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  std::size_t i = token.starts_with('-') ? 1 : 0;
  if (i == token.size()) return std::nullopt;
  if (token[i] == '0' && token.size() > i + 1) return std::nullopt;
  for (std::size_t j = i; j < token.size(); ++j) {
    if (token[j] < '0' || token[j] > '9') return std::nullopt;
  }
  return token;
}

// Reads a number. `V` is sj::value or sj::document (a root scalar).
template <class V>
simdjson::error_code ReadNumber(V& v, JsonValue& out) {
  sj::number_type type;
  if (auto err = v.get_number_type().get(type)) return err;
  // simdjson 3.0 reads a root number from a copy cut at 20 bytes, so a
  // 21-character negative integer comes back as a 64-bit integer without
  // its last digit. No 64-bit integer takes more than 20 characters.
  std::string_view token;
  if (auto err = RawToken(v.raw_json_token(), token)) return err;
  while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
  const bool may_fit_64_bits = token.size() <= 20;
  switch (type) {
    case sj::number_type::signed_integer: {
      std::int64_t i;
      if (may_fit_64_bits && !v.get_int64().get(i)) {
        out = JsonValue::Int(i);
        return simdjson::SUCCESS;
      }
      break;
    }
    case sj::number_type::unsigned_integer: {
      std::uint64_t u;
      if (may_fit_64_bits && !v.get_uint64().get(u)) {
        out = JsonValue::Uint(u);
        return simdjson::SUCCESS;
      }
      break;
    }
    case sj::number_type::floating_point_number: {
      double d;
      if (auto err = v.get_double().get(d)) return err;
      out = JsonValue::Double(d);
      return simdjson::SUCCESS;
    }
  }
  // An integer that did not fit 64 bits.
  std::optional<std::string_view> text = BigIntegerText(token);
  if (!text) return simdjson::NUMBER_ERROR;
  out = JsonValue::MakeBigInt(std::string(*text));
  return simdjson::SUCCESS;
}

class Reader {
 public:
  // `depth` is the nesting level of `v` if it is a container (root = 1).
  // Returns false when the document is not JSON; too_deep() then tells why.
  template <class V>
  bool Read(V& v, std::size_t depth, JsonValue& out) {
    sj::json_type type;
    if (Fail(v.type().get(type))) return false;
    switch (type) {
      case sj::json_type::array:
        return ReadArray(v, depth, out);
      case sj::json_type::object:
        return ReadObject(v, depth, out);
      case sj::json_type::number:
        return !Fail(ReadNumber(v, out));
      case sj::json_type::string: {
        std::string_view s;
        if (Fail(v.get_string().get(s))) return false;
        out = JsonValue::String(std::string(s));
        return true;
      }
      case sj::json_type::boolean: {
        bool b;
        if (Fail(v.get_bool().get(b))) return false;
        out = JsonValue::Bool(b);
        return true;
      }
      case sj::json_type::null: {
        bool is_null;
        if (Fail(v.is_null().get(is_null)) || !is_null) return Reject();
        out = JsonValue::Null();
        return true;
      }
    }
    return Reject();
  }

  bool too_deep() const { return too_deep_; }

 private:
  static bool Reject() { return false; }
  static bool Fail(simdjson::error_code err) { return err != simdjson::SUCCESS; }

  template <class V>
  bool ReadArray(V& v, std::size_t depth, JsonValue& out) {
    if (depth > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    sj::array array;
    if (Fail(v.get_array().get(array))) return false;
    JsonValue::Array items;
    for (auto element : array) {
      sj::value item;
      if (Fail(std::move(element).get(item))) return false;
      if (!Read(item, depth + 1, items.emplace_back())) return false;
    }
    out = JsonValue::MakeArray(std::move(items));
    return true;
  }

  template <class V>
  bool ReadObject(V& v, std::size_t depth, JsonValue& out) {
    if (depth > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    sj::object object;
    if (Fail(v.get_object().get(object))) return false;
    JsonValue::Object members;
    for (auto field_result : object) {
      sj::field field;
      if (Fail(std::move(field_result).get(field))) return false;
      std::string_view key;
      if (Fail(field.unescaped_key().get(key))) return false;
      auto& member = members.emplace_back(std::string(key), JsonValue());
      if (!Read(field.value(), depth + 1, member.second)) return false;
    }
    out = JsonValue::MakeObject(std::move(members));
    return true;
  }

  bool too_deep_ = false;
};

// The DOM API runs simdjson's best kernel for the CPU (chosen at run time
// inside libsimdjson), while On Demand is compiled from the header for the
// plain target and so runs its portable fallback. Documents are read with DOM
// first; DOM rejects what the On Demand walk above accepts only for integers
// beyond 64 bits, and any document DOM refuses is read again by that walk,
// which then decides (and names the error) exactly as it always has.
namespace dom = simdjson::dom;

// Nesting DOM itself refuses: with max_depth N simdjson accepts documents
// nested exactly N deep, so deeper than kMaxJsonDepth is refused (the reader
// below and the tests check the bound too).
constexpr std::size_t kDomMaxDepth = kMaxJsonDepth;

class DomReader {
 public:
  // Same contract as Reader::Read. DOM values are already validated, so the
  // only failure left is nesting (which the parser's own bound also stops).
  bool Read(dom::element e, std::size_t depth, JsonValue& out) {
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        if (depth > kMaxJsonDepth) return false;
        const dom::array array = e.get_array().value_unsafe();
        JsonValue::Array items;
        items.reserve(array.size());
        for (dom::element item : array) {
          if (!Read(item, depth + 1, items.emplace_back())) return false;
        }
        out = JsonValue::MakeArray(std::move(items));
        return true;
      }
      case dom::element_type::OBJECT: {
        if (depth > kMaxJsonDepth) return false;
        const dom::object object = e.get_object().value_unsafe();
        JsonValue::Object members;
        members.reserve(object.size());
        for (dom::key_value_pair field : object) {
          auto& member = members.emplace_back(std::string(field.key), JsonValue());
          if (!Read(field.value, depth + 1, member.second)) return false;
        }
        out = JsonValue::MakeObject(std::move(members));
        return true;
      }
      case dom::element_type::INT64:
        out = JsonValue::Int(e.get_int64().value_unsafe());
        return true;
      case dom::element_type::UINT64:
        out = JsonValue::Uint(e.get_uint64().value_unsafe());
        return true;
      case dom::element_type::DOUBLE:
        out = JsonValue::Double(e.get_double().value_unsafe());
        return true;
      case dom::element_type::STRING:
        out = JsonValue::String(std::string(e.get_string().value_unsafe()));
        return true;
      case dom::element_type::BOOL:
        out = JsonValue::Bool(e.get_bool().value_unsafe());
        return true;
      case dom::element_type::NULL_VALUE:
        out = JsonValue::Null();
        return true;
    }
    return false;
  }
};

// One DOM parser per thread, like the On Demand one; it is dropped after a
// large document for the same reason. The returned element points into the
// parser and stays valid until the thread's next parse.
struct DomParse {
  simdjson::error_code error;
  dom::element root;
};

dom::parser& ThreadDomParser() {
  thread_local dom::parser parser;
  return parser;
}

void ShrinkDomParser() {
  dom::parser& parser = ThreadDomParser();
  if (parser.capacity() > kKeptParserCapacity) parser = dom::parser();
}

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

}  // namespace

simdjson::error_code json_internal::ParseDomWith(dom::parser& parser, std::string_view bytes,
                                                 bool padded, dom::element& root) {
  if (parser.max_depth() != kDomMaxDepth) {
    if (parser.allocate(std::max<std::size_t>(parser.capacity(), 1), kDomMaxDepth)) {
      return simdjson::MEMALLOC;
    }
  }
  // The parser copies the text with memcpy, which must not be handed a null
  // pointer even for zero bytes; an empty view may carry one.
  if (bytes.data() == nullptr) bytes = std::string_view("", 0);
  return parser.parse(bytes.data(), bytes.size(), !padded).get(root);
}

bool json_internal::ReadDom(dom::element e, JsonValue& out) { return DomReader().Read(e, 1, out); }

namespace {

// `padded`: the kJsonPadding bytes after `bytes` are readable, so the parser
// reads the text where it is.
DomParse ParseDom(std::string_view bytes, bool padded = false) {
  DomParse result{};
  result.error = json_internal::ParseDomWith(ThreadDomParser(), bytes, padded, result.root);
  return result;
}

}  // namespace

Result<JsonValue> json_internal::ParseJsonOnDemand(std::string_view bytes) {
  // On Demand needs SIMDJSON_PADDING readable bytes past the end.
  simdjson::padded_string padded(bytes);
  // One parser per thread saves its allocations on the many small documents
  // (JSON-RPC lines, stream events); a parser grown by a large document is
  // dropped afterwards so the host does not keep its memory.
  thread_local sj::parser parser;
  struct Shrink {
    ~Shrink() {
      if (parser.capacity() > kKeptParserCapacity) parser = sj::parser();
    }
  } shrink;
  sj::document doc;
  if (parser.iterate(padded).get(doc)) return Fail(std::string(kInvalidJson));
  Reader reader;
  JsonValue out;
  bool ok = reader.Read(doc, 1, out);
  if (reader.too_deep()) return Fail(std::string(kTooDeep));
  if (!ok) return Fail(std::string(kInvalidJson));
  if (out.kind() == JsonValue::Kind::kBigInt) {
    // simdjson converted nothing, so it checked nothing after the root
    // scalar: its raw token (with the white space after it) must reach the
    // end of the text.
    std::string_view token;
    if (RawToken(doc.raw_json_token(), token) ||
        token.data() + token.size() != padded.data() + padded.size()) {
      return Fail(std::string(kInvalidJson));
    }
    return out;
  }
  // A root scalar is checked for trailing tokens by simdjson itself; after a
  // root container, any structural index left means trailing content.
  const char* location = nullptr;
  if (!doc.current_location().get(location)) return Fail(std::string(kInvalidJson));
  return out;
}

namespace {

using json_internal::ParseJsonOnDemand;

Result<JsonValue> ParseJsonWith(std::string_view bytes, bool padded) {
  struct Shrink {
    ~Shrink() { ShrinkDomParser(); }
  } shrink;
  const DomParse parsed = ParseDom(bytes, padded);
  if (parsed.error == simdjson::SUCCESS) {
    JsonValue out;
    if (DomReader().Read(parsed.root, 1, out)) return out;
  }
  return ParseJsonOnDemand(bytes);
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view bytes) { return ParseJsonWith(bytes, false); }

Result<JsonValue> ParseJsonInPlace(const std::string& text) {
  return ParseJsonWith(text, text.capacity() - text.size() >= kJsonPadding);
}

void AssignJsonPadded(std::string& out, std::string_view bytes) {
  out.resize_and_overwrite(bytes.size() + kJsonPadding, [&](char* data, std::size_t) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    std::memset(data + bytes.size(), 0, kJsonPadding);
    return bytes.size();
  });
}

void PadForJson(std::string& text) {
  const std::size_t size = text.size();
  text.resize_and_overwrite(size + kJsonPadding, [&](char* data, std::size_t) {
    std::memset(data + size, 0, kJsonPadding);
    return size;
  });
}

JsonValue::Kind json_internal::DomKind(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return JsonValue::Kind::kArray;
    case dom::element_type::OBJECT:
      return JsonValue::Kind::kObject;
    case dom::element_type::INT64:
      return JsonValue::Kind::kInt;
    case dom::element_type::UINT64:
      return JsonValue::Kind::kUint;
    case dom::element_type::DOUBLE:
      return JsonValue::Kind::kDouble;
    case dom::element_type::STRING:
      return JsonValue::Kind::kString;
    case dom::element_type::BOOL:
      return JsonValue::Kind::kBool;
    case dom::element_type::NULL_VALUE:
      break;
  }
  return JsonValue::Kind::kNull;
}

using json_internal::DomKind;

bool ReadJsonObjectMembers(std::string_view bytes, std::span<const std::string_view> keys,
                           std::span<JsonMemberText> out) {
  for (JsonMemberText& m : out) {
    m.kind.reset();
    m.text.clear();
  }
  {
    struct Shrink {
      ~Shrink() { ShrinkDomParser(); }
    } shrink;
    const DomParse parsed = ParseDom(bytes);
    if (parsed.error == simdjson::SUCCESS) {
      dom::object object;
      if (parsed.root.get_object().get(object)) return false;
      // The last member of each name is the one that counts.
      constexpr std::size_t kFewKeys = 8;
      std::array<std::optional<dom::element>, kFewKeys> few;
      std::vector<std::optional<dom::element>> many;
      std::span<std::optional<dom::element>> found(few.data(), keys.size());
      if (keys.size() > kFewKeys) {
        many.resize(keys.size());
        found = many;
      }
      for (dom::key_value_pair field : object) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (field.key == keys[i]) found[i] = field.value;
        }
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!found[i]) continue;
        const dom::element value = *found[i];
        out[i].kind = DomKind(value.type());
        if (*out[i].kind == JsonValue::Kind::kString) {
          out[i].text.assign(value.get_string().value_unsafe());
        } else {
          // A container's text is about as long as its source, which the
          // line bounds: one allocation instead of a doubling series.
          std::string& text = out[i].text;
          if (value.is_object() || value.is_array()) text.reserve(bytes.size());
          AppendCanonicalDom(text, value);
          // A small member of a long line does not keep the line's room.
          if (text.capacity() / 2 > text.size() + 64) text.shrink_to_fit();
        }
      }
      return true;
    }
  }
  // DOM refused it; the full reader decides, as for ParseJson.
  Result<JsonValue> doc = ParseJsonOnDemand(bytes);
  if (!doc || !doc->is_object()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const JsonValue* member = doc->Find(keys[i]);
    if (member == nullptr) continue;
    out[i].kind = member->kind();
    if (auto s = member->AsString()) {
      out[i].text.assign(*s);
    } else {
      AppendCanonicalJson(out[i].text, *member);
    }
  }
  return true;
}

}  // namespace nimbet
