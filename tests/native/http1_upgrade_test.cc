#include <gtest/gtest.h>

#include <string>

#include "protocol/http1.h"

namespace nimbet {
namespace {

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
constexpr std::string_view kNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(Http1Upgrade, HeldBytesAreBoundedLikeTheBuffer) {
  Limits limits;
  limits.max_stream_buffer_bytes = 8;
  for (const bool is_request : {true, false}) {
    Http1Stream s(is_request, limits, Upgrades::kSwitch);
    const std::string head =
        is_request ? std::string(kUpgrade) : "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    ASSERT_EQ(s.feed(head + "12345678").size(), 1u);  // exactly at the bound: kept
    EXPECT_EQ(s.disabled_reason(), std::nullopt);
    s.feed("9");
    EXPECT_EQ(s.disabled_reason(), kStreamBufferExceeded);
    EXPECT_EQ(s.TakeSwitched(), "");
    EXPECT_TRUE(s.RefuseUpgrade().empty());
  }
}

TEST(Http1Upgrade, RefusalParsesTheHeldBytesAndMayPauseAgain) {
  Http1Stream s(true, Limits{}, Upgrades::kSwitch);
  const auto first = s.feed(std::string(kUpgrade) + std::string(kNext) + std::string(kUpgrade));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(s.state(), Http1Stream::State::kUpgradePending);
  EXPECT_EQ(s.TakeSwitched(), "");  // nothing is handed out before the answer
  const auto held = s.RefuseUpgrade();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].path, "/next");
  EXPECT_EQ(held[1].path, "/ws");
  EXPECT_EQ(s.state(), Http1Stream::State::kUpgradePending);
  s.AcceptUpgrade();
  s.feed("\x81\x00");
  EXPECT_EQ(s.TakeSwitched(), "\x81\x00");
  EXPECT_EQ(s.state(), Http1Stream::State::kSwitched);
  EXPECT_TRUE(s.RefuseUpgrade().empty());  // a switch is final
}

TEST(Http1Upgrade, ParseOnIgnoresTheSwitch) {
  Http1Stream request(true, Limits{});
  EXPECT_EQ(request.feed(std::string(kUpgrade) + std::string(kNext)).size(), 2u);
  Http1Stream response(false, Limits{});
  EXPECT_EQ(response.feed("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n"
                          "Content-Length: 0\r\n\r\n")
                .size(),
            2u);
  EXPECT_EQ(response.state(), Http1Stream::State::kIdle);
  request.AcceptUpgrade();  // nothing to accept
  EXPECT_EQ(request.state(), Http1Stream::State::kIdle);
}

}  // namespace
}  // namespace nimbet
