/*
 * Rebuilds per-stream HTTP/2 exchanges from the bytes seen in both directions of one connection.
 * Http2FrameDecoder cuts frames out of byte chunks: it hands out views into the caller's bytes
 * when a frame lies whole in them, and copies into partial_ only a frame that spans calls.
 * Http2Connection::feed strips the client preface if there is one, appends the bytes to that
 * direction's decoder and drains frames through ProcessFrame. ProcessFrame sends DATA to body
 * buffers capped by content type, sends HEADERS and CONTINUATION to the direction's HPACK decoder,
 * and drops stream state on RST_STREAM. A stream becomes a transaction once its response side
 * ends. A malformed header frame, an undecodable block or too many pending header bytes calls
 * Latch, which drops all state; every later feed then returns an empty result.
 */
#include "protocol/http2.h"

#include <algorithm>
#include <utility>

#include "common/ascii.h"
#include "common/integer_text.h"
#include "common/utf8.h"
#include "protocol/body_cap.h"
#include "protocol/latch.h"

namespace nimbet {
namespace {

// Only the client direction is checked for this preface, and only until it matches or fails.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The header holds a 3-byte length, then 1 type byte, 1 flags byte and a 4-byte stream id.
constexpr std::size_t kFrameHeaderBytes = 9;
// A spanning buffer above this is released once its frame is handed out, so
// one huge frame does not pin its memory for the life of the connection.
constexpr std::size_t kKeepCapacity = 64 * 1024;

constexpr std::uint8_t kFlagEndStream = 0x1;
constexpr std::uint8_t kFlagEndHeaders = 0x4;
constexpr std::uint8_t kFlagPadded = 0x8;
constexpr std::uint8_t kFlagPriority = 0x20;
// Stream dependency (4) and weight (1) of the HEADERS priority fields.
constexpr std::size_t kPriorityBytes = 5;
constexpr std::size_t kPromisedIdBytes = 4;

// Reads the 24-bit big-endian payload length; for example, bytes 00 01 00 give 256. The largest
// value, 16,777,215, cannot overflow size_t when 9 is added to it.
std::size_t FramePayloadLength(const char* header) {
  const auto* p = reinterpret_cast<const unsigned char*>(header);
  return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | std::size_t{p[2]};
}

// The caller must pass at least 9 bytes. The reserved top bit of the stream id is masked off. The
// payload view points into `frame`, so it lives only as long as those bytes do.
Http2FrameView ViewFrame(std::string_view frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  Http2FrameView v;
  v.type = p[3];
  v.flags = p[4];
  v.stream_id = ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) |
                 (std::uint32_t{p[7]} << 8) | std::uint32_t{p[8]}) &
                0x7FFFFFFFu;
  v.payload = frame.substr(kFrameHeaderBytes);
  return v;
}

// The last value of each header the parser reads from one block.
struct HeaderFacts {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> status;
  std::optional<std::string> grpc_status;
  std::optional<std::string> grpc_message;
  std::optional<std::string> content_type;
};

// A header repeated in one block overwrites the slot, so the last value wins.
void Keep(std::optional<std::string>& slot, std::string_view value) {
  if (!slot) slot.emplace();
  slot->assign(value);
}

