/*
 * Picks a body-size cap from a Content-Type value: textual media types get max_body_bytes, all
 * others max_opaque_body_bytes. cap_for_content_type takes the same trimmed slice before the first
 * ";" that bare_media_type does, but compares it ignoring case instead of building a lowercase
 * copy.
 */
#include "protocol/body_cap.h"

#include "common/ascii.h"

namespace nimbet {

std::string bare_media_type(std::string_view value) {
  // find gives npos when there is no ";", and substr(0, npos) keeps the whole value, so "
  // Text/Plain ;x" gives "text/plain".
  return AsciiLowercase(TrimAscii(value.substr(0, value.find(';'))));
}

std::uint64_t cap_for_content_type(std::optional<std::string_view> content_type,
                                   const Limits& limits) {
  if (!content_type) return limits.max_body_bytes;
  // bare_media_type without the lowercase copy: the tests below compare
  // ignoring ASCII case, which is the same as lowercasing first.
  const std::string_view m = TrimAscii(content_type->substr(0, content_type->find(';')));
  const auto starts = [m](std::string_view prefix) {
    return m.size() >= prefix.size() && EqualsIgnoreCase(m.substr(0, prefix.size()), prefix);
  };
  const auto ends = [m](std::string_view suffix) {
    return m.size() >= suffix.size() && EqualsIgnoreCase(m.substr(m.size() - suffix.size()), suffix);
  };
  // A blank or empty media type, such as "; charset=x", counts as textual and gets the larger cap.
  const bool textual = m.empty() || starts("application/json") || starts("text/") ||
                       starts("application/x-www-form-urlencoded") || starts("application/grpc") ||
                       ends("+json");
  return textual ? limits.max_body_bytes : limits.max_opaque_body_bytes;
}

}  // namespace nimbet
