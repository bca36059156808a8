/*
 * Tests the strict reader ParseJson, the canonical writer ToCanonicalJson, the member capture
 * ReadJsonObjectMembers and the typed record readers ParseRecord and ReadRecord. Corpus tests run
 * each file of a shared parsing corpus through the reader and pin which files must be accepted or
 * refused and what the transform and implementation-defined cases read as. They skip when the
 * corpus folder is absent. Table tests pin the whitespace and trailing-text rules, the split of
 * numbers into int, uint, big-integer and double kinds, and the nesting bound. They also pin
 * escaping with UTF-8 checks, canonical key order and number text. Canon is the common oracle: it
 * parses, writes canonically and turns each failure into a marker string.
 */
#include "common/json.h"

#include "corpora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

namespace nimbet {
namespace {

namespace fs = std::filesystem;

using test::ReadCorpusFile;

// Returns an empty path when the corpus json folder is missing, and each corpus test turns that
// into a skip.
fs::path CorporaDir() {
  fs::path dir = test::CorporaRoot() / "json";
  return fs::is_directory(dir) ? dir : fs::path();
}

constexpr const char* kCorporaAbsent =
    "shared corpora folder absent (set NIMBET_CORPORA or place them at ../shared/corpora)";

// Parse, then write canonically; "<error>" when the parse fails.
std::string Canon(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return "<error>";
  // A parsed value can still be unwritable. That case gets its own marker so it stays distinct
  // from a parse failure.
  auto out = ToCanonicalJson(*v);
  return out ? *out : "<unwritable>";
}

TEST(JsonCorpus, AcceptsValidRejectsInvalidSurvivesTheRest) {
  fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << kCorporaAbsent;
  // Counts every file, so a change in the corpus shows up in the count check below.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir / "test_parsing")) {
    const std::string name = entry.path().filename().string();
    const std::string bytes = ReadCorpusFile(entry.path());
    auto v = ParseJson(bytes);
    ++seen;
    // Names starting y_ must parse. Reading back their canonical text must give the same canonical
    // text again, so writing and reading agree.
    if (name.starts_with("y_")) {
      ASSERT_TRUE(v.has_value()) << name;
      // Whatever was read must be writable and read back to the same value.
      auto text = ToCanonicalJson(*v);
      ASSERT_TRUE(text.has_value()) << name;
      auto again = ParseJson(*text);
      ASSERT_TRUE(again.has_value()) << name << ": " << *text;
      EXPECT_EQ(ToCanonicalJson(*again), text) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.has_value()) << name;
    } else if (v) {
      EXPECT_TRUE(ToCanonicalJson(*v).has_value()) << name;
    }
  }
  EXPECT_EQ(seen, 318);
}

// What ReadJsonObjectMembers captures, as "<kind>:<text>" per key, or
// "<error>"; and the same built from ParseJson's value, which it must match.
std::string Captured(std::string_view line, const std::vector<std::string_view>& keys) {
  // One slot per key, in the order of keys; the reader fills the kind and text of each key
  // present.
  std::vector<JsonMemberText> out(keys.size());
  if (!ReadJsonObjectMembers(line, keys, out)) return "<error>";
  std::string s;
  for (const JsonMemberText& m : out) {
    // Kinds are printed as their enum's integer so both sides compare as plain strings.
    s += m.kind ? std::to_string(static_cast<int>(*m.kind)) + ":" + m.text : "absent";
    s += '|';
  }
  return s;
}
std::string CapturedFromValue(std::string_view line, const std::vector<std::string_view>& keys) {
  auto v = ParseJson(line);
  // A non-object line is an error here, so ReadJsonObjectMembers must also fail for lines such as
  // "[1]" and "\"a\"" in the edge test.
  if (!v || !v->is_object()) return "<error>";
  std::string s;
  for (std::string_view key : keys) {
    const JsonValue* m = v->Find(key);
    if (m == nullptr) {
      s += "absent";
    } else {
      // Strings compare by their unescaped content and every other kind by canonical JSON. The
      // captured text must therefore be unescaped for strings and canonical for the rest.
      s += std::to_string(static_cast<int>(m->kind())) + ":" +
           (m->is_string() ? std::string(*m->AsString()) : ToCanonicalJson(*m).value());
    }
    s += '|';
  }
  return s;
}

