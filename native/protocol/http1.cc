#include "protocol/http1.h"

#include <algorithm>
#include <limits>

#include "common/ascii.h"
#include "common/integer_text.h"
#include "common/utf8.h"
#include "protocol/body_cap.h"
#include "protocol/http1_head.h"

namespace nimbet {
namespace {

// Chunks above 1 TiB are not real traffic; refusing them keeps a hostile size
// line from pinning the parser in ChunkData forever.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 40;
constexpr std::uint64_t kUntilClose = std::numeric_limits<std::uint64_t>::max();

bool HasNoBody(std::uint16_t status) {
  return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  HeadFieldSpan field;
  field.name = HeadSpan{text_.size(), name.size()};
  text_.append(name);
  field.value = HeadSpan{text_.size(), value.size()};
  text_.append(value);
  fields_.push_back(field);
  ascii_ = ascii_ && IsAscii(name) && IsAscii(value);
}

bool operator==(const HttpHeaders& a, const HttpHeaders& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Http1Stream::Http1Stream(bool is_request, const Limits& limits, Upgrades upgrades)
    : limits_(limits),
      is_request_(is_request),
      upgrades_(upgrades),
      head_(is_request, limits.max_headers) {}

std::optional<std::string_view> Http1Stream::disabled_reason() const {
  if (state_ != State::kDisabled) return std::nullopt;
  return reason_;
}

std::vector<ParsedHttp> Http1Stream::feed(std::string_view data) {
  std::vector<ParsedHttp> out;
  feed(data, [&out](ParsedHttp&& m) { out.push_back(std::move(m)); });
  return out;
}

void Http1Stream::FeedTo(std::string_view data, void* to, void (*hand)(void* to, ParsedHttp&& m)) {
  if (state_ == State::kDisabled) return;
  if (state_ == State::kUpgradePending || state_ == State::kSwitched) {
    // These bytes belong to whatever follows the upgrade, or wait for the
    // answer to it: held, not parsed.
    buffer_.append(data);
    if (buffer_.size() > limits_.max_stream_buffer_bytes) Latch(kStreamBufferExceeded);
    return;
  }
  // With nothing buffered, parse the caller's bytes in place and keep only
  // the unconsumed tail: the common case copies nothing into the buffer.
  if (buffer_.empty()) {
    input_ = data;
  } else {
    buffer_.append(data);
    input_ = buffer_;
  }
  pos_ = 0;
  for (;;) {
    const Outcome outcome = Step();
    if (outcome == Outcome::kLatch) break;
    if (outcome == Outcome::kNeedMore) break;
    if (outcome == Outcome::kMessage) {
      hand(to, std::move(message_));
      message_ = ParsedHttp{};
      state_ = State::kIdle;
      if (switches_) {
        // The bytes after this message are not HTTP/1.x, or may not be: they
        // stay in the buffer.
        switches_ = false;
        state_ = is_request_ ? State::kUpgradePending : State::kSwitched;
        break;
      }
      if (pos_ >= input_.size()) break;
    }
  }
  if (state_ == State::kDisabled) {
    input_ = {};
    return;
  }
  // Compact once per feed, after every complete unit was consumed.
  if (input_.data() == buffer_.data()) {
    buffer_.erase(0, pos_);
  } else {
    buffer_.assign(Unconsumed());
  }
  input_ = {};
  pos_ = 0;
  if (buffer_.size() > limits_.max_stream_buffer_bytes) Latch(kStreamBufferExceeded);
}

void Http1Stream::AcceptUpgrade() {
  if (state_ == State::kUpgradePending) state_ = State::kSwitched;
}

std::vector<ParsedHttp> Http1Stream::RefuseUpgrade() {
  if (state_ != State::kUpgradePending) return {};
  state_ = State::kIdle;
  return feed({});
}

std::string Http1Stream::TakeSwitched() {
  if (state_ != State::kSwitched) return {};
  return std::exchange(buffer_, std::string());
}

std::optional<ParsedHttp> Http1Stream::flush_truncated() {
  if (is_request_) return std::nullopt;
  switch (state_) {
    case State::kBody:
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkDataEnd:
    case State::kTrailers:
      break;
    case State::kIdle:
    case State::kUpgradePending:
    case State::kSwitched:
    case State::kDisabled:
      return std::nullopt;
  }
  ParsedHttp message = std::move(message_);
  message_ = ParsedHttp{};
  message.truncated = true;
  state_ = State::kIdle;
  buffer_.clear();
  return message;
}

Http1Stream::Outcome Http1Stream::Latch(std::string_view reason) {
  state_ = State::kDisabled;
  reason_ = reason;
  message_ = ParsedHttp{};
  // A disabled parser never reads again: give its memory back.
  std::string().swap(buffer_);
  return Outcome::kLatch;
}

Http1Stream::Outcome Http1Stream::Step() {
  switch (state_) {
    case State::kIdle:
      return StepIdle();
    case State::kBody:
      return StepBody();
    case State::kChunkSize:
      return StepChunkSize();
    case State::kChunkData:
      return StepChunkData();
    case State::kChunkDataEnd:
      return StepChunkDataEnd();
    case State::kTrailers:
      return StepTrailers();
    case State::kUpgradePending:
    case State::kSwitched:
      return Outcome::kNeedMore;  // feed holds these bytes without stepping
    case State::kDisabled:
      break;
  }
  return Outcome::kLatch;
}

Http1Stream::Outcome Http1Stream::StepIdle() {
  const std::string_view bytes = Unconsumed();
  if (bytes.empty()) return Outcome::kNeedMore;
  // The scanner resumes where the previous feed left the head, so a head
  // arriving in many pieces is read once, not once per piece.
  switch (head_.Scan(bytes)) {
    case HeadStatus::kIncomplete:
      return Outcome::kNeedMore;
    case HeadStatus::kTooManyHeaders:
      return Latch(kHeadersExceeded);
    case HeadStatus::kInvalid:
      return Latch(kNotHttp);
    case HeadStatus::kComplete:
      break;
  }
  const std::string_view head = bytes.substr(0, head_.length());
  const std::uint16_t status = head_.status();
  // Framing reads the raw field values; the message holds decoded copies.
  std::optional<std::string_view> content_type;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool upgrade = false;
  for (const HeadFieldSpan& f : head_.fields()) {
    // The length rules out nearly every other name without reading it: the
    // four names that frame a message differ in length, so each length has
    // one name to compare.
    const std::string_view name = f.name.In(head);
    const std::string_view value = f.value.In(head);
    switch (name.size()) {
      case 12:
        if (!content_type && EqualsIgnoreCase(name, "content-type")) content_type = value;
        break;
      case 17:
        if (!chunked && EqualsIgnoreCase(name, "transfer-encoding")) {
          chunked = AsciiLowercase(value).find("chunked") != std::string::npos;
        }
        break;
      case 14:
        if (!content_length && EqualsIgnoreCase(name, "content-length")) {
          content_length = ParseInteger<std::uint64_t>(TrimAscii(value));
        }
        break;
      case 7:
        if (EqualsIgnoreCase(name, "upgrade")) upgrade = true;
        break;
      default:
        break;
    }
  }
  // As h11: any Upgrade header proposes a switch (RFC 9110 section 7.8), and
  // a 101 response makes it. CONNECT tunnels are not followed.
  if (upgrades_ == Upgrades::kSwitch) switches_ = is_request_ ? upgrade : status == 101;
  BuildMessage(head);
  head_.Reset();
  pos_ += head.size();

  if (!is_request_ && HasNoBody(status)) return Outcome::kMessage;
  cap_ = cap_for_content_type(content_type, limits_);

  // Framing, first match wins (RFC 9112 section 6.3): chunked transfer coding,
  // then the first valid Content-Length, then no body (requests) or until
  // close.
  if (chunked) {
    state_ = State::kChunkSize;
    return Outcome::kContinue;
  }
  if (content_length) {
    state_ = State::kBody;
    remaining_ = *content_length;
    // The declared length, bounded by the cap, is known now: one allocation
    // instead of a string that regrows (and copies itself) as pieces arrive.
    message_.body.reserve(static_cast<std::size_t>(std::min(*content_length, cap_)));
    return Outcome::kContinue;
  }
  if (is_request_) return Outcome::kMessage;
  state_ = State::kBody;
  remaining_ = kUntilClose;
  return Outcome::kContinue;
}

void Http1Stream::BuildMessage(std::string_view head) {
  // message_ is fresh here: every path back to Idle (a message handed out,
  // a flush) leaves a default ParsedHttp behind.
  ParsedHttp& m = message_;
  m.is_request = is_request_;
  m.version = head_.minor_version();
  m.header_len = head.size();
  // Method and names are tokens, so an ASCII head is valid UTF-8 throughout
  // and needs no decoding.
  const bool ascii = IsAscii(head);
  if (is_request_) {
    m.method = std::string(head_.method().In(head));
    const std::string_view target = head_.target().In(head);
    m.path = ascii ? std::string(target) : Utf8Lossy(target);
  } else {
    m.status = head_.status();
  }
  const std::span<const HeadFieldSpan> fields = head_.fields();
  if (fields.empty()) return;
  HttpHeaders& headers = m.headers;
  if (ascii) {
    // The head itself is the text, and the scanner's offsets index it.
    headers.text_.assign(head);
    headers.fields_ = head_.TakeFields();
    return;
  }
  headers.fields_.reserve(fields.size());
  headers.text_.reserve(head.size());
  for (const HeadFieldSpan& f : fields) {
    HeadFieldSpan field;
    field.name = HeadSpan{headers.text_.size(), f.name.len};
    headers.text_.append(f.name.In(head));
    field.value.at = headers.text_.size();
    AppendUtf8Lossy(headers.text_, f.value.In(head));
    field.value.len = headers.text_.size() - field.value.at;
    headers.fields_.push_back(field);
    headers.ascii_ = headers.ascii_ && IsAscii(headers.value(headers.size() - 1));
  }
}

void Http1Stream::AppendBody(std::string_view run) {
  std::string& body = message_.body;
  const std::uint64_t room = cap_ > body.size() ? cap_ - body.size() : 0;
  if (room < run.size()) {
    body.append(run.substr(0, static_cast<std::size_t>(room)));
    if (!message_.truncated) {
      message_.truncated = true;
      message_.limitations.push_back(kBodyCapExceeded);
    }
  } else {
    body.append(run);
  }
}

Http1Stream::Outcome Http1Stream::StepBody() {
  const std::size_t available = Unconsumed().size();
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
  AppendBody(input_.substr(pos_, take));
  pos_ += take;
  if (remaining_ <= available) return Outcome::kMessage;
  remaining_ -= take;
  return Outcome::kNeedMore;
}

Http1Stream::Outcome Http1Stream::StepChunkSize() {
  const std::string_view bytes = Unconsumed();
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return Outcome::kNeedMore;
  const std::string_view line = bytes.substr(0, end);
  if (!IsValidUtf8(line)) return Latch(kNotHttp);
  // Chunk extensions after ";" carry nothing we use.
  const auto size = ParseInteger<std::uint64_t>(TrimAscii(line.substr(0, line.find(';'))), 16);
  if (!size) return Latch(kNotHttp);
  if (*size > kMaxChunkSize) return Latch(kChunkSizeExceeded);
  pos_ += end + 2;
  if (*size == 0) {
    state_ = State::kTrailers;
  } else {
    state_ = State::kChunkData;
    remaining_ = *size;
  }
  return Outcome::kContinue;
}

Http1Stream::Outcome Http1Stream::StepChunkData() {
  const std::size_t available = Unconsumed().size();
  if (available == 0) return Outcome::kNeedMore;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
  AppendBody(input_.substr(pos_, take));
  pos_ += take;
  remaining_ -= take;
  if (remaining_ == 0) state_ = State::kChunkDataEnd;
  return Outcome::kContinue;
}

Http1Stream::Outcome Http1Stream::StepChunkDataEnd() {
  // The CR LF after chunk data is skipped unchecked, as lenient peers do.
  if (Unconsumed().size() < 2) return Outcome::kNeedMore;
  pos_ += 2;
  state_ = State::kChunkSize;
  return Outcome::kContinue;
}

Http1Stream::Outcome Http1Stream::StepTrailers() {
  const std::string_view bytes = Unconsumed();
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return Outcome::kNeedMore;
  pos_ += end + 2;
  // Trailer fields are discarded; the empty line ends the message.
  return end == 0 ? Outcome::kMessage : Outcome::kContinue;
}

}  // namespace nimbet
