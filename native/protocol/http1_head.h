// HTTP/1.x message-head parser: request line or status line, header lines and
// the blank line that ends the head.
//
// A pure function over a byte range; it keeps no state, allocates nothing and
// may be used from any thread. Returned views point into the input.
//
// Acceptance rules (strict where laxness enables request smuggling, RFC 9112):
// - Line ends are CR LF or a bare LF (RFC 9112 section 2.2); a CR not followed
//   by LF is an error.
// - Requests may be preceded by empty lines, which are skipped (section 2.2).
// - Request line: method (a token), one SP, request target (visible ASCII or
//   bytes 0x80-0xFF), one SP, "HTTP/1." and one digit. Status line: "HTTP/1."
//   digit, SP, three digits, then optionally SP and a reason phrase (HTAB,
//   SP, visible ASCII, 0x80-0xFF). Any other version (HTTP/2 preface
//   included) is an error.
// - Header line: a non-empty token, then the colon with no white space before
//   it (section 5.1), optional white space, the value, optional white space.
//   Values may hold HTAB, SP, visible ASCII and 0x80-0xFF; other control bytes
//   (NUL, bare CR, DEL, ...) are errors. A line starting with SP or HTAB
//   (obsolete line folding, section 5.2) is an error.
// - Errors are reported as soon as the bytes seen prove them, even if the head
//   is not complete yet; otherwise an unfinished head is kIncomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nimbet {

struct HeadField {
  std::string_view name;
  std::string_view value;  // without surrounding white space
};

struct ParsedHead {
  std::string_view method;  // requests only
  std::string_view target;  // requests only
  std::uint16_t status = 0;  // responses only
  std::uint8_t minor_version = 0;
  std::size_t length = 0;       // bytes from the first byte through the blank line
  std::size_t field_count = 0;  // fields stored in the caller's slots
};

enum class HeadStatus {
  kComplete,        // `head` and the first field_count slots are filled
  kIncomplete,      // more bytes are needed
  kTooManyHeaders,  // more header lines than slots
  kInvalid,         // any other syntax error
};

// Parses a request head (is_request) or a response head at the start of
// `bytes`, storing header fields into `slots`.
HeadStatus ParseHead(std::string_view bytes, bool is_request, std::span<HeadField> slots,
                     ParsedHead& head);

}  // namespace nimbet