TEST(JsonCorpus, CapturedMembersMatchTheParsedValue) {
  fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << kCorporaAbsent;
  // "k" is the key under test, "z" appears only in the second line, and "absent" never appears.
  const std::vector<std::string_view> keys = {"k", "z", "absent"};
  for (const auto& entry : fs::directory_iterator(dir / "test_parsing")) {
    const std::string bytes = ReadCorpusFile(entry.path());
    // Every corpus document as a member, also repeated (the last one counts)
    // and as the whole line.
    for (const std::string& line :
         {"{\"k\":" + bytes + "}", "{\"z\":1,\"k\":[" + bytes + "],\"k\":{\"a\":" + bytes + "}}",
          bytes}) {
      // In the second line "k" appears twice, so both sides must report the later object. For an
      // invalid corpus document both sides must give "<error>".
      EXPECT_EQ(Captured(line, keys), CapturedFromValue(line, keys)) << entry.path().filename();
    }
  }
}

TEST(JsonRead, CapturedMembersAtTheEdges) {
  const std::vector<std::string_view> keys = {"a", "b"};
  std::string many = "{";
  // Keys repeat because of i % 23, so the 40 members, counting down from 40 to 1, include
  // duplicates of 17 keys.
  for (int i = 40; i > 0; --i) many += "\"k" + std::to_string(i % 23) + "\":" + std::to_string(i) + ",";
  // Ends with escaped strings and doubles and integers at the edges, including negative zero and
  // the largest 64-bit unsigned value.
  many += "\"s\":\"\\u00e9\\n\\\"\",\"d\":[1.5e300,-0.0,1e-7,18446744073709551615]}";
  // Inside the one-level object: at the bound, and one level beyond it.
  const std::string nested128 = std::string(kMaxJsonDepth - 1, '[') +
                                std::string(kMaxJsonDepth - 1, ']');
  const std::string nested129 = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // Rows cover an escaped string, integers beyond 64 bits, a duplicate key with trailing
  // whitespace, trailing text, non-object documents, a lone surrogate and both depths. In each the
  // captured text must equal the parsed one, including both being "<error>".
  for (const std::string& line : std::vector<std::string>{
           R"({"a":"x\"y","b":{"z":1,"y":[true,false,null],"y":2}})",
           R"({"b":123456789012345678901234567890,"a":-9223372036854775809})",
           R"({"a":1,"a":"last"} )", R"({"a":1} x)", "[1]", "\"a\"", R"({"a":"\ud800"})",
           "{\"a\":" + many + "}",
           "{\"a\":" + nested128 + "}", "{\"a\":" + nested129 + "}", "{\"b\":" + nested129 + "}"}) {
    EXPECT_EQ(Captured(line, keys), CapturedFromValue(line, keys)) << line;
  }
  // The nesting bound holds for members nobody asked for.
  EXPECT_EQ(Captured("{\"c\":" + nested129 + "}", keys), "<error>");
  // One level less reads, so the failure above comes from depth and not from skipping the member.
  EXPECT_NE(Captured("{\"c\":" + nested128 + "}", keys), "<error>");
}

// Every strict prefix of a valid container document is cut inside the
// container, so it must be rejected (and must not crash the reader).
TEST(JsonCorpus, TruncatedDocumentsAreRejected) {
  fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << kCorporaAbsent;
  for (const auto& entry : fs::directory_iterator(dir / "test_parsing")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("y_")) continue;
    std::string bytes = ReadCorpusFile(entry.path());
    // Trailing whitespace is stripped first so the last byte shows whether the document ends with
    // a container.
    while (!bytes.empty() &&
           std::string_view(" \t\r\n").find(bytes.back()) != std::string_view::npos) {
      bytes.pop_back();
    }
    // Scalars are skipped, since a prefix of a number, such as 12 of 123, is itself valid.
    if (bytes.empty() || (bytes.back() != ']' && bytes.back() != '}')) continue;
    // n runs from 0 so the empty prefix is checked too, and it stops before the full length, which
    // is valid.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(ParseJson(std::string_view(bytes).substr(0, n))) << name << " cut at " << n;
    }
  }
}

