#include "protocol/websocket.h"

#include <algorithm>
#include <array>
#include <cstring>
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

// Writes the first n payload bytes to `dst`, unmasked with `key` (RFC 6455,
// 5.3: payload byte i is XORed with key byte i mod 4), or copied as they are
// when `key` is null. The key repeated over a 64-bit word XORs eight bytes per
// step (the compiler widens the word loop further where it can); a whole
// number of words keeps the key phase, so the tail starts again at key byte 0.
void UnmaskInto(unsigned char* dst, const unsigned char* src, std::size_t n,
                const unsigned char* key) {
  if (key == nullptr) {
    if (n != 0) std::memcpy(dst, src, n);
    return;
  }
  unsigned char repeated[8];
  for (std::size_t i = 0; i < 8; ++i) repeated[i] = key[i % 4];
  std::uint64_t word_key;
  std::memcpy(&word_key, repeated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= word_key;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i % 4];
}

// Appends n unmasked payload bytes (from the start of the payload) to `out`
// without first zero-filling the room.
void AppendUnmasked(std::string& out, const unsigned char* payload, std::size_t n,
                    const unsigned char* key) {
  if (n == 0) return;
  const std::size_t old_size = out.size();
  // The new size is returned explicitly: libstdc++ 12 hands the callback
  // the grown capacity rather than the requested size.
  out.resize_and_overwrite(old_size + n, [&](char* data, std::size_t) {
    UnmaskInto(reinterpret_cast<unsigned char*>(data) + old_size, payload, n, key);
    return old_size + n;
  });
}

}  // namespace

std::string_view ws_opcode_name(std::uint8_t opcode) { return kOpcodeNames[opcode & 0x0F]; }

WsParser::WsParser(const Limits& limits) : limits_(limits) {}

WsParser::WsParser(const Limits& limits, const WsDeflateDirection& deflate)
    : limits_(limits), inflater_(std::in_place, deflate, limits.max_decoded_bytes) {}

void WsParser::Latch(std::string_view reason) {
  reason_ = reason;
  std::string().swap(buffer_);
  std::string().swap(message_);
  message_kind_ = MessageKind::kNone;
}

WsFeedResult WsParser::feed(std::string_view data) {
  WsFeedResult out;
  if (reason_) return out;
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
      Latch(kFrameSizeExceeded);
      return out;
    }
    const std::size_t key_at = header;
    if (masked) header += 4;
    const std::size_t payload_len = static_cast<std::size_t>(declared);
    if (avail < header || avail - header < payload_len) break;

    const std::size_t sample_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(limits_.ws_sample_bytes, declared));
    const unsigned char* payload = p + header;
    const unsigned char* key = masked ? p + key_at : nullptr;

    WsFrame frame;
    frame.fin = fin;
    frame.opcode = ws_opcode_name(opcode);
    frame.masked = masked;
    frame.payload_len = declared;
    if (opcode == kOpClose && sample_len >= 2) {
      unsigned char code[2];
      UnmaskInto(code, payload, 2, key);
      frame.close_code = static_cast<std::uint16_t>(ReadBigEndian(code, 2));
    }

    // Control frames (close, ping, pong) may sit between the fragments of a
    // message (RFC 6455, 5.4), so only data frames touch the message. The
    // sample is unmasked straight from the input into the message, the one
    // copy the payload makes in the core.
    const std::size_t cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(limits_.ws_sample_bytes, std::numeric_limits<std::size_t>::max()));
    bool touched = false;
    if (opcode == kOpText || opcode == kOpBinary) {
      message_kind_ = opcode == kOpText ? MessageKind::kText : MessageKind::kBinary;
      message_.clear();
      message_length_ = 0;
      // RSV1 on a message's first frame marks it compressed (RFC 7692, 6).
      message_compressed_ = inflater_.has_value() && (p[0] & 0x40) != 0;
      if (message_compressed_) inflater_->BeginMessage();
      touched = true;
    } else if (opcode == kOpContinuation && message_kind_ != MessageKind::kNone) {
      touched = true;
    }
    if (touched && message_compressed_) {
      inflater_->Feed(payload, payload_len, key, message_, cap);
    } else if (touched) {
      const std::size_t room = message_.size() < cap ? cap - message_.size() : 0;
      AppendUnmasked(message_, payload, std::min(room, sample_len), key);
      message_length_ += declared;
    }
    if (touched && fin) {
      WsMessageInfo info;
      info.text = message_kind_ == MessageKind::kText;
      info.compressed = message_compressed_;
      info.length = message_length_;
      if (message_compressed_) {
        const WsInflater::Outcome outcome = inflater_->EndMessage(message_, cap);
        info.length = outcome.decoded_bytes;
        info.problem = outcome.problem;
      }
      out.messages.push_back(std::move(message_));
      out.message_info.push_back(info);
      message_ = std::string();
      message_kind_ = MessageKind::kNone;
      message_compressed_ = false;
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
