// Latch-off: the one failure contract of the wire parsers.
//
// A parser that can no longer follow its stream stops for good. Each parser
// (Http1Stream, Http2Connection, WsParser, JsonRpcStream, EventStreamParser)
// goes there through its one private Latch(reason), which records the
// reason, drops the message in progress and gives its buffers back; from then on every feed ignores its
// bytes and returns nothing, and disabled_reason() names the reason. The
// reasons are the short snake_case texts below, static, so a returned view is
// valid for the life of the program. Only "stream_buffer_exceeded" is also a
// limitation marker; the Python faces show the HTTP/1 and JSON-RPC reasons
// and only whether the WebSocket parser stopped.
#pragma once

#include <string_view>

namespace nimbet {

// HTTP/1: the head parser refused the bytes (not HTTP/1.x, bad syntax), or a
// chunk-size line is not UTF-8 or not a hexadecimal number.
inline constexpr std::string_view kNotHttp = "not_http";
// HTTP/1: a head with more header lines than max_headers.
inline constexpr std::string_view kHeadersExceeded = "headers_exceeded";
// HTTP/1: a chunk size above 1 TiB.
inline constexpr std::string_view kChunkSizeExceeded = "chunk_size_exceeded";
// HTTP/1 and JSON-RPC: more than max_stream_buffer_bytes left unconsumed
// after a feed (an endless head, chunk-size line or JSON-RPC line).
inline constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

// HTTP/2: a header block the HPACK decoder refused, or whose decoded list
// outgrew max_stream_buffer_bytes (the HPACK bomb).
inline constexpr std::string_view kHeaderBlockUndecodable = "header_block_undecodable";
// HTTP/2: HEADERS padding or priority fields longer than the frame.
inline constexpr std::string_view kMalformedHeaders = "malformed_headers";
// HTTP/2: CONTINUATION on a stream with no header block awaiting one.
inline constexpr std::string_view kOrphanContinuation = "orphan_continuation";
// HTTP/2: PUSH_PROMISE too short for its fields or without END_HEADERS.
inline constexpr std::string_view kMalformedPushPromise = "malformed_push_promise";
// HTTP/2: header blocks awaiting CONTINUATION outgrew max_stream_buffer_bytes
// (the CONTINUATION flood).
inline constexpr std::string_view kPendingHeadersExceeded = "pending_headers_exceeded";

// WebSocket: a frame declaring more than max_ws_frame_bytes.
inline constexpr std::string_view kFrameSizeExceeded = "frame_size_exceeded";

// AWS event stream: a prelude whose CRC32 does not match its eight bytes.
inline constexpr std::string_view kPreludeCrcMismatch = "prelude_crc_mismatch";
// AWS event stream: a message whose trailing CRC32 does not match it.
inline constexpr std::string_view kMessageCrcMismatch = "message_crc_mismatch";
// AWS event stream: a message declaring more than max_stream_buffer_bytes.
inline constexpr std::string_view kMessageSizeExceeded = "message_size_exceeded";
// AWS event stream: lengths that cannot frame a message (shorter than its
// prelude and CRC, headers longer than the message), or a header block that
// does not parse to its declared end.
inline constexpr std::string_view kMalformedMessage = "malformed_message";

}  // namespace nimbet