TEST(JsonCorpus, TransformCasesArePinned) {
  fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << kCorporaAbsent;
  struct Case {
    const char* file;
    // Canon's output for the file: canonical text, or "<error>" when the file is refused.
    std::string expected;
  } cases[] = {
      {"number_-9223372036854775808.json", "[-9223372036854775808]"},
      {"number_-9223372036854775809.json", "[-9223372036854775809]"},
      {"number_1.0.json", "[1.0]"},
      {"number_1.000000000000000005.json", "[1.0]"},
      {"number_1000000000000000.json", "[1000000000000000]"},
      {"number_10000000000000000999.json", "[10000000000000000999]"},
      {"number_1e-999.json", "[0.0]"},
      {"number_1e6.json", "[1000000.0]"},
      {"number_9223372036854775807.json", "[9223372036854775807]"},
      {"number_9223372036854775808.json", "[9223372036854775808]"},
      {"object_key_nfc_nfd.json", "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},
      {"object_key_nfd_nfc.json", "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},
      {"object_same_key_different_values.json", "{\"a\":2}"},
      {"object_same_key_same_value.json", "{\"a\":1}"},
      {"object_same_key_unclear_values.json", "{\"a\":0}"},
      // Lone surrogates, escaped or raw (invalid UTF-8), are not JSON here.
      {"string_1_escaped_invalid_codepoint.json", "<error>"},
      {"string_1_invalid_codepoint.json", "<error>"},
      {"string_2_escaped_invalid_codepoints.json", "<error>"},
      {"string_2_invalid_codepoints.json", "<error>"},
      {"string_3_escaped_invalid_codepoints.json", "<error>"},
      {"string_3_invalid_codepoints.json", "<error>"},
      {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
  };
  // The rows show integers of any size keep their digits, and decimals round to the nearest double
  // (1.000000000000000005 to 1.0). An exponent makes a double (1e6 as 1000000.0), underflow reads
  // as 0.0, duplicate keys collapse to one, and keys with different bytes stay distinct.
  for (const auto& c : cases) {
    EXPECT_EQ(Canon(ReadCorpusFile(dir / "test_transform" / c.file)), c.expected) << c.file;
  }
}

// Implementation-defined inputs: integers beyond 64 bits keep their exact
// text, underflow reads as 0.0, a double overflowing to infinity is rejected;
// every lone surrogate, invalid UTF-8, UTF-16 and a byte order mark is
// rejected; 500 levels of nesting are within the bound.
TEST(JsonCorpus, ImplementationDefinedCasesArePinned) {
  fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << kCorporaAbsent;
  // Only these i_ files are accepted, with the canonical text shown; every other i_ file must be
  // refused.
  const std::map<std::string, std::string> accepted = {
      {"i_number_double_huge_neg_exp.json", "[0.0]"},
      {"i_number_real_underflow.json", "[0.0]"},
      {"i_number_too_big_neg_int.json", "[-123123123123123123123123123123]"},
      {"i_number_too_big_pos_int.json", "[100000000000000000000]"},
      {"i_number_very_big_negative_int.json",
       "[-237462374673276894279832749832423479823246327846]"},
      {"i_structure_500_nested_arrays.json", std::string(500, '[') + std::string(500, ']')},
  };
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir / "test_parsing")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("i_")) continue;
    ++seen;
    auto it = accepted.find(name);
    EXPECT_EQ(Canon(ReadCorpusFile(entry.path())), it == accepted.end() ? "<error>" : it->second) << name;
  }
  // Pins the number of i_ files, so an added file cannot go unchecked.
  EXPECT_EQ(seen, 35);
}

TEST(JsonRead, OneDocumentWithSurroundingWhitespaceOnly) {
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {" \t\r\n{\"a\" : [1, 2]} \n", "{\"a\":[1,2]}"},
      {"1", "1"},
      {" \"x\" ", "\"x\""},
      {"null", "null"},
      {"true ", "true"},
      {"{} {}", "<error>"},
      {"[1] x", "<error>"},
      {"[1],", "<error>"},
      {"1 2", "<error>"},
      {"nullx", "<error>"},
      {"null null", "<error>"},
      {"\"a\" \"b\"", "<error>"},
      {"", "<error>"},
      {std::string_view(), "<error>"},  // empty with a null pointer
      {"   ", "<error>"},
      {"[1,]", "<error>"},
      {"{\"a\":1,}", "<error>"},
      {"[1", "<error>"},
      {"\xEF\xBB\xBF{}", "<error>"},  // a byte order mark is not whitespace
      {std::string_view("[1]\0", 4), "<error>"},
  };
  // Only whitespace may surround the single value. A second value, a comma, trailing text or a NUL
  // byte after it fails, as does input with no value at all.
  for (const auto& c : cases) EXPECT_EQ(Canon(c.text), c.expected) << c.text;
}

