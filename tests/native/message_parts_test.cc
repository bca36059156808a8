/*
 * Checks the message-part builders, the media-type and tool-argument helpers, and the streaming
 * MessageTextWriter against exact canonical JSON texts. The expected strings show object keys
 * written in sorted order, absent optional fields left out, and a builder returning nullopt rather
 * than an empty array when nothing is left to write. The last test writes the same parts through
 * the builders and through the writer, part for part and in the same order, and requires identical
 * text, so any change to one side must be made to the other.
 */
#include "protocol/semantic/message_parts.h"

#include <gtest/gtest.h>

namespace nimbet::semantic {
namespace {

// The parse result is unwrapped with value(), so a literal that fails to parse stops the test
// instead of producing a part; it is only given valid JSON here.
JsonValue Json(std::string_view text) { return ParseJson(text).value(); }

// Wraps one part in a vector by moving it in; used wherever a message holds exactly one part.
std::vector<Part> Parts(Part p) {
  std::vector<Part> parts;
  parts.push_back(std::move(p));
  return parts;
}

// The output builder adds "role":"assistant" itself, and keys come out sorted at every level, for
// example finish_reason, parts, role.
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
  // An empty text still yields a part; only messages with no parts at all are dropped.
  EXPECT_EQ(build_system_instructions(Parts(text_part(""))), R"([{"content":"","type":"text"}])");

