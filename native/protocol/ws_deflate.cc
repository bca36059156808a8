#include "protocol/ws_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/ascii.h"

namespace nimbet {
namespace {

constexpr std::size_t kChunk = 16 * 1024;
// The flush tail the sender removed from every message (RFC 7692, 7.2.1).
constexpr unsigned char kFlushTail[4] = {0x00, 0x00, 0xFF, 0xFF};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of one extension element ("name; p1; p2=v"), or nullopt
// when one is repeated or malformed.
std::optional<WsDeflateOffer> ReadDeflateParams(std::string_view params) {
  WsDeflateOffer offer;
  bool seen[4] = {};
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.empty()) continue;
    const std::size_t eq = param.find('=');
    const std::string_view name = Trim(param.substr(0, eq));
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) {
      std::string_view v = Trim(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value = v;
    }
    auto bits = [&](int& out) {
      // A response without a value is not valid, but a peer that sent one
      // means the default window.
      if (!value) return true;
      int n = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || end != value->data() + value->size() || n < 8 || n > 15) {
        return false;
      }
      out = n;
      return true;
    };
    int index = -1;
    bool ok = true;
    if (EqualsIgnoreCase(name, "server_no_context_takeover")) {
      index = 0;
      offer.server_to_client.no_context_takeover = true;
    } else if (EqualsIgnoreCase(name, "client_no_context_takeover")) {
      index = 1;
      offer.client_to_server.no_context_takeover = true;
    } else if (EqualsIgnoreCase(name, "server_max_window_bits")) {
      index = 2;
      ok = bits(offer.server_to_client.max_window_bits);
    } else if (EqualsIgnoreCase(name, "client_max_window_bits")) {
      index = 3;
      ok = bits(offer.client_to_server.max_window_bits);
    }
    // Unknown parameters make a response invalid (7.1), yet the peers went on
    // with what they agreed on: they are skipped, not fatal.
    if (!ok) return std::nullopt;
    if (index >= 0) {
      if (seen[index]) return std::nullopt;
      seen[index] = true;
    }
  }
  return offer;
}

}  // namespace

std::optional<WsDeflateOffer> ParseWsDeflateOffer(std::string_view header) {
  while (!header.empty()) {
    // Elements are separated by commas; none of ours carries a quoted comma.
    const std::size_t comma = header.find(',');
    const std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = element.find(';');
    if (EqualsIgnoreCase(Trim(element.substr(0, semi)), "permessage-deflate")) {
      return ReadDeflateParams(semi == std::string_view::npos ? std::string_view()
                                                               : element.substr(semi + 1));
    }
  }
  return std::nullopt;
}

struct WsInflater::State {
  z_stream zs{};
  bool ready = false;
  ~State() {
    if (ready) inflateEnd(&zs);
  }
};

WsInflater::WsInflater(const WsDeflateDirection& direction, std::uint64_t max_decoded_bytes)
    : direction_(direction),
      max_decoded_bytes_(max_decoded_bytes),
      state_(std::make_unique<State>()) {
  // zlib's deflate turns a window of 8 bits into 9 (a known quirk), so a
  // sender that agreed on 8 may refer 512 bytes back: the window read is at
  // least 9 bits.
  const int bits = std::clamp(direction.max_window_bits, 9, 15);
  state_->ready = inflateInit2(&state_->zs, -bits) == Z_OK;
  if (!state_->ready) stopped_ = true;
}

WsInflater::~WsInflater() = default;
WsInflater::WsInflater(WsInflater&&) noexcept = default;
WsInflater& WsInflater::operator=(WsInflater&&) noexcept = default;

void WsInflater::Stop(std::string_view problem) {
  problem_ = problem;
  // With context takeover the next message may refer to the bytes this one
  // could not produce: nothing after it can be read.
  if (!direction_.no_context_takeover) stopped_ = true;
}

void WsInflater::BeginMessage() {
  decoded_ = 0;
  final_block_ = false;
  problem_.reset();
  if (stopped_) {
    problem_ = kInflateStopped;
    return;
  }
  if (direction_.no_context_takeover && inflateReset(&state_->zs) != Z_OK) {
    stopped_ = true;
    problem_ = kInflateFailed;
  }
}

void WsInflater::Inflate(const unsigned char* in, std::size_t n, std::string& sample,
                         std::size_t sample_cap) {
  z_stream& zs = state_->zs;
  std::array<unsigned char, kChunk> out;
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<uInt>(n);
  for (;;) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const uInt before = zs.avail_in;
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    const std::size_t produced = out.size() - zs.avail_out;
    decoded_ += produced;
    if (sample.size() < sample_cap) {
      const std::size_t take = std::min(produced, sample_cap - sample.size());
      sample.append(reinterpret_cast<const char*>(out.data()), take);
    }
    if (decoded_ > max_decoded_bytes_) {
      Stop(kDecodedCapExceeded);
      return;
    }
    if (rc == Z_STREAM_END) {
      // A sender may end a message with a final block (7.2.3.3): the next
      // message starts a new DEFLATE stream, and the flush tail, which
      // belongs to a block header of the old one, is not fed.
      if (inflateReset(&zs) != Z_OK) Stop(kInflateFailed);
      zs.avail_in = 0;
      final_block_ = true;
      return;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Stop(kInflateFailed);
      return;
    }
    // Done when the input is used up and the output room was not filled
    // (a full buffer may leave output pending inside zlib).
    if (zs.avail_in == 0 && zs.avail_out != 0) return;
    if (produced == 0 && zs.avail_in == before) return;  // no progress possible
  }
}

void WsInflater::Feed(const unsigned char* payload, std::size_t n, const unsigned char* key,
                      std::string& sample, std::size_t sample_cap) {
  if (problem_) return;
  if (key == nullptr) {
    // zlib takes at most 4 GiB per call; frames are far smaller, but the
    // cast below must not wrap.
    while (n > 0 && !problem_) {
      const std::size_t piece = std::min<std::size_t>(n, std::numeric_limits<uInt>::max());
      Inflate(payload, piece, sample, sample_cap);
      payload += piece;
      n -= piece;
    }
    return;
  }
  std::array<unsigned char, kChunk> clear;
  // Chunks are a multiple of four bytes long, so each starts at key byte 0.
  static_assert(kChunk % 4 == 0);
  for (std::size_t done = 0; done < n && !problem_; done += kChunk) {
    const std::size_t piece = std::min(kChunk, n - done);
    for (std::size_t i = 0; i < piece; ++i) clear[i] = payload[done + i] ^ key[i % 4];
    Inflate(clear.data(), piece, sample, sample_cap);
  }
}

WsInflater::Outcome WsInflater::EndMessage(std::string& sample, std::size_t sample_cap) {
  if (!problem_ && !final_block_) Inflate(kFlushTail, sizeof kFlushTail, sample, sample_cap);
  Outcome outcome{decoded_, problem_};
  problem_.reset();
  decoded_ = 0;
  return outcome;
}

}  // namespace nimbet