TEST(JsonRead, NumbersKeepIntegersApartFromDoubles) {
  auto v = ParseJson(
      "[0, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615,"
      " 18446744073709551616, -9223372036854775809, 1.0, 1e2, -0, -0.0,"
      " 123456789012345678901234567890]");
  ASSERT_TRUE(v);
  using K = JsonValue::Kind;
  // Integers that fit int64 are kInt, those fitting only uint64 are kUint, and larger or more
  // negative ones are kBigInt. A fraction or exponent makes kDouble, so -0 stays kInt while -0.0
  // is kDouble.
  const K kinds[] = {K::kInt,    K::kInt,    K::kInt,    K::kUint, K::kUint,   K::kBigInt,
                     K::kBigInt, K::kDouble, K::kDouble, K::kInt,  K::kDouble, K::kBigInt};
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(v->At(i).kind(), kinds[i]) << i;
  EXPECT_EQ(v->At(2).AsInt64(), std::numeric_limits<std::int64_t>::max());
  // 2^63 does not fit int64, so AsInt64 yields nothing for it.
  EXPECT_EQ(v->At(3).AsInt64(), std::nullopt);
  EXPECT_EQ(v->At(4).AsUint64(), std::numeric_limits<std::uint64_t>::max());
  // Big integers keep their text; as a double (a `double` record member)
  // they round as before, and they are never a 64-bit integer.
  EXPECT_EQ(v->At(5).AsBigInt(), "18446744073709551616");
  EXPECT_EQ(v->At(6).AsBigInt(), "-9223372036854775809");
  EXPECT_EQ(v->At(5).AsInt64(), std::nullopt);
  EXPECT_EQ(v->At(5).AsUint64(), std::nullopt);
  EXPECT_TRUE(v->At(5).is_integer());
  EXPECT_EQ(v->At(5).AsDouble(), 18446744073709551616.0);
  EXPECT_EQ(v->At(7).AsInt64(), std::nullopt);  // 1.0 is not an integer
  EXPECT_EQ(v->At(7).AsDouble(), 1.0);
  // Negative zero keeps its sign bit through parsing.
  EXPECT_TRUE(std::signbit(*v->At(10).AsDouble()));
  EXPECT_EQ(v->At(11).AsDouble(), 123456789012345678901234567890.0);
  // Doubles too large for a double are not numbers at all.
  EXPECT_FALSE(ParseJson("1e400"));
  EXPECT_FALSE(ParseJson("-1e400"));
  // The big-integer fallback keeps JSON's number grammar.
  EXPECT_FALSE(ParseJson("012345678901234567890123"));
  EXPECT_FALSE(ParseJson("[-012345678901234567890123]"));
}

TEST(JsonRead, NestingBeyondTheBoundIsNotJson) {
  for (std::size_t depth : {std::size_t{127}, std::size_t{128}, std::size_t{129}, kMaxJsonDepth,
                            kMaxJsonDepth + 1, std::size_t{5000}}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    auto a = ParseJson(arrays);
    auto o = ParseJson(objects);
    // The same bound applies to arrays and to objects, each object level counting like a bracket.
    // 5000 levels must fail in the same way.
    EXPECT_EQ(a.has_value(), depth <= kMaxJsonDepth) << depth;
    EXPECT_EQ(o.has_value(), depth <= kMaxJsonDepth) << depth;
    if (depth > kMaxJsonDepth) {
      EXPECT_EQ(a.error().message, "json nested too deeply");
      EXPECT_EQ(o.error().message, "json nested too deeply");
    }
  }
}

TEST(JsonRead, IntegersBeyond64BitsKeepTheirDigits) {
  // JSON-RPC ids one apart past 2^64 stay apart; exponent and fraction forms
  // of the same values stay doubles, written as before.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"18446744073709551616", "18446744073709551616"},
      {"[18446744073709551617, -18446744073709551617]", "[18446744073709551617,-18446744073709551617]"},
      {"{\"id\": 99999999999999999999999999999999999999999999999999999999999999999999999}",
       "{\"id\":99999999999999999999999999999999999999999999999999999999999999999999999}"},
      {std::string(400, '7'), std::string(400, '7')},  // beyond a double too
      {"18446744073709551616.0", "1.8446744073709552e19"},
      {"18446744073709551616e0", "1.8446744073709552e19"},
      {"1e400", "<error>"},
      {"-", "<error>"},
      {"018446744073709551616", "<error>"},
      {"-018446744073709551616", "<error>"},
      {"18446744073709551616x", "<error>"},
      {"18446744073709551616 1", "<error>"},
      {"18446744073709551616 []", "<error>"},
      {" 18446744073709551616 \n", "18446744073709551616"},
      // 21 characters at the root, where simdjson reads a copy cut at 20.
      {"-32601322222222222222", "-32601322222222222222"},
      {"-18446744073709551617", "-18446744073709551617"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.text), c.expected) << c.text;
  // Values one apart beyond 2^64 compare unequal, so they are not collapsed through a double.
  EXPECT_NE(*ParseJson("18446744073709551616"), *ParseJson("18446744073709551617"));
  // 400 digits exceed the double range, so AsDouble yields nothing, yet the value still reads and
  // writes as digits.
  EXPECT_EQ(ParseJson(std::string(400, '7'))->AsDouble(), std::nullopt);
  // The members captured straight from the document agree.
  const std::vector<std::string_view> keys = {"id"};
  std::vector<JsonMemberText> out(1);
  ASSERT_TRUE(ReadJsonObjectMembers(R"({"id":18446744073709551617,"method":"m"})", keys, out));
  // ReadJsonObjectMembers gives the big integer the same kind as ParseJson does.
  EXPECT_EQ(out[0].kind, JsonValue::Kind::kBigInt);
  EXPECT_EQ(out[0].text, "18446744073709551617");
}