  EXPECT_EQ(ToCanonicalJson(blob_part("image", "image/png", "iVBORw0")),
            R"({"content":"iVBORw0","mime_type":"image/png","modality":"image","type":"blob"})");
  EXPECT_EQ(ToCanonicalJson(blob_part("audio", std::nullopt, "AAA")),
            R"({"content":"AAA","modality":"audio","type":"blob"})");
  EXPECT_EQ(ToCanonicalJson(uri_part("image", "https://x/a.png")),
            R"({"modality":"image","type":"uri","uri":"https://x/a.png"})");
  // With no id the id key is left out, while an empty-string arguments value is kept as "".
  EXPECT_EQ(ToCanonicalJson(tool_call_part(std::nullopt, "f", JsonValue::String(""))),
            R"({"arguments":"","name":"f","type":"tool_call"})");
  EXPECT_EQ(ToCanonicalJson(tool_call_response_part(std::nullopt, JsonValue::Null())),
            R"({"response":null,"type":"tool_call_response"})");
  // The é and the slash are written as they are rather than escaped, and nested object keys are
  // sorted too.
  EXPECT_EQ(ToCanonicalJson(tool_call_response_part("t1", Json(R"([{"z":1,"a":"x/é"}])"))),
            R"({"id":"t1","response":[{"a":"x/é","z":1}],"type":"tool_call_response"})");
  EXPECT_EQ(ToCanonicalJson(generic_part("")), R"({"type":""})");
}

// When every input message is empty, the result is nullopt, not "[]".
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
  // A finish reason alone keeps an output message, written with an empty parts array, while the
  // one with neither parts nor reason is dropped.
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

// Modality comes from the part before the slash and is case-sensitive: "image/" maps to image, but
// "image" without a slash and "IMAGE/PNG" both fall back to document.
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

// The writer's parts are the builders' parts: each written both ways, from
// views into a parsed document, must give the same texts.
TEST(MessageParts, WriterMatchesTheBuilders) {
  // The arguments hold a newline, an é and unsorted nested keys, so both paths must canonicalize
  // views from the document in the same way.
  const JsonDocument doc =
      JsonDocument::Parse(R"({"args":{"z":[1,{"b":2,"a":1}],"a":"é/\n"},"result":[null,1.5]})")
          .value();
  const JsonView args = doc.root()["args"];
  const JsonView result = doc.root()["result"];
  std::vector<Part> parts;
  parts.push_back(text_part("a \"quoted\"\ttext"));
  // Reasoning and file parts are built by hand here as objects, matching what the writer's
  // Reasoning and File calls must produce.
  parts.push_back(JsonValue::MakeObject({{"content", JsonValue::String("thought")},
                                         {"type", JsonValue::String("reasoning")}}));
  parts.push_back(blob_part("image", "image/png", "iVBOR"));
  parts.push_back(blob_part("audio", std::nullopt, "AAA"));
  parts.push_back(uri_part("document", "https://x/y.pdf"));
  parts.push_back(JsonValue::MakeObject({{"file_id", JsonValue::String("file-1")},
                                         {"modality", JsonValue::String("document")},
                                         {"type", JsonValue::String("file")}}));
  parts.push_back(*DataUrlOrUriPart("data:image/jpeg;base64,/9j/", "image"));
  parts.push_back(*DataUrlOrUriPart("data:text/plain,hi", "image"));
  parts.push_back(tool_call_part("c1", "f", args.ToValue()));
  parts.push_back(tool_call_part(std::nullopt, "g", ParseToolArguments(R"({"q": 1})").value));
  // "{cut" does not parse, yet a part is still built from the raw text; the writer call for it
  // returns false but must still write the same part.
  parts.push_back(tool_call_part(std::nullopt, "h", ParseToolArguments("{cut").value));
  parts.push_back(tool_call_response_part("c1", result.ToValue()));
  parts.push_back(tool_call_response_part(std::nullopt, JsonValue::Null()));
  parts.push_back(server_tool_call_part("s1", "web_search", args.ToValue()));
  parts.push_back(server_tool_call_response_part(std::nullopt, result.ToValue()));
  parts.push_back(generic_part("odd"));

  // Each call must match the parts vector entry for entry; the empty data URL at the
  // DataUrlOrUri("") call adds nothing, so parts has no entry for it.
  const auto write_parts = [&](MessageTextWriter& out) {
    out.Text("a \"quoted\"\ttext");
    out.Reasoning("thought");
    out.Blob("image", "image/png", "iVBOR");
    out.Blob("audio", std::nullopt, "AAA");
    out.Uri("document", "https://x/y.pdf");
    out.File("file-1");
    EXPECT_TRUE(out.DataUrlOrUri("data:image/jpeg;base64,/9j/", "image"));
    EXPECT_TRUE(out.DataUrlOrUri("data:text/plain,hi", "image"));
    EXPECT_FALSE(out.DataUrlOrUri("", "image"));
    out.ToolCall("c1", "f", args);
    EXPECT_TRUE(out.ToolCallFromText(std::nullopt, "g", R"({"q": 1})"));
    EXPECT_FALSE(out.ToolCallFromText(std::nullopt, "h", "{cut"));
    out.ToolCallResponse("c1", result);
    // A default JsonView is expected to write the same as JsonValue::Null in the built parts.
    out.ToolCallResponse(std::nullopt, JsonView());
    out.ServerToolCall("s1", "web_search", args);
    out.ServerToolCallResponse(std::nullopt, result);
    out.Generic("odd");
  };

  // kParts writes a bare list of parts, the shape that build_system_instructions produces.
  MessageTextWriter system(MessageTextWriter::Shape::kParts);
  write_parts(system);
  EXPECT_EQ(system.Finish(), build_system_instructions(parts));

  // Input: an empty message in between is left out.
  MessageTextWriter input(MessageTextWriter::Shape::kInput);
  input.BeginMessage("user");
  write_parts(input);
  // The assistant message gets no parts and is dropped, as the builder drops it.
  input.BeginMessage("assistant");
  input.BeginMessage("tool");
  input.Text("last");
  std::vector<InMsg> in;
  in.push_back(InMsg{"user", parts});
  in.push_back(InMsg{"assistant", {}});
  in.push_back(InMsg{"tool", Parts(text_part("last"))});
  EXPECT_EQ(input.Finish(), build_input_messages(std::move(in)));

  // Output: a finish reason set before, after or without the parts.
  MessageTextWriter output(MessageTextWriter::Shape::kOutput);
  output.BeginMessage();
  // The finish reason set before the parts still lands on this message.
  output.SetFinishReason("stop");
  write_parts(output);
  output.BeginMessage();
  output.Text("x");
  output.SetFinishReason("tool_call");
  // This message has neither parts nor reason and disappears, while the next one keeps only its
  // reason "length".
  output.BeginMessage();
  output.BeginMessage();
  output.SetFinishReason("length");
  output.BeginMessage();
  output.Text("no reason");
  std::vector<OutMsg> out;
  out.push_back(OutMsg{parts, "stop"});
  out.push_back(OutMsg{Parts(text_part("x")), "tool_call"});
  out.push_back(OutMsg{{}, std::nullopt});
  out.push_back(OutMsg{{}, "length"});
  out.push_back(OutMsg{Parts(text_part("no reason")), std::nullopt});
  const std::optional<std::string> expected = build_output_messages(std::move(out));
  EXPECT_EQ(output.Finish(), expected);
  // Pins the reason to the second message, so the writer and the builders cannot agree on a wrong
  // placement.
  EXPECT_NE(expected->find(R"({"finish_reason":"tool_call","parts":[{"content":"x")"),
            std::string::npos);

  // Nothing written: absent.
  EXPECT_EQ(MessageTextWriter(MessageTextWriter::Shape::kParts).Finish(), std::nullopt);
  // A message that was begun but given no parts still yields nullopt.
  MessageTextWriter empty(MessageTextWriter::Shape::kInput);
  empty.BeginMessage("user");
  EXPECT_EQ(empty.Finish(), std::nullopt);
  // A role or a built part that is not UTF-8 makes the text absent.
  MessageTextWriter bad_role(MessageTextWriter::Shape::kInput);
  // A role byte that is not valid UTF-8 makes the whole result nullopt even though a part was
  // written.
  bad_role.BeginMessage("\xff");
  bad_role.Text("t");
  EXPECT_EQ(bad_role.Finish(), std::nullopt);
  MessageTextWriter bad_part(MessageTextWriter::Shape::kParts);
  // A lone UTF-8 lead byte with no continuation byte makes the part invalid, so Finish returns
  // nullopt.
  bad_part.Add(text_part("\xc3"));
  EXPECT_EQ(bad_part.Finish(), std::nullopt);
}

}  // namespace
}  // namespace nimbet::semantic
