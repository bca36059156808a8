#include "protocol/semantic/message_parts.h"

#include <gtest/gtest.h>

namespace nimbet::semantic {
namespace {

JsonValue Json(std::string_view text) { return ParseJson(text).value(); }

std::vector<Part> Parts(Part p) {
  std::vector<Part> parts;
  parts.push_back(std::move(p));
  return parts;
}

TEST(MessageParts, ExactTexts) {
  std::vector<InMsg> in;
  in.push_back(InMsg{"user", Parts(text_part("Hi"))});
  EXPECT_EQ(build_input_messages(std::move(in)),
            R"([{"parts":[{"content":"Hi","type":"text"}],"role":"user"}])");

  std::vector<OutMsg> out;
  out.push_back(
      OutMsg{Parts(tool_call_part("c1", "weather", Json(R"({"city":"Oslo"})"))), "tool_call"});
  EXPECT_EQ(
      build_output_messages(std::move(out)),
      R"([{"finish_reason":"tool_call","parts":[{"arguments":{"city":"Oslo"},"id":"c1","name":"weather","type":"tool_call"}],"role":"assistant"}])");

  EXPECT_EQ(build_system_instructions(Parts(text_part("Be brief"))),
            R"([{"content":"Be brief","type":"text"}])");
  EXPECT_EQ(build_system_instructions(Parts(text_part(""))), R"([{"content":"","type":"text"}])");

  EXPECT_EQ(ToCanonicalJson(blob_part("image", "image/png", "iVBORw0")),
            R"({"content":"iVBORw0","mime_type":"image/png","modality":"image","type":"blob"})");
  EXPECT_EQ(ToCanonicalJson(blob_part("audio", std::nullopt, "AAA")),
            R"({"content":"AAA","modality":"audio","type":"blob"})");
  EXPECT_EQ(ToCanonicalJson(uri_part("image", "https://x/a.png")),
            R"({"modality":"image","type":"uri","uri":"https://x/a.png"})");
  EXPECT_EQ(ToCanonicalJson(tool_call_part(std::nullopt, "f", JsonValue::String(""))),
            R"({"arguments":"","name":"f","type":"tool_call"})");
  EXPECT_EQ(ToCanonicalJson(tool_call_response_part(std::nullopt, JsonValue::Null())),
            R"({"response":null,"type":"tool_call_response"})");
  EXPECT_EQ(ToCanonicalJson(tool_call_response_part("t1", Json(R"([{"z":1,"a":"x/é"}])"))),
            R"({"id":"t1","response":[{"a":"x/é","z":1}],"type":"tool_call_response"})");
  EXPECT_EQ(ToCanonicalJson(generic_part("")), R"({"type":""})");
}

TEST(MessageParts, BuildersDropEmptyMessages) {
  std::vector<InMsg> in;
  in.push_back(InMsg{"user", {}});
  in.push_back(InMsg{"assistant", {}});
  EXPECT_EQ(build_input_messages(std::move(in)), std::nullopt);
  EXPECT_EQ(build_input_messages({}), std::nullopt);

  std::vector<OutMsg> out;
  out.push_back(OutMsg{{}, std::nullopt});
  EXPECT_EQ(build_output_messages(std::move(out)), std::nullopt);
  std::vector<OutMsg> stopped;
  stopped.push_back(OutMsg{{}, std::nullopt});
  stopped.push_back(OutMsg{{}, "stop"});
  EXPECT_EQ(build_output_messages(std::move(stopped)),
            R"([{"finish_reason":"stop","parts":[],"role":"assistant"}])");
  EXPECT_EQ(build_system_instructions({}), std::nullopt);

  // Messages keep their order; only the empty one goes.
  std::vector<InMsg> mixed;
  mixed.push_back(InMsg{"b", Parts(text_part("1"))});
  mixed.push_back(InMsg{"a", {}});
  mixed.push_back(InMsg{"a", Parts(text_part("2"))});
  EXPECT_EQ(build_input_messages(std::move(mixed)),
            R"([{"parts":[{"content":"1","type":"text"}],"role":"b"},)"
            R"({"parts":[{"content":"2","type":"text"}],"role":"a"}])");
}

TEST(MessageParts, ModalityOfMediaType) {
  struct Case {
    const char* media_type;
    const char* modality;
  } cases[] = {
      {"image/png", "image"},     {"image/", "image"},
      {"audio/wav", "audio"},     {"video/mp4", "video"},
      {"image", "document"},      {"IMAGE/PNG", "document"},
      {"", "document"},           {"application/pdf", "document"},
      {"text/plain", "document"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ModalityOfMediaType(c.media_type), c.modality) << c.media_type;
}

TEST(MessageParts, ToolArguments) {
  struct Case {
    const char* text;
    bool parsed;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":2})", true, R"({"a":2,"b":1})"},
      {" [1, 2.5e0] ", true, "[1,2.5]"},
      {"{bad", false, R"("{bad")"},
      {"", false, R"("")"},
      {R"({"a":1} x)", false, R"("{\"a\":1} x")"},
      {"\"quoted\"", true, R"("quoted")"},
  };
  for (const Case& c : cases) {
    ToolArguments args = ParseToolArguments(c.text);
    EXPECT_EQ(args.parsed, c.parsed) << c.text;
    EXPECT_EQ(ToCanonicalJson(args.value), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace nimbet::semantic
