// HTTP/2 connection parser: follows one connection seen from the side.
//
// The host feeds the client-to-server and server-to-client bytes of one
// connection, each tagged with its direction, in capture order. Each direction
// is cut into frames (RFC 9113, 4.1), header blocks are decoded with one HPACK
// decoder per direction, and per stream the parser collects the pseudo-headers,
// content types, gRPC status and message, and both bodies (capped by media
// type). A transaction is emitted when the server ends its side of a stream.
// It never fails on byte content: a connection it cannot follow latches off
// for good, with a reason (protocol/latch.h).
//
// Thread-safety: none; calls on one connection must be serialised by the
// caller. Connections share nothing. Returned records own their bytes; a
// frame view from Http2FrameDecoder::Next is valid until the next Append.
//
// Memory bounds (every buffer is bounded by the limits or by one frame):
// - per direction, the splitter holds at most one incomplete frame between
//   calls (24-bit length: < 16 MiB + 9);
// - at most max_streams + 1 streams are tracked; any creation beyond that
//   forgets one (DATA frames and stream ends included, so a flood of bare
//   DATA frames on fresh identifiers cannot grow the table);
// - each body is capped by cap_for_content_type of its direction;
// - header blocks still waiting for CONTINUATION hold at most
//   max_stream_buffer_bytes in all, and at most max_streams + 1 of them
//   exist; growing past the byte bound disables the connection (the
//   CONTINUATION flood);
// - a block whose decoded header list outgrows max_stream_buffer_bytes fails
//   like any undecodable block (the HPACK bomb).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "protocol/hpack.h"
#include "protocol/latch.h"

namespace nimbet {

// Frame type codes (RFC 9113, 6).
enum class Http2FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

struct Http2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;  // reserved high bit cleared
  std::string payload;
};

struct Http2FrameView {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string_view payload;
};

// Cuts one direction's bytes into frames. There is no bound on a frame's
// length beyond its 24 bits; between calls at most one incomplete frame is
// held.
class Http2FrameDecoder {
 public:
  // Takes `bytes` and returns every frame now complete, in order, each with
  // its own copy of the payload.
  std::vector<Http2Frame> feed(std::string_view bytes);

  // Streaming form of feed, which copies only what must outlive the call:
  // Append, then Next until it returns false. Complete frames are cut
  // straight from `bytes`, so `bytes` must stay alive and unchanged until
  // Next has returned false (or Clear was called); at that point the
  // incomplete tail has been copied in.
  void Append(std::string_view bytes);
  // Sets `out` to the next complete frame and returns true, or returns false
  // when no complete frame is left. The view is valid until the next call to
  // Next, Append or Clear.
  bool Next(Http2FrameView& out);

  // Bytes held or still to be cut, not yet handed out as frames.
  std::size_t buffered() const;
  // Forgets everything and releases the memory.
  void Clear();

 private:
  // Bytes that outlive an Append: the start of a frame spanning calls.
  // partial_[0, ppos_) was already handed out.
  std::string partial_;
  std::size_t ppos_ = 0;
  std::string_view input_;  // bytes of the current Append not yet cut
};

// One completed stream.
struct Http2Transaction {
  std::uint32_t stream_id = 0;
  std::string method;        // ":method", empty when absent
  std::string path;          // ":path", empty when absent
  std::uint16_t status = 0;  // ":status", 0 when absent or not a number
  std::string request_body;
  std::string response_body;
  bool truncated = false;  // a cap dropped bytes of either body
  // The response content type when present, else the request content type.
  std::optional<std::string> content_type;
  std::optional<std::int32_t> grpc_status;
  std::optional<std::string> grpc_message;  // as received, no percent-decoding
};

struct Http2FeedResult {
  // Streams whose request side ended during the call, in order.
  std::vector<std::uint32_t> ended_requests;
  // Transactions completed during the call, in order of completion.
  std::vector<Http2Transaction> transactions;
};

