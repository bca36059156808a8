// JsonRpcStream: incremental parser for one direction of newline-delimited
// JSON-RPC 2.0 traffic (for example a tool server's standard input or output).
//
// Feed it the captured bytes in order, in pieces of any size; each feed
// returns the messages of the lines those bytes completed. A line is one
// JSON object; lines that are not JSON-RPC messages are skipped silently.
// Framing is by line feed only: header-framed JSON-RPC (Content-Length
// blocks) is not recognised. An unterminated line that outgrows
// max_stream_buffer_bytes makes the parser latch off for good.
//
// Not thread-safe: one object per direction, calls serialised by the caller.
// Memory between calls is bounded by max_stream_buffer_bytes. Returned
// messages own their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"

namespace nimbet {

enum class JsonRpcKind { kRequest, kResponse, kNotification };

// "request", "response" or "notification".
std::string_view JsonRpcKindName(JsonRpcKind kind);

struct JsonRpcMessage {
  JsonRpcKind kind = JsonRpcKind::kRequest;
  // The "id" member: a string as is, a number as its canonical JSON text;
  // absent for null, a missing id or any other type.
  std::optional<std::string> id;
  std::optional<std::string> method;  // when a string
  // The members re-serialised as canonical compact JSON (sorted keys), not
  // the received text; a member given as null is present as "null".
  std::optional<std::string> params;
  std::optional<std::string> result;
  std::optional<std::string> error;

  friend bool operator==(const JsonRpcMessage&, const JsonRpcMessage&) = default;
};

// Reads one line (without its line ending) as a JSON-RPC message. nullopt
// when the line is not a JSON object, or has neither a string "method" nor a
// "result" or "error" member. With a method, the message is a request when
// it has an id and a notification otherwise; without one it is a response.
// The "jsonrpc" version member is not examined.
std::optional<JsonRpcMessage> ParseJsonRpcLine(std::string_view line);

// Reads a whole HTTP body (MCP's streamable HTTP transport, or one event of
// its event-stream answers) as JSON-RPC 2.0: one message object or a batch,
// a non-empty array of them, split into its messages in order. nullopt when
// the body is not exactly one JSON document of that shape or any object in
// it lacks "jsonrpc": "2.0" -- a body that merely looks like JSON (an LLM
// request, say) is never taken for JSON-RPC. Objects that are JSON-RPC 2.0
// but neither request, response nor notification (see ParseJsonRpcLine) are
// left out, so the result may be empty. Pure; safe from any thread.
std::optional<std::vector<JsonRpcMessage>> ParseJsonRpcBody(std::string_view body);

class JsonRpcStream {
 public:
  explicit JsonRpcStream(const Limits& limits);

  // Consumes `data` and returns the messages of the lines it completed, in
  // stream order. A line completed within one call is parsed whatever its
  // length; only the unterminated tail kept for the next call is bounded.
  // When that tail exceeds max_stream_buffer_bytes the parser latches off
  // ("stream_buffer_exceeded") after returning the messages completed before
  // it. Once disabled, ignores its input and returns nothing.
  std::vector<JsonRpcMessage> feed(std::string_view data);

  // Bytes held awaiting a line feed (0 once disabled).
  std::size_t buffered_len() const { return buffer_.size(); }

  // The latch-off reason (protocol/latch.h: kStreamBufferExceeded), or
  // nullopt while the parser follows the stream.
  std::optional<std::string_view> disabled_reason() const { return reason_; }

 private:
  void TakeLine(std::string_view line, std::vector<JsonRpcMessage>& out);
  // The one way to latch off: records `reason` and drops the buffer.
  void Latch(std::string_view reason);

  std::uint64_t max_buffer_;
  std::string buffer_;  // received bytes not yet ending in a line feed
  std::optional<std::string_view> reason_;
};

}  // namespace nimbet