struct Counts {
  std::optional<std::int64_t> tokens;
  std::optional<double> ratio;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("tokens", &Counts::tokens), JsonField("ratio", &Counts::ratio));
  }
};

TEST(JsonRecord, BigIntegersInTypedMembersKeepTheirRule) {
  // A 64-bit member refuses a bigger integer (the record is unreadable); a
  // double member takes it rounded, as it did when it read as a double.
  EXPECT_FALSE(ParseRecord<Counts>(R"({"tokens":18446744073709551616})"));
  // A double member accepts a big integer, rounded to the nearest double.
  auto r = ParseRecord<Counts>(R"({"ratio":18446744073709551616})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ratio, 18446744073709551616.0);
  // 400 digits cannot round to a finite double, so even the double member refuses them.
  EXPECT_FALSE(ParseRecord<Counts>("{\"ratio\":" + std::string(400, '7') + "}"));
}

TEST(JsonRead, LookupsTakeTheLastDuplicateAndChain) {
  auto v = ParseJson(R"({"a":1,"b":{"c":[10,{"d":"x"}]},"a":2,"n":null})");
  ASSERT_TRUE(v);
  // Duplicate keys resolve to the last value, 2.
  EXPECT_EQ(v->Find("a")->AsInt64(), 2);
  EXPECT_EQ((*v)["b"]["c"].At(1)["d"].AsString(), "x");
  // Indexing a missing key or a non-array yields a null value rather than failing, so chains can
  // run past a missing step.
  EXPECT_TRUE((*v)["missing"]["deeper"].At(3).is_null());
  EXPECT_EQ(v->Find("missing"), nullptr);
  ASSERT_NE(v->Find("n"), nullptr);  // present, and null
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_EQ((*v)["b"]["c"].At(0).AsString(), std::nullopt);  // wrong type reads as absent
  EXPECT_EQ(v->At(0).kind(), JsonValue::Kind::kNull);        // not an array
}

TEST(JsonRead, StringsAreUnescapedAndValidated) {
  auto v = ParseJson(R"(["\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0001"])");
  ASSERT_TRUE(v);
  // Escapes decode to UTF-8: a surrogate pair becomes one four-byte sequence and \/ a plain slash.
  EXPECT_EQ(v->At(0).AsString(), "\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t\x01");
  EXPECT_FALSE(ParseJson("\"\xFF\""));
  // A high surrogate with no low surrogate after it is refused.
  EXPECT_FALSE(ParseJson("\"\\ud800\""));
  EXPECT_FALSE(ParseJson("\"\\x\""));
  EXPECT_FALSE(ParseJson("\"a\nb\""));  // raw control character
}

TEST(JsonWrite, CanonicalText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // Key order at every depth, duplicates: last wins.
      {R"({"b":1,"a":{"z":[{"y":1,"x":2}],"m":null},"b":3})",
       R"({"a":{"m":null,"z":[{"x":2,"y":1}]},"b":3})"},
      // Byte order, not code point or locale order: "Z" < "a" < "\xC3..." .
      {"{\"\xC3\xA9\":1,\"a\":2,\"Z\":3,\"\":4,\"aa\":5}",
       "{\"\":4,\"Z\":3,\"a\":2,\"aa\":5,\"\xC3\xA9\":1}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      // Escapes: only quote, backslash and controls; "/" and non-ASCII as they are.
      {R"(["a\/b", "\u20ac\u00e9", "\"\\", "\b\f\n\r\t", "\u0000\u001f\u0007\u007f"])",
       "[\"a/b\",\"\xE2\x82\xAC\xC3\xA9\",\"\\\"\\\\\",\"\\b\\f\\n\\r\\t\","
       "\"\\u0000\\u001f\\u0007\x7F\"]"},
      // Numbers.
      {"[1.0, 0.1, 1e16, 1.5e-7, -0.0, 0.0, 100, -5, 1e15, 9999999999999998, 1e-5, 0.00001234]",
       "[1.0,0.1,1e16,1.5e-7,-0.0,0.0,100,-5,1000000000000000.0,9999999999999998,0.00001,"
       "0.00001234]"},
      {"[1.7976931348623157e308, 5e-324, 123.456, -2.5e-10, 1.23e20, 0.3, 2e-5, 9.9e-6]",
       "[1.7976931348623157e308,5e-324,123.456,-2.5e-10,1.23e20,0.3,0.00002,9.9e-6]"},
      {"[18446744073709551615, -9223372036854775808, 1E+2, 12345678901234567890123]",
       "[18446744073709551615,-9223372036854775808,100.0,12345678901234567890123]"},
      {"[true,false,null]", "[true,false,null]"},
  };
  // In these rows doubles keep a fraction or exponent (1e15 as 1000000000000000.0, 1E+2 as 100.0).
  // 1e16 and 1.5e-7 are written with exponents, while 1e-5 and 2e-5 are written as plain decimals.
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.out) << c.in;
}

