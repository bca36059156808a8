#include "common/json_document.h"

#include "corpora.h"
#include "json_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>

namespace nimbet {
namespace {

namespace fs = std::filesystem;

using test::Probe;
using test::ReadCorpusFile;

// Everything a reader can ask of a view, compared with what the JsonValue of
// the same document answers; an empty string when they agree, else where
// they part.
std::string Differences(JsonView view, const JsonValue& value, const std::string& at = "$") {
  if (view.kind() != value.kind()) return at + ": kind";
  if (view.AsBool() != value.AsBool() || view.AsInt64() != value.AsInt64() ||
      view.AsUint64() != value.AsUint64() || view.AsString() != value.AsString()) {
    return at + ": scalar";
  }
  const std::optional<double> d = view.AsDouble();
  const std::optional<double> e = value.AsDouble();
  if (d.has_value() != e.has_value() || (d && !(*d == *e || (std::isnan(*d) && std::isnan(*e))))) {
    return at + ": double";
  }
  if (view.ToValue() != value) return at + ": ToValue";
  std::string text;
  if (!AppendCanonicalJson(text, view) || text != ToCanonicalJson(value)) return at + ": text";
  if (const JsonValue::Object* members = value.AsObject()) {
    std::size_t i = 0;
    for (const JsonView::Member& member : view.members()) {
      if (i == members->size() || member.key != (*members)[i].first) return at + ": keys";
      // Find takes the last member of a name, as JsonValue::Find does.
      if (std::string d = Differences(view.Find(member.key), *value.Find(member.key),
                                      at + "." + std::string(member.key));
          !d.empty()) {
        return d;
      }
      if (std::string d = Differences(member.value, (*members)[i].second, at + "[" +
                                                                          std::to_string(i) + "]");
          !d.empty()) {
        return d;
      }
      ++i;
    }
    if (i != members->size()) return at + ": member count";
  } else if (view.members().begin() != view.members().end()) {
    return at + ": members of a non-object";
  }
  if (const JsonValue::Array* items = value.AsArray()) {
    if (view.items().size() != items->size()) return at + ": size";
    std::size_t i = 0;
    for (JsonView item : view.items()) {
      if (std::string d = Differences(item, (*items)[i], at + "[" + std::to_string(i) + "]");
          !d.empty()) {
        return d;
      }
      ++i;
    }
    if (i != items->size()) return at + ": item count";
  } else if (view.items().begin() != view.items().end()) {
    return at + ": items of a non-array";
  }
  if (view.Find("no such key").exists()) return at + ": absent key found";
  return "";
}

// The members only a view can fill, read beside the shared Probe (json_probe.h).
struct ViewProbe {
  std::optional<std::string_view> a;
  std::optional<JsonView> f;
  std::optional<std::vector<JsonView>> i;
  std::optional<std::string_view> j;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("a", &ViewProbe::a), JsonField("f", &ViewProbe::f),
                      JsonField("i", &ViewProbe::i), JsonField("j", "k", &ViewProbe::j));
  }
};

// A record read from a document's view equals the one read from its value;
// the view-only members agree with the value's members.
void ExpectSameRecords(const std::string& line) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(line);
  Result<JsonValue> value = ParseJson(line);
  ASSERT_EQ(doc.has_value(), value.has_value()) << line;
  if (!doc) return;
  EXPECT_EQ(ReadRecord<Probe>(doc->root()), ReadRecord<Probe>(*value)) << line;
  std::optional<ViewProbe> view = ReadRecord<ViewProbe>(doc->root());
  std::optional<Probe> probe = ReadRecord<Probe>(*value);
  // The view record drops the type checks of the members it leaves out.
  if (!view) {
    EXPECT_FALSE(probe) << line;
    return;
  }
  if (!probe) return;
  EXPECT_EQ(view->a, probe->a) << line;
  EXPECT_EQ(view->j, probe->j) << line;
  EXPECT_EQ(view->f.has_value(), probe->f.has_value()) << line;
  if (view->f && probe->f) {
    EXPECT_EQ(view->f->ToValue(), *probe->f) << line;
  }
  if (view->i) {
    EXPECT_EQ(view->i->size(), probe->i.size()) << line;
  }
}

TEST(JsonDocument, CorpusReadsLikeTheValue) {
  const fs::path dir = test::CorporaRoot() / "json" / "test_parsing";
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "shared corpora folder absent (set NIMBET_CORPORA or place them at "
                    "../shared/corpora)";
  }
  int accepted = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string bytes = ReadCorpusFile(entry.path());
    const std::string name = entry.path().filename().string();
    Result<JsonValue> value = ParseJson(bytes);
    std::optional<JsonDocument> doc = JsonDocument::Parse(bytes);
    ASSERT_EQ(doc.has_value(), value.has_value()) << name;
    if (!doc) continue;
    ++accepted;
    EXPECT_EQ(Differences(doc->root(), *value), "") << name;
    // Read in place from a padded text, the same.
    std::string padded;
    AssignJsonPadded(padded, bytes);
    std::optional<JsonDocument> in_place = JsonDocument::ParseInPlace(padded);
    ASSERT_TRUE(in_place) << name;
    EXPECT_EQ(Differences(in_place->root(), *value), "") << name;
    for (const std::string& line :
         {"{\"a\":" + bytes + ",\"f\":" + bytes + ",\"k\":" + bytes + "}",
          "{\"i\":[" + bytes + "],\"f\":" + bytes + ",\"f\":1,\"j\":" + bytes + "}",
          "{\"e\":" + bytes + ",\"g\":" + bytes + ",\"h\":" + bytes + "}"}) {
      ExpectSameRecords(line);
    }
  }
  EXPECT_GT(accepted, 100);
}

