// Http1Stream: incremental parser for one direction of an HTTP/1.x connection.
//
// Feed it the captured bytes in order, in pieces of any size; each feed
// returns the messages those bytes completed. Bodies are framed as HTTP/1.1
// frames them (chunked, Content-Length, or until close for responses) and
// capped by media type (protocol/body_cap.h). Malformed traffic never fails a
// call: the parser latches off for good with a reason instead.
//
// A protocol switch (RFC 9110 section 7.8) is followed only when asked for
// (Upgrades::kSwitch, as h11 follows it): the bytes after the upgrade are then
// kept unparsed for the caller, who hands them to the next protocol's parser.
// By default the bytes after a 101 response are parsed as HTTP/1.x still.
//
// Not thread-safe: one object per direction, calls serialised by the caller.
// Memory is bounded by the limits: at most max_stream_buffer_bytes of
// unconsumed input after a feed, and the message in progress holds at most its
// body cap. Time is linear in the input however it is split: a head arriving
// in pieces is read on from where the previous piece ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "protocol/http1_head.h"
#include "protocol/latch.h"

namespace nimbet {

// The header lines of one message, in order, duplicates kept: names as
// received, values decoded as UTF-8 with invalid sequences replaced by U+FFFD.
// All the text lives in one buffer, so a message costs two allocations
// however many lines it has. Views it returns stay valid while it is alive
// and unchanged (moving it keeps them valid).
class HttpHeaders {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using value_type = HttpHeaders::value_type;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const HttpHeaders* headers, std::size_t i) : headers_(headers), i_(i) {}
    value_type operator*() const { return (*headers_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const HttpHeaders* headers_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::string_view name(std::size_t i) const { return fields_[i].name.In(text_); }
  std::string_view value(std::size_t i) const { return fields_[i].value.In(text_); }
  value_type operator[](std::size_t i) const { return {name(i), value(i)}; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }
  // True when every name and value is ASCII.
  bool ascii() const { return ascii_; }
  // The buffer the names and values are taken from, and where each lies in
  // it; the buffer may hold other bytes between them.
  std::string_view text() const { return text_; }
  const HeadFieldSpan& span(std::size_t i) const { return fields_[i]; }

  // Appends a line; `value` must be valid UTF-8.
  void Add(std::string_view name, std::string_view value);

  friend bool operator==(const HttpHeaders& a, const HttpHeaders& b);

 private:
  friend class Http1Stream;

  std::string text_;
  std::vector<HeadFieldSpan> fields_;  // offsets into text_
  bool ascii_ = true;
};

// One HTTP/1.x message.
struct ParsedHttp {
  HttpHeaders headers;
  std::string body;                           // stored body bytes, at most the cap
  std::vector<std::string_view> limitations;  // static marker strings
  std::optional<std::string> method;          // requests only
  std::optional<std::string> path;            // requests only, target as received
  std::uint64_t header_len = 0;               // head bytes through the blank line
  std::optional<std::uint16_t> status;        // responses only
  bool is_request = false;
  bool truncated = false;    // body bytes dropped by the cap, or flushed early
  std::uint8_t version = 0;  // minor version: 0 for HTTP/1.0, 1 for HTTP/1.1
};

// Limitation marker for a body longer than its cap.
inline constexpr std::string_view kBodyCapExceeded = "body_cap_exceeded";

// What a stream does at a protocol switch.
enum class Upgrades {
  // Parses on as HTTP/1.x after a 101 response (a request's Upgrade header is
  // not looked at).
  kParseOn,
  // As h11: a response parser switches after a 101 response; a request parser
  // pauses after a request carrying an Upgrade header (kUpgradePending), the
  // answer being on the other direction, until the caller tells it whether
  // the server switched (AcceptUpgrade) or not (RefuseUpgrade).
  kSwitch,
};

class Http1Stream {
 public:
  // kUpgradePending: the bytes after an upgrade request are held, unparsed.
  // kSwitched: the bytes after the upgrade are kept for TakeSwitched; nothing
  // is parsed any more.
  enum class State {
    kIdle,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kUpgradePending,
    kSwitched,
    kDisabled,
  };

  Http1Stream(bool is_request, const Limits& limits, Upgrades upgrades = Upgrades::kParseOn);

  // Consumes `data` and returns the messages it completed, in stream order.
  // Once disabled, ignores its input and returns nothing. The message that
  // makes the stream switch (or wait for the answer to an upgrade) is the
  // last one of its call; from then on the bytes are only held, and the end
  // of feed's bound on held bytes (max_stream_buffer_bytes, latching off
  // "stream_buffer_exceeded") applies to them too.
  std::vector<ParsedHttp> feed(std::string_view data);
  // The same, handing each message to `sink` (called as sink(ParsedHttp&&))
  // as it completes instead of collecting them: a caller that converts each
  // message anyway spares the list and the moves into it.
  template <class Sink>
  void feed(std::string_view data, Sink&& sink) {
    FeedTo(data, &sink, [](void* to, ParsedHttp&& m) {
      (*static_cast<std::remove_reference_t<Sink>*>(to))(std::move(m));
    });
  }

  // In kUpgradePending: the server switched; the held bytes become the bytes
  // after the upgrade (kSwitched). Elsewhere nothing happens.
  void AcceptUpgrade();
  // In kUpgradePending: the server refused; parsing resumes over the held
  // bytes and the messages they complete are returned (an empty list
  // elsewhere).
  std::vector<ParsedHttp> RefuseUpgrade();
  // In kSwitched: hands out the bytes received after the upgrade so far and
  // forgets them. Empty elsewhere.
  std::string TakeSwitched();

  // On a response parser with a message in its body, hands that message out
  // marked truncated, discards the buffered bytes and returns to Idle (a
  // response framed until close ends this way). Otherwise (no message in
  // progress, switched, disabled) nullopt.
  std::optional<ParsedHttp> flush_truncated();

  // The latch-off reason (protocol/latch.h: kNotHttp, kHeadersExceeded,
  // kChunkSizeExceeded, kStreamBufferExceeded), or nullopt while the parser
  // follows the stream.
  std::optional<std::string_view> disabled_reason() const;

  State state() const { return state_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  void FeedTo(std::string_view data, void* to, void (*hand)(void* to, ParsedHttp&& m));

  // kContinue: the state advanced and the next step may make progress even
  // without new bytes (e.g. a zero-length body right after its head).
  enum class Outcome { kMessage, kContinue, kNeedMore, kLatch };

  // Advances the state machine by one unit over input_[pos_...].
  Outcome Step();
  Outcome StepIdle();
  Outcome StepBody();
  Outcome StepChunkSize();
  Outcome StepChunkData();
  Outcome StepChunkDataEnd();
  Outcome StepTrailers();

  // The one way to Disabled: records `reason` and drops the message in
  // progress and the buffer.
  Outcome Latch(std::string_view reason);
  void BuildMessage(std::string_view head);
  void AppendBody(std::string_view run);
  std::string_view Unconsumed() const { return input_.substr(pos_); }

  Limits limits_;
  bool is_request_;
  Upgrades upgrades_;
  State state_ = State::kIdle;
  // The message in progress ends in a switch (kSwitch only): a 101 response,
  // or a request carrying Upgrade.
  bool switches_ = false;
  std::string_view reason_;
  HeadScanner head_;             // the head at the front of the unconsumed bytes (Idle)
  ParsedHttp message_;           // the message in progress (non-Idle states)
  std::uint64_t cap_ = 0;        // its body cap
  std::uint64_t remaining_ = 0;  // body or chunk bytes still expected
  std::string buffer_;           // received, not yet consumed bytes
  std::string_view input_;       // what this feed parses: buffer_, or the caller's bytes
  std::size_t pos_ = 0;          // consumed prefix of input_
};

}  // namespace nimbet
