#include "protocol/body_cap.h"

#include "common/ascii.h"

namespace nimbet {

std::string bare_media_type(std::string_view value) {
  return AsciiLowercase(TrimAscii(value.substr(0, value.find(';'))));
}

std::uint64_t cap_for_content_type(std::optional<std::string_view> content_type,
                                   const Limits& limits) {
  if (!content_type) return limits.max_body_bytes;
  const std::string m = bare_media_type(*content_type);
  const bool textual = m.empty() || m.starts_with("application/json") || m.starts_with("text/") ||
                       m.starts_with("application/x-www-form-urlencoded") ||
                       m.starts_with("application/grpc") || m.ends_with("+json");
  return textual ? limits.max_body_bytes : limits.max_opaque_body_bytes;
}

}  // namespace nimbet
