// The body-cap rule shared by the HTTP/1.x and HTTP/2 parsers: textual media
// types (the ones LLM and RPC traffic uses) may keep up to max_body_bytes,
// every other media type only max_opaque_body_bytes. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace nimbet {

// The media type of a Content-Type value: the text before the first ";",
// trimmed of white space, in ASCII lowercase ("Text/Plain; x" -> "text/plain").
std::string bare_media_type(std::string_view value);

// max_body_bytes when there is no content type, when its media type is empty,
// starts with "application/json", "text/", "application/x-www-form-urlencoded"
// or "application/grpc", or ends with "+json"; max_opaque_body_bytes otherwise.
std::uint64_t cap_for_content_type(std::optional<std::string_view> content_type,
                                   const Limits& limits);

}  // namespace nimbet