TEST(JsonWrite, DoublesAreShortestRoundTrip) {
  const double values[] = {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e-7,       6.02214076e23,     4.35,
                           1e16 - 2,  1e-5,    9.999999999999999e15, 1.0000000000000002};
  for (double d : values) {
    std::string text;
    ASSERT_TRUE(AppendJsonDouble(text, d));
    double back = 0;
    // sscanf reads the text back independently of ParseJson, so the round trip is checked against
    // the C library too.
    std::sscanf(text.c_str(), "%lf", &back);
    EXPECT_EQ(back, d) << text;
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->AsDouble(), d) << text;
    // Even 1e16 - 2, an integral value, must read back as a double, so the written text cannot
    // look like an integer.
    EXPECT_EQ(parsed->kind(), JsonValue::Kind::kDouble) << text;
  }
  std::string text;
  EXPECT_FALSE(AppendJsonDouble(text, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(text, std::numeric_limits<double>::infinity()));
  // Failed appends leave the output untouched.
  EXPECT_EQ(text, "");
}

TEST(JsonWrite, BuiltValuesAndUnwritableOnes) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("type", JsonValue::String("text"));
  part.Set("content", JsonValue::String("Hi"));
  // A default JsonValue becomes an object on its first Set.
  JsonValue msg;
  msg.Set("role", JsonValue::String("user"));
  // Set returns the stored member, so Push adds to that array in place.
  msg.Set("parts", JsonValue::MakeArray()).Push(std::move(part));
  msg.Set("role", JsonValue::String("user"));  // replaces, does not duplicate
  EXPECT_EQ(ToCanonicalJson(msg), R"({"parts":[{"content":"Hi","type":"text"}],"role":"user"})");
  EXPECT_EQ(ToCanonicalJson(JsonValue::Uint(5)), "5");
  // Uint(5) reports kInt, the same kind a parsed 5 gets.
  EXPECT_EQ(JsonValue::Uint(5).kind(), JsonValue::Kind::kInt);

  EXPECT_EQ(ToCanonicalJson(JsonValue::Double(INFINITY)), std::nullopt);
  // Writing checks UTF-8, so an invalid byte in a string or a cut sequence in a key makes the
  // whole value unwritable.
  EXPECT_EQ(ToCanonicalJson(JsonValue::String("\xFF")), std::nullopt);
  JsonValue bad_key;
  bad_key.Set("\xC3", JsonValue::Null());
  EXPECT_EQ(ToCanonicalJson(bad_key), std::nullopt);
  JsonValue deep;
  JsonValue* at = &deep;
  // Builds kMaxJsonWriteDepth + 1 nested arrays, one past the write bound.
  for (std::size_t i = 0; i <= kMaxJsonWriteDepth; ++i) at = &at->Push(JsonValue::MakeArray());
  EXPECT_EQ(ToCanonicalJson(deep), std::nullopt);
}

// Record types shaped like the provider bodies the extractors read.
struct Function {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("name", &Function::name),
                      JsonField("arguments", &Function::arguments));
  }
};
struct ToolCall {
  std::optional<std::string> id;
  std::optional<Function> function;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &ToolCall::id), JsonField("function", &ToolCall::function));
  }
};
struct Choice {
  std::optional<std::string> finish_reason;
  std::optional<std::vector<ToolCall>> tool_calls;
  // A JsonValue member keeps any JSON under its key untyped.
  std::optional<JsonValue> audio;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("finish_reason", &Choice::finish_reason),
                      JsonField("tool_calls", &Choice::tool_calls),
                      JsonField("audio", &Choice::audio));
  }
};
// Members are double, int64, bool and StringOrList. choices is a plain vector, which is empty when
// absent, while optional members stay nullopt.
struct Body {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StringOrList> stop;
  std::optional<std::vector<JsonValue>> messages;
  std::vector<Choice> choices;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("model", &Body::model),
                      JsonField("temperature", &Body::temperature),
                      JsonField("max_tokens", &Body::max_tokens),
                      JsonField("stream", &Body::stream), JsonField("stop", &Body::stop),
                      JsonField("messages", &Body::messages), JsonField("choices", &Body::choices));
  }
};

