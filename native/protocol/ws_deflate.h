// permessage-deflate (RFC 7692) for one direction of a WebSocket connection.
//
// The opening handshake's response says what the server accepted in its
// Sec-WebSocket-Extensions header; `ParseWsDeflateOffer` reads that header
// into the parameters of each direction. A `WsInflater` then turns the
// compressed payload of each message back into the text the sender wrote:
// the message's bytes (unmasked, all its frames in order) are raw DEFLATE
// data that the sender flushed with an empty stored block, whose trailing
// 00 00 FF FF it removed (RFC 7692, 7.2.1); the inflater appends those four
// bytes back at the message's end (7.2.2).
//
// With context takeover (the default) the sender's LZ77 window carries over
// from one message to the next, so a later message may refer to bytes of an
// earlier one: the inflater must see every compressed byte of every message,
// which is why it runs where whole frames are seen, not on samples. Once it
// cannot follow (corrupt data, or a message over the decoded cap, whose rest
// it refuses to spend CPU on), every later message of the direction is
// unreadable too and the inflater stops for good; without context takeover
// only that message is lost.
//
// Thread-safety: an inflater has no locks; one belongs to one parser.
// Memory: the zlib state with a window of 2^window_bits bytes (at most 32 KiB)
// and a fixed 16 KiB output buffer; decoded bytes past the caller's sample
// are counted and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet {

// The parameters of one direction of a negotiated permessage-deflate.
struct WsDeflateDirection {
  // The sender starts every message with an empty window
  // (server_no_context_takeover / client_no_context_takeover).
  bool no_context_takeover = false;
  // The sender's LZ77 window, 8 to 15 (server_max_window_bits /
  // client_max_window_bits); 15 when not negotiated.
  int max_window_bits = 15;
};

struct WsDeflateOffer {
  WsDeflateDirection client_to_server;
  WsDeflateDirection server_to_client;
};

// Reads the server's Sec-WebSocket-Extensions response header: nullopt unless
// it accepts permessage-deflate. The first permessage-deflate element counts
// (a server accepts one); its parameters are separated by ';', a value may be
// quoted, names are case-insensitive. A window-bits value outside 8..15 or
// not a number, or an element repeating a parameter, is not a valid
// acceptance (RFC 7692, 7.1): nullopt, since the peers could not have used it.
std::optional<WsDeflateOffer> ParseWsDeflateOffer(std::string_view header);

// Why a message could not be inflated (static texts).
inline constexpr std::string_view kInflateFailed = "inflate_failed";
inline constexpr std::string_view kDecodedCapExceeded = "decoded_cap_exceeded";
// A later message of a direction whose inflater stopped.
inline constexpr std::string_view kInflateStopped = "inflate_stopped";

class WsInflater {
 public:
  // `max_decoded_bytes`: most bytes one message may decode to.
  WsInflater(const WsDeflateDirection& direction, std::uint64_t max_decoded_bytes);
  ~WsInflater();
  WsInflater(WsInflater&&) noexcept;
  WsInflater& operator=(WsInflater&&) noexcept;

  // Starts a compressed message.
  void BeginMessage();
  // Inflates one frame's `n` payload bytes (unmasked with the frame's
  // 4-byte `key`, or taken as they are when `key` is null), appending decoded bytes to `sample` while
  // it is shorter than `sample_cap` and counting all of them.
  void Feed(const unsigned char* payload, std::size_t n, const unsigned char* key,
            std::string& sample, std::size_t sample_cap);
  // Ends the message (feeds the removed flush tail). Returns the decoded
  // length of the message, or the reason it could not be read.
  struct Outcome {
    std::uint64_t decoded_bytes = 0;
    std::optional<std::string_view> problem;
  };
  Outcome EndMessage(std::string& sample, std::size_t sample_cap);

 private:
  struct State;
  void Inflate(const unsigned char* in, std::size_t n, std::string& sample,
               std::size_t sample_cap);
  void Stop(std::string_view problem);

  WsDeflateDirection direction_;
  std::uint64_t max_decoded_bytes_;
  std::unique_ptr<State> state_;
  std::uint64_t decoded_ = 0;
  std::optional<std::string_view> problem_;  // of the message in progress
  bool final_block_ = false;  // the message ended its DEFLATE stream
  bool stopped_ = false;                     // for good (context takeover)
};

}  // namespace nimbet
