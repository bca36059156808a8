// Server-sent events (the text/event-stream format of the WHATWG HTML
// standard, as LLM providers use it): telling an event stream from a JSON
// body, and splitting a complete body into its events.
//
// Pure functions over a complete body; safe from any thread. Returned events
// own their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet {

// One event: its data lines joined with "\n", and the last "event" and "id"
// values seen since the previous blank line (absent when there were none).
struct SseEvent {
  std::string data;
  std::optional<std::string> event;
  std::optional<std::string> id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// True when `body` looks like an event stream: after leading whitespace
// (space, tab, CR, LF) it does not open a JSON array or object, it is valid
// UTF-8, and one of its lines begins with "data:" or "event:" (exactly, at
// the start of the line). An empty or all-whitespace body is not a stream.
bool looks_like_sse(std::string_view body);

namespace sse {

// The events of a complete body, in order. A body that is not valid UTF-8
// has no events. Lines end at LF (one CR before it is dropped; a lone CR is
// not a line break); a blank line ends an event, which is emitted only when
// it had at least one data line; comments (":...") and unknown fields are
// ignored; data still pending at the end of the body is emitted as a last
// event, so a stream cut short keeps its last event.
std::vector<SseEvent> parse(std::string_view body);

}  // namespace sse
}  // namespace nimbet
