// HTTP/1.x message-head parser: request line or status line, header lines and
// the blank line that ends the head.
//
// HeadScanner reads one head that may arrive in pieces: each Scan call gets
// the whole head received so far and reads only the bytes it has not read
// before, so a head delivered in n pieces costs time linear in its length,
// not in n times its length. Its positions are offsets from the head's first
// byte, so the caller may move the bytes between calls. ParseHead is the same
// grammar over one byte range, for callers that hold the head in one piece.
//
// Neither is thread-safe on one object; ParseHead keeps no state. Views
// returned by ParseHead point into its input.
//
// Acceptance rules (strict where laxness enables request smuggling, RFC 9112):
// - Line ends are CR LF or a bare LF (RFC 9112 section 2.2); a CR not followed
//   by LF is an error.
// - Requests and responses may be preceded by empty lines, which are skipped
//   (section 2.2 says so for requests; servers send them before a status
//   line too) but counted in the head's length.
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
//   is not complete yet; otherwise an unfinished head is kIncomplete. The
//   answer for a given byte prefix is the same however it was split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbet {

enum class HeadStatus {
  kComplete,        // the head is read; see the accessors
  kIncomplete,      // more bytes are needed
  kTooManyHeaders,  // more header lines than allowed
  kInvalid,         // any other syntax error
};

// A byte range of the head, as an offset from its first byte and a length.
struct HeadSpan {
  std::size_t at = 0;
  std::size_t len = 0;

  std::string_view In(std::string_view head) const { return head.substr(at, len); }
};

struct HeadFieldSpan {
  HeadSpan name;
  HeadSpan value;  // without surrounding white space
};

class HeadScanner {
 public:
  // `max_fields`: header lines allowed; one more is kTooManyHeaders.
  HeadScanner(bool is_request, std::uint64_t max_fields);

  // Reads on in `head`, which must start with every byte passed to the
  // previous calls since construction or Reset (more may follow). Returns the
  // state of the head so far. After kComplete, kTooManyHeaders or kInvalid,
  // call Reset before scanning another head.
  HeadStatus Scan(std::string_view head);

  // Forgets the head, keeping the field table's memory for the next one.
  void Reset();

  // After kComplete: bytes from the first byte through the blank line.
  std::size_t length() const { return length_; }
  std::uint8_t minor_version() const { return minor_version_; }
  HeadSpan method() const { return method_; }       // requests only
  HeadSpan target() const { return target_; }       // requests only
  std::uint16_t status() const { return status_; }  // responses only
  // Every header line in order (after kComplete; partial before).
  std::span<const HeadFieldSpan> fields() const { return fields_; }
  // After kComplete: hands the header lines over (fields() is then empty),
  // sparing a copy to a caller that keeps them.
  std::vector<HeadFieldSpan> TakeFields() { return std::exchange(fields_, {}); }

 private:
  // Where reading resumes. Runs (method, target, reason phrase, name, value)
  // are resumed at the byte where the input ran out; the short fixed parts
  // (version, status code, line ends) are read again from their start, a few
  // bytes at most.
  enum class Phase : std::uint8_t {
    kStart,  // before the start line; empty lines may come first
    kMethod,
    kTarget,
    kRequestVersion,  // " HTTP/1.d" is behind us up to the line end
    kStatusLine,      // "HTTP/1.d ddd" and what follows the code
    kReason,
    kStartLineEnd,
    kFieldStart,  // at the start of a header line or the blank line
    kName,
    kValue,
  };

  HeadStatus Pause(std::size_t pos);
  // Reads the whole, valid header lines from `pos` (a line start) on and
  // returns where the first other line starts, or, when the input ends within
  // a line, leaves the phase at kName or kValue and returns where to resume.
  std::size_t ReadFieldLines(std::string_view in, std::size_t pos);

  bool is_request_;
  std::uint64_t max_fields_;
  Phase phase_;
  std::size_t pos_ = 0;   // bytes read so far
  std::size_t mark_ = 0;  // start of the run being read
  HeadSpan name_;         // of the header line being read
  std::size_t length_ = 0;
  HeadSpan method_;
  HeadSpan target_;
  std::uint16_t status_ = 0;
  std::uint8_t minor_version_ = 0;
  std::vector<HeadFieldSpan> fields_;
};

struct HeadField {
  std::string_view name;
  std::string_view value;  // without surrounding white space
};

struct ParsedHead {
  std::string_view method;   // requests only
  std::string_view target;   // requests only
  std::uint16_t status = 0;  // responses only
  std::uint8_t minor_version = 0;
  std::size_t length = 0;       // bytes from the first byte through the blank line
  std::size_t field_count = 0;  // fields stored in the caller's slots
};

// Parses a request head (is_request) or a response head at the start of
// `bytes`, storing header fields into `slots` (more header lines than slots
// is kTooManyHeaders). `head` and the first field_count slots are filled on
// kComplete. Allocates only the scanner's field table.
HeadStatus ParseHead(std::string_view bytes, bool is_request, std::span<HeadField> slots,
                     ParsedHead& head);

}  // namespace nimbet
