#include "protocol/websocket.h"

#include <algorithm>
#include <array>
#include <limits>

namespace nimbet {
namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
// Receive-buffer capacity kept across calls without shrinking.
constexpr std::size_t kKeepCapacity = 64 * 1024;

constexpr std::array<std::string_view, 16> kOpcodeNames = {
    "continuation", "text", "binary", "reserved", "reserved", "reserved", "reserved", "reserved",
    "close",        "ping", "pong",   "reserved", "reserved", "reserved", "reserved", "reserved",
};

std::uint64_t ReadBigEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string_view ws_opcode_name(std::uint8_t opcode) { return kOpcodeNames[opcode & 0x0F]; }

WsParser::WsParser(const Limits& limits) : limits_(limits) {}

WsFeedResult WsParser::feed(std::string_view data) {
  WsFeedResult out;
  if (disabled_) return out;
  // Frames are read straight from `data` when nothing is held over, so only
  // an incomplete tail is ever copied.
  const bool held = !buffer_.empty();
  if (held) buffer_.append(data);
  const std::string_view bytes = held ? std::string_view(buffer_) : data;

  // Invariant: bytes before `pos` belong to frames already reported.
  std::size_t pos = 0;
  while (bytes.size() - pos >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const std::size_t avail = bytes.size() - pos;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t declared = p[1] & 0x7F;
    std::size_t header = 2;
    if (declared == 126) {
      header = 4;
      if (avail < header) break;
      declared = ReadBigEndian(p + 2, 2);
    } else if (declared == 127) {
      header = 10;
      if (avail < header) break;
      declared = ReadBigEndian(p + 2, 8);
    }

    // Refusing the frame before its payload arrives is what bounds the buffer.
    // A length no buffer could hold is refused the same way, so that the size
    // sum below cannot overflow whatever the limit.
    constexpr std::size_t kMaxHeader = 14;
    if (declared > limits_.max_ws_frame_bytes ||
        declared > std::numeric_limits<std::size_t>::max() - kMaxHeader) {
      disabled_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      message_.clear();
      message_.shrink_to_fit();
      message_kind_ = MessageKind::kNone;
      return out;
    }
    const std::size_t key_at = header;
    if (masked) header += 4;
    const std::size_t payload_len = static_cast<std::size_t>(declared);
    if (avail < header || avail - header < payload_len) break;

    const std::size_t sample_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(limits_.ws_sample_bytes, declared));
    std::string sample(reinterpret_cast<const char*>(p + header), sample_len);
    if (masked) {
      const unsigned char* key = p + key_at;
      for (std::size_t i = 0; i < sample.size(); ++i) {
        sample[i] = static_cast<char>(static_cast<unsigned char>(sample[i]) ^ key[i % 4]);
      }
    }

    WsFrame frame;
    frame.fin = fin;
    frame.opcode = ws_opcode_name(opcode);
    frame.masked = masked;
    frame.payload_len = declared;
    if (opcode == kOpClose && sample.size() >= 2) {
      frame.close_code = static_cast<std::uint16_t>(
          ReadBigEndian(reinterpret_cast<const unsigned char*>(sample.data()), 2));
    }

    // Control frames (close, ping, pong) may sit between the fragments of a
    // message (RFC 6455, 5.4), so only data frames touch the message.
    bool touched = false;
    if (opcode == kOpText || opcode == kOpBinary) {
      message_kind_ = opcode == kOpText ? MessageKind::kText : MessageKind::kBinary;
      message_ = std::move(sample);
      touched = true;
    } else if (opcode == kOpContinuation && message_kind_ != MessageKind::kNone) {
      const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(
          limits_.ws_sample_bytes, std::numeric_limits<std::size_t>::max()));
      const std::size_t room = message_.size() < cap ? cap - message_.size() : 0;
      message_.append(sample, 0, std::min(room, sample.size()));
      touched = true;
    }
    if (touched && fin) {
      out.messages.push_back(std::move(message_));
      message_.clear();
      message_kind_ = MessageKind::kNone;
    }

    out.frames.push_back(frame);
    pos += header + payload_len;
  }
  if (held) {
    buffer_.erase(0, pos);
  } else {
    buffer_.assign(bytes.substr(pos));
  }
  // A large feed must not pin its memory: keep no more than the tail needs.
  if (buffer_.capacity() > kKeepCapacity && buffer_.capacity() > 2 * buffer_.size()) {
    buffer_.shrink_to_fit();
  }
  return out;
}

}  // namespace nimbet
