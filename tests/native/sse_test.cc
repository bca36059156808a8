#include "protocol/sse.h"

#include <gtest/gtest.h>

namespace nimbet {
namespace {

SseEvent Ev(std::string data, std::optional<std::string> event = std::nullopt,
            std::optional<std::string> id = std::nullopt) {
  return SseEvent{std::move(data), std::move(event), std::move(id)};
}

TEST(SseParse, Events) {
  struct Case {
    std::string_view body;
    std::vector<SseEvent> events;
  } cases[] = {
      {"data: a\n\ndata: b\n\n", {Ev("a"), Ev("b")}},
      {"event: message_start\ndata: {}\n\n", {Ev("{}", "message_start")}},
      {"data: a\r\ndata: b\r\n\r\n", {Ev("a\nb")}},
      {"data:x\n\n", {Ev("x")}},
      {"data:  x\n\n", {Ev(" x")}},
      // A named event without data is dropped, and its name does not carry over.
      {"event: ping\n\ndata: y\n\n", {Ev("y")}},
      {": keep-alive\n\n", {}},
      {"data: a", {Ev("a")}},
      {"data\n\n", {Ev("")}},
      {"data:\ndata:\n\n", {Ev("\n")}},
      // Last event and id win within one event; both reset at the blank line.
      {"id: 1\nevent: a\nevent: b\nid: 2\ndata: d\n\ndata: e\n\n", {Ev("d", "b", "2"), Ev("e")}},
      {"event: x\ndata: 1\nid\n\n", {Ev("1", "x", "")}},
      // Unknown fields, case-sensitive names, a lone CR that is not a line break.
      {"retry: 10\nDATA: no\nData: no\ndata: a\rb\n\n", {Ev("a\rb")}},
      {"data: [DONE]\n\n", {Ev("[DONE]")}},
      // A stream cut before its final blank line keeps the pending event.
      {"event: e\ndata: partial\nid: 7", {Ev("partial", "e", "7")}},
      {"data: a\n\n\n\ndata: b\n", {Ev("a"), Ev("b")}},
      {"", {}},
      {"\xFF\n\ndata: a\n\n", {}},  // not UTF-8: nothing at all
      {"data: caf\xC3\xA9\n\n", {Ev("caf\xC3\xA9")}},
  };
  for (const auto& c : cases) EXPECT_EQ(sse::parse(c.body), c.events) << c.body;
}

TEST(SseSniff, LooksLikeSse) {
  struct Case {
    std::string_view body;
    bool sse;
  } cases[] = {
      {"\n\nevent: x\n", true},
      {"id: 1\ndata: y\n", true},
      {"data:", true},
      {"\r\n\t data: x", false},  // "data:" must start the line
      {": comment\r\ndata: y", true},
      {" {\"data: x\"}", false},
      {"[\"data:\"]", false},
      {"DATA: x\n", false},
      {"retry: 10\n", false},
      {"", false},
      {" \r\n\t", false},
      {"data: \xFF\n", false},
      {"hello\ndata: x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_sse(c.body), c.sse) << c.body;
}

}  // namespace
}  // namespace nimbet
