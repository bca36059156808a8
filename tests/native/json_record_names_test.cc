// Record members accepted under two names (lowerCamelCase and snake_case).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"

namespace nimbet {
namespace {

// The mime_type member is read under either "mimeType" or "mime_type". The tests show the first
// name takes precedence whenever it is present, even as null.
struct Blob {
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("mimeType", "mime_type", &Blob::mime_type),
                      JsonField("size", &Blob::size));
  }
};

// Nests Blob under two names, so the name rule applies at each level.
struct Part {
  std::optional<Blob> inline_data;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("inlineData", "inline_data", &Part::inline_data));
  }
};

TEST(JsonRecordNames, EitherNameFirstNameWins) {
  // readable is whether ParseRecord yields a record; mime_type is the member expected when it
  // does.
  struct Case {
    const char* body;
    bool readable;
    std::optional<std::string> mime_type;
  } cases[] = {
      {R"({"mimeType": "image/png"})", true, "image/png"},
      {R"({"mime_type": "image/png"})", true, "image/png"},
      {R"({"mimeType": "a/b", "mime_type": "c/d"})", true, "a/b"},
      {R"({"mime_type": "c/d", "mimeType": "a/b"})", true, "a/b"},
      // With the first name present the second is not read at all.
      {R"({"mime_type": 5, "mimeType": "a/b"})", true, "a/b"},
      {R"({"mimeType": null, "mime_type": "c/d"})", true, std::nullopt},
      {R"({"mime_type": null})", true, std::nullopt},
      // Alone, the second name obeys the record rule.
      {R"({"mime_type": 5})", false, std::nullopt},
      {R"({"mime_type": "a", "mime_type": "b"})", false, std::nullopt},
      {R"({"mimeType": "a", "mimeType": "b", "mime_type": "c"})", false, std::nullopt},
      {R"({"MimeType": "a", "mimetype": "b"})", true, std::nullopt},
  };
  // The last row shows names match exactly: differently cased keys are ignored as unlisted
  // members, so the record reads with mime_type empty.
  for (const Case& c : cases) {
    std::optional<Blob> blob = ParseRecord<Blob>(c.body);
    // Fatal, because the member check below needs a record.
    ASSERT_EQ(blob.has_value(), c.readable) << c.body;
    if (blob) {
      EXPECT_EQ(blob->mime_type, c.mime_type) << c.body;
    }
  }
}

TEST(JsonRecordNames, NestedRecordsUnderEitherName) {
  // Both levels use only the snake_case spelling.
  auto snake = ParseRecord<Part>(R"({"inline_data": {"mime_type": "x/y", "size": 3}})");
  ASSERT_TRUE(snake && snake->inline_data);
  EXPECT_EQ(snake->inline_data->mime_type, "x/y");
  EXPECT_EQ(snake->inline_data->size, 3);
  // A bad member inside the losing spelling does not spoil the record.
  auto both = ParseRecord<Part>(
      R"({"inline_data": {"size": "big"}, "inlineData": {"mimeType": "a/b"}})");
  ASSERT_TRUE(both && both->inline_data);
  EXPECT_EQ(both->inline_data->mime_type, "a/b");
  // Alone, the snake_case spelling is read, so its bad size member makes the whole record
  // unreadable.
  EXPECT_FALSE(ParseRecord<Part>(R"({"inline_data": {"size": "big"}})"));
}

}  // namespace
}  // namespace nimbet
