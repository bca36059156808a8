// WebSocket frame parser for one direction of a connection (RFC 6455, 5.2).
//
// A WsParser reports every frame (flags, opcode, declared length, close code)
// and reassembles data messages from their fragments, keeping only a bounded
// sample of each frame's and each message's payload. It never fails on byte
// content; a frame that declares more than `max_ws_frame_bytes` latches it off
// for good (protocol/latch.h).
//
// Thread-safety: a parser has no locks; calls on one parser must be
// serialised by the caller. Parsers share nothing. Returned records own their
// bytes; `WsFrame::opcode` points at static text.
//
// Memory: between calls the receive buffer holds at most one incomplete frame
// (a header of at most 14 bytes and a payload of at most `max_ws_frame_bytes`);
// per frame and per message at most `ws_sample_bytes` payload bytes are kept.
//
// permessage-deflate (RFC 7692): a parser built with the direction's
// negotiated parameters inflates each message whose first frame has RSV1 set
// (protocol/ws_deflate.h), so its sample is the start of the text the sender
// wrote; every compressed byte is inflated (the window carries over), but
// only the sample is kept. A parser built without them samples extension
// data as it is on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "protocol/latch.h"
#include "protocol/ws_deflate.h"

namespace nimbet {

struct WsFrame {
  bool fin = false;
  // "continuation", "text", "binary", "close", "ping", "pong" or "reserved".
  std::string_view opcode;
  bool masked = false;
  std::uint64_t payload_len = 0;  // as declared, not as sampled
  // First two payload bytes of a close frame carrying at least two.
  std::optional<std::uint16_t> close_code;
};

// What the sample of a completed message does not show.
struct WsMessageInfo {
  bool text = false;        // a text message (else binary)
  bool compressed = false;  // sent with permessage-deflate and inflated
  // The whole message's length: its payload bytes, or for a compressed one
  // the bytes it decoded to (as far as it could be inflated).
  std::uint64_t length = 0;
  // Why a compressed message could not be read (ws_deflate.h: kInflateFailed,
  // kDecodedCapExceeded, kInflateStopped); its sample holds what was decoded
  // before.
  std::optional<std::string_view> problem;
};

struct WsFeedResult {
  std::vector<WsFrame> frames;        // in stream order
  std::vector<std::string> messages;  // completed data messages (samples), in stream order
  std::vector<WsMessageInfo> message_info;  // one per message, same order
};

// The name of a wire opcode (0..15) as reported in WsFrame::opcode.
std::string_view ws_opcode_name(std::uint8_t opcode);

class WsParser {
 public:
  // Fields used: max_ws_frame_bytes, ws_sample_bytes.
  explicit WsParser(const Limits& limits);
  // A parser for a direction that negotiated permessage-deflate. Also uses
  // max_decoded_bytes: the most one message may decode to.
  WsParser(const Limits& limits, const WsDeflateDirection& deflate);

  // Consumes `data` and returns the frames these bytes completed and the data
  // messages those frames completed. Text messages are raw bytes, not
  // validated as UTF-8; extension data is sampled as it is on the wire.
  // A frame whose declared payload exceeds `max_ws_frame_bytes` (checked as
  // soon as its length is readable) disables the parser: the buffer is
  // discarded, that frame is not reported, the frames completed before it in
  // this call are still returned, and every later call returns nothing.
  WsFeedResult feed(std::string_view data);

  // The latch-off reason (protocol/latch.h: kFrameSizeExceeded), or nullopt
  // while the parser follows the stream.
  std::optional<std::string_view> disabled_reason() const { return reason_; }
  bool is_disabled() const { return reason_.has_value(); }

 private:
  enum class MessageKind : std::uint8_t { kNone, kText, kBinary };

  // The one way to latch off: records `reason` and drops the buffer and the
  // message in progress.
  void Latch(std::string_view reason);

  Limits limits_;
  std::string buffer_;
  MessageKind message_kind_ = MessageKind::kNone;
  std::string message_;  // sample of the message in progress
  std::uint64_t message_length_ = 0;
  bool message_compressed_ = false;
  std::optional<WsInflater> inflater_;
  std::optional<std::string_view> reason_;
};

}  // namespace nimbet
