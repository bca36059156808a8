// The JSON layer at its nesting bound. Every reader, the writer, copies,
// comparisons and destruction recurse per level, so these run documents at
// exactly kMaxJsonDepth (and values at kMaxJsonWriteDepth) on a thread whose
// stack is far smaller than a Python thread's, so an overflow shows as a
// crash here, and under the sanitizers (whose frames are larger) as a report.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbet {
namespace {

// A quarter of the 8 MiB a thread gets by default on Linux.
constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

// Runs `work` to completion on a thread with a kStackBytes stack.
void OnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `depth` containers, alternating object and array, with a leaf innermost.
std::string Nested(std::size_t depth, std::string_view leaf) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close += "}";
    } else {
      open += "[";
      close += "]";
    }
  }
  return open + std::string(leaf) + std::string(close.rbegin(), close.rend());
}

TEST(JsonDepth, DocumentsAtTheBoundReadWriteCopyAndDestroy) {
  OnSmallStack([] {
    // The DOM reader takes the first two; a big integer sends the document
    // to the On Demand reader, which then walks the whole depth.
    for (std::string_view leaf : {"1", "\"s\"", "18446744073709551616"}) {
      const std::string text = Nested(kMaxJsonDepth, leaf);
      Result<JsonValue> value = ParseJson(text);
      ASSERT_TRUE(value) << leaf;
      std::optional<std::string> written = ToCanonicalJson(*value);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, text);
      JsonValue copy = *value;
      EXPECT_EQ(copy, *value);
      // Captured straight from the document, writer included.
      const std::vector<std::string_view> keys = {"k"};
      std::vector<JsonMemberText> out(1);
      ASSERT_TRUE(ReadJsonObjectMembers(text, keys, out));
      EXPECT_EQ("{\"k\":" + out[0].text + "}", text);
      // One level more is refused by either reader, without a crash.
      EXPECT_FALSE(ParseJson(Nested(kMaxJsonDepth + 1, leaf)));
      EXPECT_FALSE(ReadJsonObjectMembers(Nested(kMaxJsonDepth + 1, leaf), keys, out));
    }
    // A value built in code at the writer's own bound.
    JsonValue deep;
    JsonValue* at = &deep;
    for (std::size_t i = 0; i < kMaxJsonWriteDepth; ++i) {
      at = i % 2 == 0 ? &at->Set("k", JsonValue::MakeArray()) : &at->Push(JsonValue::MakeObject());
    }
    EXPECT_TRUE(ToCanonicalJson(deep));
    at->Push(JsonValue::MakeArray());
    EXPECT_FALSE(ToCanonicalJson(deep));
  });
}

}  // namespace
}  // namespace nimbet
