// EventStreamParser: incremental parser of AWS's binary event-stream framing
// (media type application/vnd.amazon.eventstream), in which Bedrock Runtime
// answers its streaming calls (ConverseStream,
// InvokeModelWithResponseStream).
//
// Each message on the wire is, all integers big-endian:
//   prelude   total length (4 bytes, the whole message), headers length
//             (4 bytes), CRC32 of these eight bytes (4 bytes)
//   headers   one after another, each: name length (1 byte), name, value
//             type (1 byte), value (by type, below)
//   payload   total - headers - 16 bytes
//   CRC32     of every byte of the message before it (4 bytes)
// Value types: 0 true and 1 false (no bytes), 2 byte (1), 3 short (2),
// 4 integer (4), 5 long (8), 6 byte array and 7 string (2-byte length, then
// the bytes), 8 timestamp (8), 9 UUID (16). Every type is parsed; only
// strings are kept, since the routing headers (":message-type",
// ":event-type", ":exception-type", ":content-type", ":error-code") are all
// strings.
//
// Feed it the body's bytes in order, in pieces of any size; each feed returns
// the messages those bytes completed. Both CRCs are checked. A prelude whose
// CRC fails, a message declaring more than max_stream_buffer_bytes (checked
// as soon as its prelude is read, so no memory is reserved for it), lengths
// that cannot frame a message, headers that do not parse, or a message whose
// CRC fails latch the parser off for good with a reason (protocol/latch.h);
// the messages completed before stay returned.
//
// Not thread-safe: one object per stream, calls serialised by the caller.
// Memory: between calls at most one incomplete message is buffered, so never
// more than max_stream_buffer_bytes (a bound below the smallest message, 16
// bytes, admits no message: the first byte latches "message_size_exceeded"). Time is linear in the input however it
// is split: a message arriving in pieces is checked once, when its last byte
// arrives. Returned messages own their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "protocol/latch.h"

namespace nimbet {

struct EventStreamMessage {
  // The string-valued headers (type 7) in wire order: name, value as sent
  // (not checked for UTF-8).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // The value of the first string header named `name` (exact match), or
  // nullopt. Valid while the message lives unchanged.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The smallest message: prelude (12 bytes) and message CRC (4 bytes).
inline constexpr std::size_t kEventStreamMinMessage = 16;

// True when `body` opens with a valid event-stream prelude: at least 12
// bytes, a total length of at least 16 whose headers length leaves room for
// the prelude and CRC, and a prelude CRC32 that matches. The CRC makes a
// false match of other bodies (JSON, event streams, compressed data)
// vanishingly rare.
bool looks_like_event_stream(std::string_view body);

class EventStreamParser {
 public:
  // kPrelude: waiting for the 12 prelude bytes of the next message.
  // kMessage: the prelude was read and checked; waiting for the rest.
  enum class State { kPrelude, kMessage, kDisabled };

  // Fields used: max_stream_buffer_bytes.
  explicit EventStreamParser(const Limits& limits);

  // Consumes `data` and returns the messages it completed, in stream order.
  // Once disabled, ignores its input and returns nothing.
  std::vector<EventStreamMessage> feed(std::string_view data);

  // The latch-off reason (kPreludeCrcMismatch, kMessageCrcMismatch,
  // kMessageSizeExceeded, kMalformedMessage), or nullopt while the parser
  // follows the stream.
  std::optional<std::string_view> disabled_reason() const;

  State state() const { return state_; }
  // Bytes received and not yet part of a returned message.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  enum class Outcome { kMessage, kContinue, kNeedMore, kLatch };

  Outcome Step(std::string_view input, std::size_t& pos, std::vector<EventStreamMessage>& out);
  Outcome StepPrelude(std::string_view input, std::size_t& pos);
  Outcome StepMessage(std::string_view input, std::size_t& pos,
                      std::vector<EventStreamMessage>& out);
  // The one way to Disabled: records `reason` and drops the buffer.
  Outcome Latch(std::string_view reason);

  std::uint64_t max_message_;
  State state_ = State::kPrelude;
  std::string_view reason_;
  std::uint32_t total_ = 0;    // the length of the message in progress (kMessage)
  std::uint32_t headers_ = 0;  // its headers length
  std::string buffer_;         // received, not yet consumed bytes
};

}  // namespace nimbet