TEST(JsonDocument, RecordRulesAndViewMembers) {
  for (const char* line : {
           R"({"a":"x","b":1,"c":2,"d":true,"e":["p"],"f":{"z":1,"y":[null]},"g":"s"})",
           R"({"h":{"s":"t","n":3},"i":[{"s":"u"},{"n":4}],"j":"first","k":"second"})",
           R"({"k":"alias only"})",
           R"({"k":5,"j":"camel wins over a bad alias"})",
           R"({"k":"a","k":"b"})",        // an alias given twice
           R"({"a":"x","a":"y"})",        // a member given twice
           R"({"a":1})",                  // a member of another type
           R"({"e":null})",               // null for a list
           R"({"i":[null]})",             // a null record element
           R"({"a":null,"f":null,"j":null})",
           R"({"b":123456789012345678901234567890,"f":[-1e400]})",
           R"({"f":123456789012345678901234567890,"a":"big integers read the full way"})",
           R"([1,2])", R"("text")", "null", R"({"a":"\u00e9\ud83d\ude00\n"})"}) {
    ExpectSameRecords(line);
  }
}

TEST(JsonDocument, BigIntegersKeepTheirText) {
  // DOM refuses these; the document reads them the full way.
  const std::string line = R"({"n":123456789012345678901234567890,"l":[-99999999999999999999],"s":"x"})";
  std::optional<JsonDocument> doc = JsonDocument::Parse(line);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Differences(doc->root(), ParseJson(line).value()), "");
  std::string text;
  ASSERT_TRUE(AppendCanonicalJson(text, doc->root()));
  EXPECT_EQ(text, R"({"l":[-99999999999999999999],"n":123456789012345678901234567890,"s":"x"})");
  EXPECT_EQ(doc->root()["s"].AsString(), "x");
}

TEST(JsonDocument, OpenDocumentsStayIntactWhileOthersAreRead) {
  // A call keeps its request and response documents open, and reads tool
  // arguments (and ParseJson reads anything) meanwhile.
  std::optional<JsonDocument> first = JsonDocument::Parse(R"({"a":"one","n":[1,2,3]})");
  ASSERT_TRUE(first);
  std::vector<JsonDocument> more;
  for (int i = 0; i < 10; ++i) {
    // Small, grown (kept by the pool) and very large (never kept) parsers.
    const std::size_t padding = i == 5 ? 2000000 : i % 3 == 0 ? 300000 : 1000;
    std::optional<JsonDocument> doc =
        JsonDocument::Parse("{\"a\":\"doc " + std::to_string(i) + "\",\"n\":[" +
                            std::string(padding, ' ') + std::to_string(i) + "]}");
    ASSERT_TRUE(doc);
    more.push_back(std::move(*doc));
    ASSERT_TRUE(ParseJson(R"({"a":"between"})"));
  }
  EXPECT_EQ(first->root()["a"].AsString(), "one");
  std::string text;
  AppendCanonicalJson(text, first->root());
  EXPECT_EQ(text, R"({"a":"one","n":[1,2,3]})");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(more[i].root()["a"].AsString(), "doc " + std::to_string(i));
    EXPECT_EQ(more[i].root()["n"].items().begin().operator*().AsInt64(), i);
  }
  // Moving a document keeps its views valid; so does a moved tree document.
  JsonDocument moved = std::move(more[3]);
  EXPECT_EQ(moved.root()["a"].AsString(), "doc 3");
  std::optional<JsonDocument> tree = JsonDocument::Parse(R"({"b":100000000000000000000})");
  ASSERT_TRUE(tree);
  const JsonView b = tree->root()["b"];
  JsonDocument tree_moved = std::move(*tree);
  text.clear();
  AppendCanonicalJson(text, b);
  EXPECT_EQ(text, "100000000000000000000");
  // Parsers given back are reused by later documents, large and small alike.
  more.clear();
  for (std::size_t size : {500000, 10, 900000, 500000, 3000000, 10}) {
    std::optional<JsonDocument> doc = JsonDocument::Parse("[\"" + std::string(size, 'x') + "\"]");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().items().begin().operator*().AsString()->size(), size);
  }
  EXPECT_EQ(first->root()["n"].ToValue(), ParseJson("[1,2,3]").value());
}

TEST(JsonDocument, RefusesWhatParseJsonRefuses) {
  for (std::string_view bad : {"", " ", "{", "[1,]", "{\"a\":1} x", "\"\\ud800\"", "nul", "01",
                               "\"\xff\""}) {
    EXPECT_FALSE(JsonDocument::Parse(bad)) << bad;
  }
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(JsonDocument::Parse(deep));
  EXPECT_TRUE(JsonDocument::Parse(deep.substr(1, deep.size() - 2)));
}

TEST(JsonView, AbsentAndValueViews) {
  const JsonView absent;
  EXPECT_FALSE(absent.exists());
  EXPECT_TRUE(absent.is_null());
  EXPECT_FALSE(absent["x"].exists());
  std::string text;
  EXPECT_TRUE(AppendCanonicalJson(text, absent));
  EXPECT_EQ(text, "null");
  const JsonValue value = ParseJson(R"({"k":[1,"two",null],"k":{"z":0.5}})").value();
  EXPECT_EQ(Differences(JsonView(value), value), "");
  EXPECT_TRUE(JsonView(value)["k"].is_object());
  EXPECT_TRUE(JsonView(JsonValue::Null()).exists());
  // A value built in code that cannot be written fails as its writer does.
  const JsonValue nan = JsonValue::Double(std::nan(""));
  text.clear();
  EXPECT_FALSE(AppendCanonicalJson(text, JsonView(nan)));
}

}  // namespace
}  // namespace nimbet
