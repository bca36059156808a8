/*
 * Checks ParseJsonPrefix, which reads the start of a possibly cut JSON document and returns the
 * value its bytes already support. It also reports whether the document is complete and whether
 * the bytes end inside a string. Table cases compare the canonical text of the value read, and
 * inputs that cannot start a single document must yield no result. Further tests cut one document
 * at every length and check the nesting bound.
 */
#include "common/json_prefix.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbet {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> value;  // canonical text; nullopt: not JSON
  bool complete = false;
  // Expected presence of cut_string_at. In the second row the string cut after xy is still kept,
  // as "xy".
  bool cut_in_string = false;
};

TEST(JsonPrefixTest, ReadsAsFarAsTheBytesGo) {
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", true, false},
      {R"({"a":1,"b":"xy)", R"({"a":1,"b":"xy"})", false, true},
      // A number, literal or key cut short leaves its member out.
      {R"({"a":12)", R"({})", false, false},
      {R"({"a":1,"b":tr)", R"({"a":1})", false, false},
      {R"({"a":1,"ke)", R"({"a":1})", false, false},
      {R"({"a":1,"b")", R"({"a":1})", false, false},
      {R"({"a":[1,{"b":"c"},)", R"({"a":[1,{"b":"c"}]})", false, false},
      // Escapes and UTF-8 characters cut in their middle are dropped.
      {"{\"a\":\"x\\", R"({"a":"x"})", false, true},
      {"{\"a\":\"x\\u00", R"({"a":"x"})", false, true},
      {"{\"a\":\"x\\ud83d\\ude", R"({"a":"x"})", false, true},
      {"{\"a\":\"x\\ud83d\\ude00", "{\"a\":\"x\xf0\x9f\x98\x80\"}", false, true},
      {"{\"a\":\"caf\xc3", R"({"a":"caf"})", false, true},
      {"{\"a\":\"\xe2\x9c", R"({"a":""})", false, true},
      {"{\"a\":\"\xe2\x9c\x93", "{\"a\":\"\xe2\x9c\x93\"}", false, true},
      // Not the start of one document.
      {R"({"a":1}x)", std::nullopt},
      {R"({"a" 1)", std::nullopt},
      {"{\"a\":\"\\q", std::nullopt},
      {"{\"a\":\"\xff", std::nullopt},
      {"{\"a\":\"\\udc00", std::nullopt},
      {"tru", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<JsonPrefix> got = ParseJsonPrefix(c.input);
    // Fatal on mismatch, since the other fields exist only with a result.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(ToCanonicalJson(got->value), c.value);
    EXPECT_EQ(got->complete, c.complete);
    EXPECT_EQ(got->cut_string_at.has_value(), c.cut_in_string);
  }
}

TEST(JsonPrefixTest, EveryPrefixOfADocumentReads) {
  const std::string doc =
      R"({"type":"response.done","n":[1,2.5,true,null],"s":"a\"b\\c\u00e9\ud83d\ude00 \u2713","o":{}})";
  // Length 0 is skipped because the empty input is not JSON. Every other cut, even mid-escape or
  // mid-key, must read as a writable object.
  for (std::size_t n = 1; n <= doc.size(); ++n) {
    SCOPED_TRACE(n);
    const std::optional<JsonPrefix> got = ParseJsonPrefix(doc.substr(0, n));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->value.is_object());
    EXPECT_TRUE(ToCanonicalJson(got->value).has_value());
  }
}

TEST(JsonPrefixTest, NestingIsBoundedAsInTheStrictReader) {
  // Unclosed brackets count toward depth: one past kMaxJsonDepth fails, while exactly
  // kMaxJsonDepth reads.
  EXPECT_FALSE(ParseJsonPrefix(std::string(kMaxJsonDepth + 1, '[')).has_value());
  EXPECT_TRUE(ParseJsonPrefix(std::string(kMaxJsonDepth, '[')).has_value());
}

}  // namespace
}  // namespace nimbet