TEST(JsonRecord, ReadsListedMembersIgnoresTheRest) {
  auto body = ParseRecord<Body>(R"({
    "model": "gpt-4o", "temperature": 1, "max_tokens": 50, "stream": true, "stop": "END",
    "messages": [{"role": "user"}, null, 3],
    "choices": [{"finish_reason": "tool_calls", "audio": {"data": "AAA"},
                 "tool_calls": [{"id": "c1", "function": {"name": "f", "arguments": "{}"}},
                                {"type": "function"}]}],
    "unlisted": {"anything": [1, 2, {"goes": null}]}, "unlisted": 7})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->model, "gpt-4o");
  EXPECT_EQ(body->temperature, 1.0);  // an integer is a number
  EXPECT_EQ(body->max_tokens, 50);
  EXPECT_EQ(body->stream, true);
  EXPECT_EQ(body->stop, StringOrList{{"END"}});
  ASSERT_TRUE(body->messages);
  EXPECT_EQ(body->messages->size(), 3u);
  // A list of JsonValue accepts null and non-objects as elements.
  EXPECT_TRUE((*body->messages)[1].is_null());
  ASSERT_EQ(body->choices.size(), 1u);
  const Choice& c = body->choices[0];
  EXPECT_EQ(c.finish_reason, "tool_calls");
  EXPECT_EQ(ToCanonicalJson(*c.audio), R"({"data":"AAA"})");
  ASSERT_EQ(c.tool_calls->size(), 2u);
  EXPECT_EQ((*c.tool_calls)[0].function->arguments, "{}");
  // The second tool call lacks id and function yet still reads, since unlisted members are
  // ignored.
  EXPECT_EQ((*c.tool_calls)[1].id, std::nullopt);
  EXPECT_EQ((*c.tool_calls)[1].function.has_value(), false);
}

TEST(JsonRecord, NullIsAbsentAndDefaults) {
  auto body = ParseRecord<Body>(
      R"({"model": null, "stop": ["a","b"], "messages": null, "temperature": null})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->model, std::nullopt);
  EXPECT_EQ(body->temperature, std::nullopt);
  EXPECT_EQ(body->messages, std::nullopt);
  EXPECT_EQ(body->stop, (StringOrList{{"a", "b"}}));
  EXPECT_TRUE(body->choices.empty());  // missing list defaults to empty
  EXPECT_TRUE(ParseRecord<Body>("{}"));
}

TEST(JsonRecord, OneBadMemberMakesTheWholeBodyUnreadable) {
  const char* bodies[] = {
      R"({"model": 5})",
      R"({"model": "a", "model": "b"})",
      R"({"model": null, "model": "b"})",  // null counts as given
      R"({"max_tokens": 1.5})",
      R"({"max_tokens": 1.0})",
      R"({"max_tokens": 9223372036854775808})",
      R"({"max_tokens": 1e2})",
      R"({"temperature": "0.5"})",
      R"({"stream": 1})",
      R"({"stop": 5})",
      R"({"stop": ["a", 1]})",
      R"({"stop": [null]})",
      R"({"choices": null})",
      R"({"choices": [null]})",
      R"({"choices": [{"tool_calls": [{"function": {"name": 1}}]}]})",
      R"({"choices": [{"tool_calls": [{"id": "x", "id": "y"}]}]})",
      R"({"choices": {"finish_reason": "stop"}})",
      R"({"messages": {}})",
      R"([])",
      R"("body")",
      R"({"model": "x"} trailing)",
      R"(not json)",
  };
  // Any of these makes ParseRecord return nothing: a type mismatch, a duplicate listed key, any
  // double for an int64 member (even 1.0 or 1e2), an out-of-range integer, null inside a typed
  // list, null for a plain vector, or a non-object top level.
  for (const char* b : bodies) EXPECT_FALSE(ParseRecord<Body>(b)) << b;
}

TEST(JsonRecord, ReadsSubValues) {
  // A record can be read from a member of a generic value, e.g. an SSE chunk.
  auto v = ParseJson(R"({"x": {"name": "f", "arguments": "a"}, "y": [1]})");
  ASSERT_TRUE(v);
  // ReadRecord works on any JsonValue. A non-object, or the null from a missing key, yields
  // nothing.
  auto f = ReadRecord<Function>((*v)["x"]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "f");
  EXPECT_FALSE(ReadRecord<Function>((*v)["y"]));
  EXPECT_FALSE(ReadRecord<Function>((*v)["missing"]));
}

TEST(JsonRecord, ConsumingReadAgreesWithCopyingRead) {
  // ParseRecord reads from the document it owns, moving strings and values
  // out; reading a kept document copies. Both see the same record.
  const char* bodies[] = {
      R"({"model": "m", "stop": "s", "messages": [{"content": "long text"}, null],
          "choices": [{"audio": {"data": "AAA"}, "tool_calls": [{"id": "c"}]}]})",
      R"({"stop": ["a", "b"], "choices": [{"finish_reason": "stop"}]})",
      R"({"model": "a", "model": "b"})",
      R"({"stop": ["a", 1]})",
  };
  for (const char* b : bodies) {
    auto doc = ParseJson(b);
    ASSERT_TRUE(doc) << b;
    std::optional<Body> copied = ReadRecord<Body>(*doc);
    const JsonValue before = *doc;
    EXPECT_EQ(*doc, before);  // the copying read leaves the document alone
    std::optional<Body> moved = ReadRecord<Body>(std::move(*doc));
    // The last two bodies are unreadable by both paths, so only presence is compared.
    ASSERT_EQ(copied.has_value(), moved.has_value()) << b;
    if (!copied) continue;
    EXPECT_EQ(copied->model, moved->model);
    EXPECT_EQ(copied->stop, moved->stop);
    EXPECT_EQ(copied->messages, moved->messages);
    ASSERT_EQ(copied->choices.size(), moved->choices.size());
    for (std::size_t i = 0; i < copied->choices.size(); ++i) {
      EXPECT_EQ(copied->choices[i].audio, moved->choices[i].audio);
      EXPECT_EQ(copied->choices[i].finish_reason, moved->choices[i].finish_reason);
    }
  }
}