// An absent header leaves the slot untouched, so a trailer block without :path keeps the path
// taken from the request headers.
void SetLossy(std::optional<std::string>& slot, const std::optional<std::string>& raw) {
  if (raw) slot = Utf8Lossy(*raw);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame splitter

std::vector<Http2Frame> Http2FrameDecoder::feed(std::string_view bytes) {
  // Each payload is copied before the next Next call, because that call may move or free the bytes
  // an earlier view pointed into.
  std::vector<Http2Frame> frames;
  Append(bytes);
  Http2FrameView v;
  while (Next(v)) {
    frames.push_back(Http2Frame{v.type, v.flags, v.stream_id, std::string(v.payload)});
  }
  return frames;
}

// input_ is only a view, so the caller's bytes must stay valid until Next returns false. The
// consumed prefix is dropped before the new bytes are appended; for example, partial_ "ABCDEF"
// with ppos_ 4 and input_ "xyz" becomes "EFxyz".
void Http2FrameDecoder::Append(std::string_view bytes) {
  // Bytes of an earlier Append that were not cut yet keep their place in
  // front of the new ones.
  if (!input_.empty()) {
    partial_.erase(0, ppos_);
    ppos_ = 0;
    partial_.append(input_);
  }
  input_ = bytes;
}

bool Http2FrameDecoder::Next(Http2FrameView& out) {
  // Every byte of partial_ has been handed out, so the view returned last time becomes invalid
  // here.
  if (ppos_ > 0 && ppos_ == partial_.size()) {
    if (partial_.capacity() > kKeepCapacity) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
    ppos_ = 0;
  }
  // While partial_ still holds bytes, the frame that spans calls must be finished first, so frames
  // keep their order.
  if (ppos_ < partial_.size()) {
    // A frame spans calls: complete it from the new bytes, header first.
    std::size_t have = partial_.size() - ppos_;
    if (have < kFrameHeaderBytes) {
      // The header is completed first, because the payload length is unknown until all 9 header
      // bytes are present.
      const std::size_t take = std::min(kFrameHeaderBytes - have, input_.size());
      partial_.append(input_.substr(0, take));
      input_.remove_prefix(take);
      have += take;
      if (have < kFrameHeaderBytes) return false;
    }
    const std::size_t frame_len = kFrameHeaderBytes + FramePayloadLength(partial_.data() + ppos_);
    if (have < frame_len) {
      const std::size_t take = std::min(frame_len - have, input_.size());
      partial_.append(input_.substr(0, take));
      input_.remove_prefix(take);
      have += take;
      if (have < frame_len) return false;
    }
    // This view points into partial_ and stays valid only until the next Next or Append call.
    out = ViewFrame(std::string_view(partial_).substr(ppos_, frame_len));
    ppos_ += frame_len;
    return true;
  }
  // Fast path: the whole frame lies in the caller's bytes, so nothing is copied.
  if (input_.size() >= kFrameHeaderBytes) {
    const std::size_t frame_len = kFrameHeaderBytes + FramePayloadLength(input_.data());
    if (input_.size() >= frame_len) {
      out = ViewFrame(input_.substr(0, frame_len));
      input_.remove_prefix(frame_len);
      return true;
    }
  }
  // Only the incomplete tail outlives the caller's bytes.
  partial_.assign(input_);
  ppos_ = 0;
  input_ = {};
  return false;
}

// Counts the bytes received but not yet cut into frames, in both buffers.
std::size_t Http2FrameDecoder::buffered() const { return partial_.size() - ppos_ + input_.size(); }

// Swapping with an empty string releases the buffer's memory, not just its contents.
void Http2FrameDecoder::Clear() {
  std::string().swap(partial_);
  ppos_ = 0;
  input_ = {};
}

// ---------------------------------------------------------------------------
// Connection

Http2Connection::Http2Connection(const Limits& limits) : limits_(limits) {}

Http2FeedResult Http2Connection::feed(bool from_client, std::string_view data) {
  Http2FeedResult out;
  // Once latched, every feed returns an empty result.
  if (reason_) return out;
  Http2FrameDecoder& frames = from_client ? client_frames_ : server_frames_;
  if (from_client && !preface_handled_) {
    // preface_ only ever holds a matching prefix of the preface, so only the
    // new bytes need comparing.
    const std::size_t take = std::min(kClientPreface.size() - preface_.size(), data.size());
    // A mismatch means the connection starts with frames. For example, "PRI * " held from an
    // earlier feed followed by "XYZ" ends the check, and all nine bytes are replayed as frame
    // bytes.
    if (data.substr(0, take) != kClientPreface.substr(preface_.size(), take)) {
      // No preface: the connection is taken to start with frames.
      preface_handled_ = true;
      // The held preface prefix is fed back in front of the new bytes, so no byte is lost.
      std::string held;
      held.swap(preface_);
      held.append(data);
      frames.Append(held);
      Drain(from_client, frames, out);
      return out;
    }
    // The bytes still match but the preface is not complete yet, so they are held and no frames
    // are read.
    if (preface_.size() + take < kClientPreface.size()) {
      preface_.append(data);
      return out;
    }
    preface_handled_ = true;
    std::string().swap(preface_);
    // Only the preface bytes are dropped. For example, 30 bytes arriving with nothing held give
    // take = 24, and the remaining 6 bytes are frame bytes.
    data.remove_prefix(take);
  }
  frames.Append(data);
  Drain(from_client, frames, out);
  return out;
}

void Http2Connection::Drain(bool from_client, Http2FrameDecoder& frames, Http2FeedResult& out) {
  Http2FrameView f;
  while (frames.Next(f)) {
    // A frame that latched the connection off dropped the frames after it
    // in this call with the buffers.
    if (!ProcessFrame(from_client, f, out)) return;
  }
}

bool Http2Connection::ProcessFrame(bool from_client, const Http2FrameView& frame,
                                   Http2FeedResult& out) {
  switch (static_cast<Http2FrameType>(frame.type)) {
    case Http2FrameType::kData:
      return OnData(from_client, frame, out);
    case Http2FrameType::kHeaders:
      return OnHeaders(from_client, frame, out);
    case Http2FrameType::kContinuation:
      return OnContinuation(frame, out);
    case Http2FrameType::kPushPromise:
      return OnPushPromise(frame);
    case Http2FrameType::kRstStream: {
      // The stream's state and any open header block are dropped without producing a transaction.
      // pending_bytes_ is lowered to keep it equal to the stored blocks' total.
      streams_.erase(frame.stream_id);
      auto it = pending_.find(frame.stream_id);
      if (it != pending_.end()) {
        pending_bytes_ -= it->second.block.size();
        pending_.erase(it);
      }
      return true;
    }
    default:
      // PRIORITY, SETTINGS, PING, GOAWAY, WINDOW_UPDATE and unknown types
      // (RFC 9113, 5.5) carry nothing the transactions need. SETTINGS are not
      // applied: HEADER_TABLE_SIZE above 4096 is refused by the decoder.
      return true;
  }
}

bool Http2Connection::OnData(bool from_client, const Http2FrameView& frame, Http2FeedResult& out) {
  std::string_view data = frame.payload;
  if (frame.flags & kFlagPadded) {
    // Bad padding spoils this frame only; the framing itself is intact.
    if (data.empty()) return true;
    // The first byte gives the pad length. With a 10-byte payload and pad 3, the data is bytes 1
    // to 6, which is six bytes.
    const std::size_t pad = static_cast<unsigned char>(data[0]);
    if (pad > data.size() - 1) return true;
    data = data.substr(1, data.size() - 1 - pad);
  }
  Stream& s = FindOrCreate(frame.stream_id);
  const std::optional<std::string>& content_type =
      from_client ? s.request_content_type : s.response_content_type;
  // The cap depends on the content type seen so far for this direction of the stream.
  const std::uint64_t cap = cap_for_content_type(
      content_type ? std::optional<std::string_view>(*content_type) : std::nullopt, limits_);
  std::string& body = from_client ? s.request_body : s.response_body;
  // Bytes past the cap are dropped and the stream is marked truncated. Once the cap is reached,
  // room is 0 and later DATA frames add nothing.
  const std::uint64_t room = body.size() < cap ? cap - body.size() : 0;
  if (data.size() > room) {
    body.append(data.substr(0, static_cast<std::size_t>(room)));
    s.truncated = true;
  } else {
    body.append(data);
  }
  if (frame.flags & kFlagEndStream) EndStream(from_client, frame.stream_id, out);
  return true;
}

bool Http2Connection::OnHeaders(bool from_client, const Http2FrameView& frame,
                                Http2FeedResult& out) {
  const std::string_view payload = frame.payload;
  std::size_t pos = 0;
  std::size_t pad = 0;
  // The checks run in payload order so that no subtraction underflows. With a 20-byte payload, pad
  // 4 and the priority flag, pos becomes 6 and the fragment is 10 bytes.
  if (frame.flags & kFlagPadded) {
    if (payload.empty()) return Latch(kMalformedHeaders);
    pad = static_cast<unsigned char>(payload[0]);
    pos = 1;
  }
  if (frame.flags & kFlagPriority) {
    if (payload.size() - pos < kPriorityBytes) return Latch(kMalformedHeaders);
    pos += kPriorityBytes;
  }
  if (pad > payload.size() - pos) return Latch(kMalformedHeaders);
  const std::string_view fragment = payload.substr(pos, payload.size() - pos - pad);
  const bool end_stream = (frame.flags & kFlagEndStream) != 0;
  // Without END_HEADERS the fragment waits for CONTINUATION frames, and END_STREAM travels with it
  // until the block completes.
  if (frame.flags & kFlagEndHeaders) {
    return DecodeBlock(from_client, frame.stream_id, end_stream, fragment, out);
  }
  return StorePending(frame.stream_id,
                      PendingBlock{std::string(fragment), from_client, end_stream});
}

bool Http2Connection::OnContinuation(const Http2FrameView& frame, Http2FeedResult& out) {
  auto it = pending_.find(frame.stream_id);
  // A CONTINUATION frame with no open block on its stream latches the connection.
  if (it == pending_.end()) return Latch(kOrphanContinuation);
  // Invariant: pending_bytes_ <= max_stream_buffer_bytes.
  if (frame.payload.size() > limits_.max_stream_buffer_bytes - pending_bytes_) {
    return Latch(kPendingHeadersExceeded);
  }
  it->second.block.append(frame.payload);
  pending_bytes_ += frame.payload.size();
  if ((frame.flags & kFlagEndHeaders) == 0) return true;
  PendingBlock done = std::move(it->second);
  pending_.erase(it);
  // The whole block is subtracted, because it includes the payload just added above.
  pending_bytes_ -= done.block.size();
  return DecodeBlock(done.from_client, frame.stream_id, done.end_stream, done.block, out);
}

bool Http2Connection::OnPushPromise(const Http2FrameView& frame) {
  std::string_view payload = frame.payload;
  std::size_t pad = 0;
  if (frame.flags & kFlagPadded) {
    if (payload.empty()) return Latch(kMalformedPushPromise);
    pad = static_cast<unsigned char>(payload[0]);
    payload.remove_prefix(1);
  }
  // The payload must have room for the 4-byte promised stream id plus the padding.
  if (payload.size() <= 3 || payload.size() < kPromisedIdBytes + pad) {
    return Latch(kMalformedPushPromise);
  }
  // A PUSH_PROMISE whose block continues in CONTINUATION frames latches the connection.
  if ((frame.flags & kFlagEndHeaders) == 0) return Latch(kMalformedPushPromise);
  const std::string_view block =
      payload.substr(kPromisedIdBytes, payload.size() - kPromisedIdBytes - pad);
  // Decoded only to keep the server decoder's dynamic table in step; the
  // promised request is not tracked.
  if (!server_hpack_.Decode(block, limits_.max_stream_buffer_bytes,
                            [](std::string_view, std::string_view) {})) {
    return Latch(kHeaderBlockUndecodable);
  }
  return true;
}

bool Http2Connection::DecodeBlock(bool from_client, std::uint32_t stream_id, bool end_stream,
                                  std::string_view block, Http2FeedResult& out) {
  HeaderFacts facts;
  // Each direction has its own decoder, because HPACK dynamic tables are kept per direction.
  HpackDecoder& decoder = from_client ? client_hpack_ : server_hpack_;
  const bool ok = decoder.Decode(block, limits_.max_stream_buffer_bytes,
                                 [&facts](std::string_view name, std::string_view value) {
                                   // Names compare byte for byte: HTTP/2 field
                                   // names are lowercase on the wire.
                                   if (name == ":path") {
                                     Keep(facts.path, value);
                                   } else if (name == ":method") {
                                     Keep(facts.method, value);
                                   } else if (name == ":status") {
                                     Keep(facts.status, value);
                                   } else if (name == "grpc-status") {
                                     Keep(facts.grpc_status, value);
                                   } else if (name == "grpc-message") {
                                     Keep(facts.grpc_message, value);
                                   } else if (name == "content-type") {
                                     Keep(facts.content_type, value);
                                   }
                                 });
  if (!ok) return Latch(kHeaderBlockUndecodable);

  // Trims the table back while keeping this stream, since FindOrCreate can leave one entry above
  // max_streams.
  EvictIfFull(stream_id);
  Stream& s = FindOrCreate(stream_id);
  SetLossy(s.path, facts.path);
  SetLossy(s.method, facts.method);
  SetLossy(s.grpc_message, facts.grpc_message);
  SetLossy(from_client ? s.request_content_type : s.response_content_type, facts.content_type);
  // A value that does not read clears the field.
  if (facts.status) s.status = ParseInteger<std::uint16_t>(TrimAscii(*facts.status));
  if (facts.grpc_status) s.grpc_status = ParseInteger<std::int32_t>(TrimAscii(*facts.grpc_status));
  if (end_stream) EndStream(from_client, stream_id, out);
  return true;
}

// The request end is reported once per stream. The transaction is built only when the response
// ends.
void Http2Connection::EndStream(bool from_client, std::uint32_t stream_id, Http2FeedResult& out) {
  Stream& s = FindOrCreate(stream_id);
  if (from_client) {
    if (!s.request_ended) {
      s.request_ended = true;
      out.ended_requests.push_back(stream_id);
    }
  } else {
    s.response_ended = true;
  }
  if (!s.response_ended) return;

  Http2Transaction t;
  t.stream_id = stream_id;
  t.method = std::move(s.method).value_or("");
  t.path = std::move(s.path).value_or("");
  t.status = s.status.value_or(0);
  t.request_body = std::move(s.request_body);
  t.response_body = std::move(s.response_body);
  t.truncated = s.truncated;
  // The response's content type is preferred; the request's is used only when the response had
  // none.
  t.content_type = s.response_content_type ? std::move(s.response_content_type)
                                           : std::move(s.request_content_type);
  t.grpc_status = s.grpc_status;
  t.grpc_message = std::move(s.grpc_message);
  // The stream is erased after its fields are moved out, so a later frame on this id starts a
  // fresh stream.
  streams_.erase(stream_id);
  out.transactions.push_back(std::move(t));
}

void Http2Connection::EvictIfFull(std::uint32_t keep) {
  if (streams_.size() <= limits_.max_streams) return;
  // The victim is the first entry in the table's iteration order, skipping the stream that must be
  // kept.
  auto victim = streams_.begin();
  if (victim->first == keep) ++victim;
  if (victim != streams_.end()) streams_.erase(victim);
}

Http2Connection::Stream& Http2Connection::FindOrCreate(std::uint32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it != streams_.end()) return it->second;
  EvictIfFull(stream_id);
  return streams_.try_emplace(stream_id).first->second;
}

