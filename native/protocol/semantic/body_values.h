// Taking values out of a parsed provider body.
//
// The extractors own the documents they parse, so large members (message
// texts, tool inputs and results, base64 data) move into the message parts
// instead of being copied. Each function leaves the taken member valid but
// unspecified; callers read what they need before taking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace nimbet::semantic {

// Member `key` of `v` (the last one when repeated, as lookups see it), moved
// out; JSON null when `v` is not an object or has no such member.
inline JsonValue TakeOrNull(JsonValue& v, std::string_view key) {
  JsonValue::Object* members = v.AsObject();
  if (members == nullptr) return JsonValue::Null();
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) return std::move(it->second);
  }
  return JsonValue::Null();
}

// Member `key` moved out when it is a string; nullopt otherwise (and then
// nothing is taken).
inline std::optional<std::string> TakeString(JsonValue& v, std::string_view key) {
  JsonValue::Object* members = v.AsObject();
  if (members == nullptr) return std::nullopt;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first != key) continue;
    std::string* s = it->second.MutableString();
    if (s == nullptr) return std::nullopt;
    return std::move(*s);
  }
  return std::nullopt;
}

// Member `key` copied when it is a string; nullopt otherwise.
inline std::optional<std::string> StringMember(const JsonValue& v, std::string_view key) {
  if (auto s = v[key].AsString()) return std::string(*s);
  return std::nullopt;
}

// Member `key` copied when it is a string; "" otherwise.
inline std::string StringMemberOr(const JsonValue& v, std::string_view key) {
  return std::string(v[key].AsString().value_or(""));
}

}  // namespace nimbet::semantic