// Strings are scanned eight bytes at a time for bytes that need an escape;
// each such byte must be caught at every offset within a word.
TEST(JsonWriter, EscapesAtEveryOffsetOfLongStrings) {
  // 29 bytes exercise the 16- and 8-byte scans and the byte loop; 70 the
  // 32-byte one too.
  for (const std::string& run : {std::string(29, 'x'), std::string(70, 'x')}) {
    // Each raw byte string paired with its expected escaped form; DEL, multibyte UTF-8 and "/"
    // pass through unchanged.
    const std::pair<std::string_view, std::string_view> escapes[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},       {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},   {"\xC3\xA9", "\xC3\xA9"}, {"/", "/"}};
    // at runs to run.size() inclusive, placing the byte at every offset including the very end.
    for (std::size_t at = 0; at <= run.size(); ++at) {
      for (const auto& [raw, escaped] : escapes) {
        const std::string in = run.substr(0, at) + std::string(raw) + run.substr(at);
        const std::string expected =
            "\"" + run.substr(0, at) + std::string(escaped) + run.substr(at) + "\"";
        std::string out;
        AppendJsonString(out, in);
        EXPECT_EQ(out, expected) << at << " " << raw;
        // The canonical writer checks UTF-8 in the same pass, as value and as key.
        EXPECT_EQ(ToCanonicalJson(JsonValue::String(in)), expected) << at << " " << raw;
        EXPECT_EQ(ToCanonicalJson(JsonValue::MakeObject({{in, JsonValue::Null()}})),
                  "{" + expected + ":null}")
            << at << " " << raw;
      }
      // Broken UTF-8 anywhere makes the text unwritable.
      for (std::string_view bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        // Each of these byte strings is ill-formed UTF-8, and at every offset, in a value or a
        // key, it must make writing fail.
        const std::string in = run.substr(0, at) + std::string(bad) + run.substr(at);
        EXPECT_EQ(ToCanonicalJson(JsonValue::String(in)), std::nullopt) << at;
        EXPECT_EQ(ToCanonicalJson(JsonValue::MakeObject({{in, JsonValue::Null()}})), std::nullopt)
            << at;
      }
    }
  }
}

TEST(JsonRead, InPlaceReadingAgreesWithCopying) {
  // Padded texts are read where they are; short or unpadded ones are copied.
  for (std::string_view text :
       {std::string_view(R"({"a":[1,2.5,"x\u00e9"],"b":null})"), std::string_view("123"),
        std::string_view("  \"s\"  "), std::string_view("[1,2"), std::string_view(""),
        std::string_view("[123456789012345678901234567890]"), std::string_view("{\"k\":1}x")}) {
    std::string padded;
    AssignJsonPadded(padded, text);
    // AssignJsonPadded must leave at least kJsonPadding spare capacity beyond the text without
    // changing its content.
    ASSERT_GE(padded.capacity() - padded.size(), kJsonPadding);
    EXPECT_EQ(padded, text);
    std::string unpadded(text);
    std::string repadded(text);
    PadForJson(repadded);
    ASSERT_GE(repadded.capacity() - repadded.size(), kJsonPadding);
    const auto expected = ParseJson(text);
    // Every form, padded or not, must give ParseJson's result, including the failures for "[1,2",
    // the empty string and trailing text.
    for (const std::string* s : {&padded, &unpadded, &repadded}) {
      const auto got = ParseJsonInPlace(*s);
      ASSERT_EQ(got.has_value(), expected.has_value()) << text;
      if (got) {
        EXPECT_EQ(*got, *expected) << text;
      }
    }
  }
}

}  // namespace
}  // namespace nimbet