bool Http2Connection::StorePending(std::uint32_t stream_id, PendingBlock block) {
  auto it = pending_.find(stream_id);
  if (it != pending_.end()) {
    pending_bytes_ -= it->second.block.size();
    pending_.erase(it);
  }
  // A peer may leave one block open per direction (RFC 9113, 6.10); more than
  // max_streams of them is a flood, answered like the stream table.
  if (pending_.size() > limits_.max_streams) {
    auto victim = pending_.begin();
    pending_bytes_ -= victim->second.block.size();
    pending_.erase(victim);
  }
  // The size check comes after any replaced block's bytes are subtracted, so the invariant on
  // pending_bytes_ holds.
  if (block.block.size() > limits_.max_stream_buffer_bytes - pending_bytes_) {
    return Latch(kPendingHeadersExceeded);
  }
  pending_bytes_ += block.block.size();
  pending_.emplace(stream_id, std::move(block));
  return true;
}

// Returns false so that callers can return its result directly, which stops Drain.
bool Http2Connection::Latch(std::string_view reason) {
  reason_ = reason;
  streams_.clear();
  pending_.clear();
  pending_bytes_ = 0;
  client_frames_.Clear();
  server_frames_.Clear();
  std::string().swap(preface_);
  return false;
}

}  // namespace nimbet
