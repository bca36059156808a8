#include "protocol/event_stream.h"

#include <zlib.h>

#include <algorithm>

namespace nimbet {
namespace {

constexpr std::size_t kPreludeSize = 12;
constexpr std::size_t kCrcSize = 4;

std::uint32_t ReadBigEndian32(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

std::uint32_t Crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

struct Prelude {
  std::uint32_t total = 0;
  std::uint32_t headers = 0;
};

// The prelude at the front of `bytes` (at least kPreludeSize of them) when
// its CRC matches; nullopt otherwise.
std::optional<Prelude> ReadPrelude(std::string_view bytes) {
  if (Crc32(bytes.substr(0, 8)) != ReadBigEndian32(bytes, 8)) return std::nullopt;
  return Prelude{ReadBigEndian32(bytes, 0), ReadBigEndian32(bytes, 4)};
}

// A total length that leaves room for the prelude, the headers and the CRC.
bool Frames(const Prelude& p) {
  if (p.total < kEventStreamMinMessage) return false;
  return p.headers <= p.total - kEventStreamMinMessage;
}

// The byte length of a value of wire type `type` with a fixed size, or -1
// for the two length-prefixed types (6, 7), or -2 for an unknown type.
int FixedValueSize(unsigned char type) {
  switch (type) {
    case 0:  // true
    case 1:  // false
      return 0;
    case 2:  // byte
      return 1;
    case 3:  // short
      return 2;
    case 4:  // integer
      return 4;
    case 5:  // long
    case 8:  // timestamp, milliseconds since the epoch
      return 8;
    case 9:  // UUID
      return 16;
    case 6:  // byte array
    case 7:  // string
      return -1;
    default:
      return -2;
  }
}

// Reads the header block, which must end exactly at its declared length;
// keeps the string-valued headers. False for a block that does not parse.
bool ParseHeaders(std::string_view block, EventStreamMessage& message) {
  constexpr unsigned char kString = 7;
  std::size_t i = 0;
  while (i < block.size()) {
    const std::size_t name_size = static_cast<unsigned char>(block[i]);
    ++i;
    // The name and the type byte.
    if (block.size() - i < name_size + 1) return false;
    const std::string_view name = block.substr(i, name_size);
    i += name_size;
    const auto type = static_cast<unsigned char>(block[i]);
    ++i;
    const int fixed = FixedValueSize(type);
    if (fixed == -2) return false;
    std::size_t value_size = 0;
    if (fixed >= 0) {
      value_size = static_cast<std::size_t>(fixed);
    } else {
      if (block.size() - i < 2) return false;
      value_size = static_cast<std::size_t>(static_cast<unsigned char>(block[i])) << 8 |
                   static_cast<unsigned char>(block[i + 1]);
      i += 2;
    }
    if (block.size() - i < value_size) return false;
    if (type == kString) message.headers.emplace_back(name, block.substr(i, value_size));
    i += value_size;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> EventStreamMessage::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool looks_like_event_stream(std::string_view body) {
  if (body.size() < kPreludeSize) return false;
  std::optional<Prelude> prelude = ReadPrelude(body);
  return prelude && Frames(*prelude);
}

EventStreamParser::EventStreamParser(const Limits& limits)
    : max_message_(limits.max_stream_buffer_bytes) {}

std::optional<std::string_view> EventStreamParser::disabled_reason() const {
  if (state_ != State::kDisabled) return std::nullopt;
  return reason_;
}

std::vector<EventStreamMessage> EventStreamParser::feed(std::string_view data) {
  std::vector<EventStreamMessage> out;
  if (state_ == State::kDisabled) return out;
  // A message begun in an earlier feed is completed in the buffer first,
  // which takes only the bytes that message still lacks; the rest is parsed
  // where it lies.
  while (!buffer_.empty()) {
    const std::size_t unit = state_ == State::kPrelude ? kPreludeSize : total_;
    const std::size_t take = std::min(unit - buffer_.size(), data.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() < unit) return out;
    std::size_t pos = 0;
    if (Step(buffer_, pos, out) == Outcome::kLatch) return out;
    // A prelude leaves the buffer to grow into its message; a message
    // consumes it all.
    if (pos == buffer_.size()) buffer_.clear();
  }
  std::size_t pos = 0;
  for (;;) {
    const Outcome outcome = Step(data, pos, out);
    if (outcome == Outcome::kLatch) return out;
    if (outcome == Outcome::kNeedMore) break;
  }
  // Less than one message: within max_message_, which the prelude checked.
  buffer_.assign(data.substr(pos));
  return out;
}

EventStreamParser::Outcome EventStreamParser::Step(std::string_view input, std::size_t& pos,
                                                   std::vector<EventStreamMessage>& out) {
  switch (state_) {
    case State::kPrelude:
      return StepPrelude(input, pos);
    case State::kMessage:
      return StepMessage(input, pos, out);
    case State::kDisabled:
      break;
  }
  return Outcome::kLatch;
}

// The prelude is read but not consumed: the message's length and its CRC
// both count from the message's first byte.
EventStreamParser::Outcome EventStreamParser::StepPrelude(std::string_view input,
                                                          std::size_t& pos) {
  if (input.size() == pos) return Outcome::kNeedMore;
  // No message fits a bound below the smallest message; refusing at the first
  // byte also keeps a partial prelude from being held beyond the bound.
  if (max_message_ < kEventStreamMinMessage) return Latch(kMessageSizeExceeded);
  if (input.size() - pos < kPreludeSize) return Outcome::kNeedMore;
  std::optional<Prelude> prelude = ReadPrelude(input.substr(pos, kPreludeSize));
  if (!prelude) return Latch(kPreludeCrcMismatch);
  if (!Frames(*prelude)) return Latch(kMalformedMessage);
  // Checked before any byte of the body is held, so a hostile length costs
  // nothing.
  if (prelude->total > max_message_) return Latch(kMessageSizeExceeded);
  total_ = prelude->total;
  headers_ = prelude->headers;
  state_ = State::kMessage;
  return Outcome::kContinue;
}

EventStreamParser::Outcome EventStreamParser::StepMessage(std::string_view input,
                                                          std::size_t& pos,
                                                          std::vector<EventStreamMessage>& out) {
  if (input.size() - pos < total_) return Outcome::kNeedMore;
  const std::string_view bytes = input.substr(pos, total_);
  const std::size_t crc_at = total_ - kCrcSize;
  if (Crc32(bytes.substr(0, crc_at)) != ReadBigEndian32(bytes, crc_at)) {
    return Latch(kMessageCrcMismatch);
  }
  EventStreamMessage message;
  if (!ParseHeaders(bytes.substr(kPreludeSize, headers_), message)) {
    return Latch(kMalformedMessage);
  }
  const std::size_t payload_at = kPreludeSize + headers_;
  message.payload.assign(bytes.substr(payload_at, crc_at - payload_at));
  out.push_back(std::move(message));
  pos += total_;
  state_ = State::kPrelude;
  return Outcome::kMessage;
}

EventStreamParser::Outcome EventStreamParser::Latch(std::string_view reason) {
  state_ = State::kDisabled;
  reason_ = reason;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return Outcome::kLatch;
}

}  // namespace nimbet
