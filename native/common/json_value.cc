// JsonValue: the accessors and builders of the generic value (see json.h).
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbet {

namespace {

// The value that operator[] and At return by reference when nothing matches; because it lives at
// namespace scope, that reference outlives the call.
const JsonValue kNullValue;

}  // namespace

// Any value up to INT64_MAX is stored as int64, so a number has one form whichever builder made
// it. Uint(5) holds int64 5 and AsInt64 reads it, while Uint(1ULL << 63) stays uint64.
JsonValue JsonValue::Uint(std::uint64_t u) {
  JsonValue v;
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v.v_ = static_cast<std::int64_t>(u);
  } else {
    v.v_.emplace<std::uint64_t>(u);
  }
  return v;
}

std::optional<bool> JsonValue::AsBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::AsInt64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::AsUint64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  // A non-negative int64 counts too, since Uint stores small values that way: an int64 of 7 gives
  // 7, and -1 gives nullopt.
  if (auto* i = std::get_if<std::int64_t>(&v_); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> JsonValue::AsDouble() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::kUint:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::kDouble:
      return std::get<double>(v_);
    case Kind::kBigInt: {
      // Doubles stay finite, so a big integer beyond their range is no double.
      const std::string& text = std::get<BigInt>(v_).text;
      double d = 0;
      // The whole text must convert. An out-of-range error or an infinite result gives nullopt, so
      // a huge integer is never reported as a double.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        return std::nullopt;
      }
      return d;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> JsonValue::AsBigInt() const {
  if (auto* b = std::get_if<BigInt>(&v_)) return std::string_view(b->text);
  return std::nullopt;
}

std::optional<std::string_view> JsonValue::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

const JsonValue::Array* JsonValue::AsArray() const { return std::get_if<Array>(&v_); }
const JsonValue::Object* JsonValue::AsObject() const { return std::get_if<Object>(&v_); }
JsonValue::Array* JsonValue::AsArray() { return std::get_if<Array>(&v_); }
JsonValue::Object* JsonValue::AsObject() { return std::get_if<Object>(&v_); }
std::string* JsonValue::MutableString() { return std::get_if<std::string>(&v_); }

const JsonValue* JsonValue::Find(std::string_view key) const {
  const Object* members = AsObject();
  if (members == nullptr) return nullptr;
  // Searching from the back finds the last of duplicate keys, the same member the canonical
  // writers keep.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  const JsonValue* v = Find(key);
  return v != nullptr ? *v : kNullValue;
}

const JsonValue& JsonValue::At(std::size_t index) const {
  const Array* items = AsArray();
  // A non-array or an out-of-range index yields the shared null rather than failing.
  if (items == nullptr || index >= items->size()) return kNullValue;
  return (*items)[index];
}

JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  Object* members = AsObject();
  // A value that is not an object is replaced by an empty one, dropping its old content before the
  // member is added.
  if (members == nullptr) members = &v_.emplace<Object>();
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return it->second;
    }
  }
  // A new key goes at the end, so members keep the order they were added.
  return members->emplace_back(std::move(key), std::move(value)).second;
}

JsonValue& JsonValue::Push(JsonValue value) {
  Array* items = AsArray();
  // As in Set, a non-array value is first replaced by an empty array.
  if (items == nullptr) items = &v_.emplace<Array>();
  return items->emplace_back(std::move(value));
}

}  // namespace nimbet