class Http2Connection {
 public:
  // Fields used: max_streams, max_body_bytes, max_opaque_body_bytes,
  // max_stream_buffer_bytes. Throws std::bad_alloc when an HPACK decoder
  // cannot be created.
  explicit Http2Connection(const Limits& limits);

  // Consumes bytes of one direction. On the client side a leading connection
  // preface ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") is stripped, even when it
  // arrives in pieces; bytes that do not start with it are taken as frames.
  // Returns the streams whose request side ended and the transactions
  // completed by these bytes. The connection latches off, this call
  // returning what was gathered before and every later call nothing, on:
  // - kHeaderBlockUndecodable: an HPACK failure, or a decoded list over
  //   max_stream_buffer_bytes;
  // - kMalformedHeaders: HEADERS padding or priority fields past the payload;
  // - kOrphanContinuation: a CONTINUATION without a pending block;
  // - kMalformedPushPromise: a PUSH_PROMISE too short or without END_HEADERS;
  // - kPendingHeadersExceeded: pending header blocks over
  //   max_stream_buffer_bytes.
  Http2FeedResult feed(bool from_client, std::string_view data);

  // The latch-off reason, or nullopt while the connection is followed.
  std::optional<std::string_view> disabled_reason() const { return reason_; }
  bool is_disabled() const { return reason_.has_value(); }
  std::size_t tracked_streams() const { return streams_.size(); }
  std::size_t pending_blocks() const { return pending_.size(); }

 private:
  struct Stream {
    std::string request_body;
    std::string response_body;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<std::string> request_content_type;
    std::optional<std::string> response_content_type;
    std::optional<std::string> grpc_message;
    std::optional<std::int32_t> grpc_status;
    std::optional<std::uint16_t> status;
    bool request_ended = false;
    bool response_ended = false;
    bool truncated = false;
  };
  struct PendingBlock {
    std::string block;
    bool from_client = false;
    bool end_stream = false;
  };

  // Cuts and processes every complete frame of `frames`; disables the
  // connection at the first frame that calls for it.
  void Drain(bool from_client, Http2FrameDecoder& frames, Http2FeedResult& out);
  // Each returns false when the frame latched the connection off.
  bool ProcessFrame(bool from_client, const Http2FrameView& frame, Http2FeedResult& out);
  bool OnData(bool from_client, const Http2FrameView& frame, Http2FeedResult& out);
  bool OnHeaders(bool from_client, const Http2FrameView& frame, Http2FeedResult& out);
  bool OnContinuation(const Http2FrameView& frame, Http2FeedResult& out);
  bool OnPushPromise(const Http2FrameView& frame);
  bool DecodeBlock(bool from_client, std::uint32_t stream_id, bool end_stream,
                   std::string_view block, Http2FeedResult& out);
  void EndStream(bool from_client, std::uint32_t stream_id, Http2FeedResult& out);

  // Forgets one tracked stream other than `keep` when more than max_streams
  // are tracked; its data is dropped without a transaction.
  void EvictIfFull(std::uint32_t keep);
  Stream& FindOrCreate(std::uint32_t stream_id);
  // Stores `block` as the stream's pending block; false (latched off) when
  // the pending bytes outgrow their bound.
  bool StorePending(std::uint32_t stream_id, PendingBlock block);
  // The one way to latch off: records `reason`, forgets every stream and
  // buffer, and returns false for the frame handlers to pass on.
  bool Latch(std::string_view reason);

  Limits limits_;
  HpackDecoder client_hpack_;
  HpackDecoder server_hpack_;
  Http2FrameDecoder client_frames_;
  Http2FrameDecoder server_frames_;
  std::string preface_;
  bool preface_handled_ = false;
  // Ordered by identifier so eviction can take the lowest, usually the oldest.
  std::map<std::uint32_t, Stream> streams_;
  std::map<std::uint32_t, PendingBlock> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::optional<std::string_view> reason_;
};

}  // namespace nimbet
