#include "protocol/http1_head.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace nimbet {
namespace {

// The head parser's acceptance table. Each complete case is also checked at
// every proper prefix: a prefix of an acceptable head is never an error.
struct Case {
  std::string_view input;
  bool is_request;
  HeadStatus expected;
};

constexpr Case kCases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, HeadStatus::kComplete},
    {"GET / HTTP/1.0\n\n", true, HeadStatus::kComplete},
    {"\r\n\nGET / HTTP/1.1\r\n\r\n", true, HeadStatus::kComplete},
    {"OPTIONS * HTTP/1.1\r\n\r\n", true, HeadStatus::kComplete},
    {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", true, HeadStatus::kComplete},
    {"GET / HTTP/1.1\r\nA: \x80\xFF\r\n\r\n", true, HeadStatus::kComplete},
    {"GET / HTTP/1.1\r\nA:\r\n\r\n", true, HeadStatus::kComplete},
    {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", false, HeadStatus::kComplete},
    {"HTTP/1.0 404\r\n\r\n", false, HeadStatus::kComplete},
    {"HTTP/1.1 200 \xC3\xA9 reason\tphrase\r\n\r\n", false, HeadStatus::kComplete},
    {"\r\n\nHTTP/1.1 200 OK\r\n\r\n", false, HeadStatus::kComplete},
    // Errors.
    {"GET / HTTP/1.1\r\nA : b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA\t: b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\n A: b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\rA: b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\nA@: b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.1\r\n: b\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET /a b HTTP/1.1\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET\t/ HTTP/1.1\r\n\r\n", true, HeadStatus::kInvalid},
    {" GET / HTTP/1.1\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/1.x\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / HTTP/2.0\r\n\r\n", true, HeadStatus::kInvalid},
    {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true, HeadStatus::kInvalid},
    {"GET / http/1.1\r\n\r\n", true, HeadStatus::kInvalid},
    {"HTTP/1.1 2000 OK\r\n\r\n", false, HeadStatus::kInvalid},
    {"HTTP/1.1  200 OK\r\n\r\n", false, HeadStatus::kInvalid},
    {std::string_view("HTTP/1.1 200 O\0K\r\n\r\n", 20), false, HeadStatus::kInvalid},
    {"HTTP/2 200\r\n\r\n", false, HeadStatus::kInvalid},
    {"\r\n\r\nHTTP/2 200\r\n\r\n", false, HeadStatus::kInvalid},
    {"\r\n \r\nHTTP/1.1 200 OK\r\n\r\n", false, HeadStatus::kInvalid},
};

TEST(Http1Head, AcceptanceTable) {
  std::array<HeadField, 8> slots;
  for (const Case& c : kCases) {
    ParsedHead head;
    EXPECT_EQ(ParseHead(c.input, c.is_request, slots, head), c.expected) << c.input;
    if (c.expected != HeadStatus::kComplete) continue;
    EXPECT_EQ(head.length, c.input.size()) << c.input;
    for (std::size_t n = 0; n < c.input.size(); ++n) {
      EXPECT_EQ(ParseHead(c.input.substr(0, n), c.is_request, slots, head), HeadStatus::kIncomplete)
          << c.input << " prefix " << n;
    }
  }
}

// A head arriving in pieces is read once, resuming where the last piece
// ended. After every piece the scanner must answer what a fresh parse of the
// same prefix answers (errors as early, never a different kind), and a
// completed head must carry the same fields, however the bytes were split.
void ExpectPiecesMatchWhole(std::string_view input, bool is_request, std::size_t max_fields) {
  std::vector<HeadField> slots(max_fields);
  ParsedHead whole;
  const auto fresh = [&](std::size_t n) {
    return ParseHead(input.substr(0, n), is_request, slots, whole);
  };
  const auto same_fields = [&](const HeadScanner& scanner) {
    ASSERT_EQ(scanner.fields().size(), whole.field_count) << input;
    for (std::size_t i = 0; i < whole.field_count; ++i) {
      EXPECT_EQ(scanner.fields()[i].name.In(input), slots[i].name) << input;
      EXPECT_EQ(scanner.fields()[i].value.In(input), slots[i].value) << input;
    }
    EXPECT_EQ(scanner.length(), whole.length);
    EXPECT_EQ(scanner.method().In(input), whole.method);
    EXPECT_EQ(scanner.target().In(input), whole.target);
    EXPECT_EQ(scanner.status(), whole.status);
    EXPECT_EQ(scanner.minor_version(), whole.minor_version);
  };
  HeadScanner bytewise(is_request, max_fields);
  for (std::size_t n = 0; n <= input.size(); ++n) {
    const HeadStatus got = bytewise.Scan(input.substr(0, n));
    ASSERT_EQ(got, fresh(n)) << input << " byte by byte, prefix " << n;
    if (got == HeadStatus::kComplete) same_fields(bytewise);
    if (got != HeadStatus::kIncomplete) break;
  }
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    HeadScanner split(is_request, max_fields);
    const HeadStatus first = split.Scan(input.substr(0, cut));
    ASSERT_EQ(first, fresh(cut)) << input << " cut at " << cut;
    if (first != HeadStatus::kIncomplete) continue;
    const HeadStatus second = split.Scan(input);
    ASSERT_EQ(second, fresh(input.size())) << input << " cut at " << cut;
    if (second == HeadStatus::kComplete) same_fields(split);
  }
}

TEST(Http1Head, ScanningInPiecesMatchesWholeParses) {
  for (const Case& c : kCases) ExpectPiecesMatchWhole(c.input, c.is_request, 8);
  // Too many header lines, and heads whose runs cross eight-byte words.
  ExpectPiecesMatchWhole("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", true, 2);
  ExpectPiecesMatchWhole("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", false, 0);
  ExpectPiecesMatchWhole(
      "POST /v1/chat/completions?stream=true&x=0123456789 HTTP/1.1\r\n"
      "X-Stainless-Package-Version:   1.82.0 \t\r\n"
      "Authorization: Bearer sk-proj-0123456789abcdefghijklmnopqrstuvwxyz\r\n\r\n",
      true, 8);
  ExpectPiecesMatchWhole(
      "HTTP/1.1 200 A reason phrase long enough to span words\r\nContent-Type: text/plain\r\n"
      "X-Bad: 0123456789abcdef\x01tail\r\n\r\n",
      false, 8);
}

// Header lines already whole in view are read in one pass per line; a line
// arriving byte by byte never is. Random heads near the grammar's edges (rare
// token bytes, white space, control bytes, bare CR and LF, missing colons,
// runs across 16- and 32-byte windows, the field limit) must get the same
// answer and fields both ways, and at every split.
TEST(Http1Head, WholeLinesReadAsByteByByte) {
  std::mt19937 rng(17);
  const auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  const auto run = [&](std::string_view bytes, std::size_t max_len) {
    std::string out(rng() % (max_len + 1), ' ');
    for (char& c : out) c = pick(bytes);
    return out;
  };
  // At most one odd byte per line, so that most lines are whole and valid but
  // for that byte, wherever it falls.
  constexpr std::string_view kOdd{"_.!~`|^ @:\t\x80\xFF\x01\x7F\r\n\0", 18};
  constexpr std::string_view kLineEnds[] = {"\r\n", "\r\n", "\r\n", "\n", "\r", "\rx"};
  for (int round = 0; round < 2000; ++round) {
    const bool is_request = rng() % 2 == 0;
    std::string head = is_request ? "GET /x HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
    const std::size_t lines = rng() % 5;
    for (std::size_t i = 0; i < lines; ++i) {
      std::string line = run("abcXYZ019-", 40) + ":" + run(" \t", 2) + run("abc XYZ 019-:;/=\"", 60) +
                         run(" \t", 2);
      if (rng() % 2 == 0) line[rng() % line.size()] = pick(kOdd);
      head += line;
      head += rng() % 8 == 0 ? kLineEnds[rng() % std::size(kLineEnds)] : "\r\n";
    }
    head += "\r\n" + run("body", 80);
    ExpectPiecesMatchWhole(head, is_request, rng() % 6);
  }
}

TEST(Http1Head, ErrorsAreReportedBeforeTheHeadEnds) {
  std::array<HeadField, 8> slots;
  ParsedHead head;
  EXPECT_EQ(ParseHead("PRI * HTTP/2", true, slots, head), HeadStatus::kInvalid);
  EXPECT_EQ(ParseHead("GET / HTTP/1.1\r\nBad Name", true, slots, head), HeadStatus::kInvalid);
  EXPECT_EQ(ParseHead(std::string(1000, 'a'), true, slots, head), HeadStatus::kIncomplete);
}

TEST(Http1Head, FieldsAndTooManyHeaders) {
  std::array<HeadField, 2> slots;
  ParsedHead head;
  const std::string_view two = "POST /x?y HTTP/1.1\r\nA:  1 \r\nB-c:\t2\t\r\n\r\nbody";
  ASSERT_EQ(ParseHead(two, true, slots, head), HeadStatus::kComplete);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/x?y");
  EXPECT_EQ(head.minor_version, 1);
  EXPECT_EQ(head.length, two.size() - 4);
  ASSERT_EQ(head.field_count, 2u);
  EXPECT_EQ(slots[0].name, "A");
  EXPECT_EQ(slots[0].value, "1");
  EXPECT_EQ(slots[1].name, "B-c");
  EXPECT_EQ(slots[1].value, "2");
  EXPECT_EQ(ParseHead("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", true, slots, head),
            HeadStatus::kTooManyHeaders);
  std::span<HeadField> none;
  EXPECT_EQ(ParseHead("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", false, none, head),
            HeadStatus::kTooManyHeaders);
  EXPECT_EQ(ParseHead("HTTP/1.1 200 OK\r\n\r\n", false, none, head), HeadStatus::kComplete);
  EXPECT_EQ(head.status, 200);
}

// Values and targets are scanned eight bytes at a time; a byte that ends or
// breaks the run must be caught at every offset within a word.
TEST(Http1Head, LongValuesAndTargetsAtEveryOffset) {
  std::array<HeadField, 8> slots;
  ParsedHead head;
  const std::string run(40, 'v');
  for (std::size_t at = 0; at < run.size(); ++at) {
    for (char bad : {'\x7F', '\x01', '\0', '\r', '\n'}) {
      // (A bare LF as the last byte is a valid line end.)
      if (bad == '\n' && at == run.size() - 1) continue;
      std::string value = run;
      value[at] = bad;
      const std::string in = "GET / HTTP/1.1\r\nA: " + value + "\r\n\r\n";
      // A bare LF ends the line early: the rest is a bad header line.
      EXPECT_EQ(ParseHead(in, true, slots, head), HeadStatus::kInvalid) << at << int(bad);
    }
    for (char good : {'\t', '\x80', '\xFF', ' ', '~'}) {
      std::string value = run;
      value[at] = good;
      const std::string in = "GET / HTTP/1.1\r\nA: " + value + "\r\n\r\n";
      ASSERT_EQ(ParseHead(in, true, slots, head), HeadStatus::kComplete) << at << int(good);
      // Surrounding white space is not part of the value.
      const bool space = good == '\t' || good == ' ';
      const std::size_t lead = space && at == 0 ? 1 : 0;
      const std::size_t trail = space && at == run.size() - 1 ? 1 : 0;
      EXPECT_EQ(slots[0].value, std::string_view(value).substr(lead, value.size() - lead - trail))
          << at;
    }
    std::string target = "/" + run;
    target[at + 1] = ' ';
    EXPECT_EQ(ParseHead("GET " + target + " HTTP/1.1\r\n\r\n", true, slots, head),
              HeadStatus::kInvalid)
        << at;
    target[at + 1] = '\x7F';
    EXPECT_EQ(ParseHead("GET " + target + " HTTP/1.1\r\n\r\n", true, slots, head),
              HeadStatus::kInvalid)
        << at;
    target[at + 1] = '\xC3';
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(ParseHead(request, true, slots, head), HeadStatus::kComplete) << at;
    EXPECT_EQ(head.target, target);
  }
}

// Names and methods are scanned sixteen bytes at a time for the usual token
// bytes; every other token byte, and every byte that ends or breaks a token,
// must be decided right at every offset.
TEST(Http1Head, LongNamesAndMethodsAtEveryOffset) {
  std::array<HeadField, 8> slots;
  ParsedHead head;
  const std::string run = "Abcdefghijklmnopqrstuvwxyz-0123456789-ZZ";
  for (std::size_t at = 0; at < run.size(); ++at) {
    for (char good :
         {'!', '#', '$', '%', '&', '\'', '*', '+', '.', '^', '_', '`', '|', '~', 'z', 'A', '9'}) {
      std::string name = run;
      name[at] = good;
      const std::string in = "GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n";
      ASSERT_EQ(ParseHead(in, true, slots, head), HeadStatus::kComplete) << at << good;
      EXPECT_EQ(slots[0].name, name);
      const std::string request = name + " / HTTP/1.1\r\n\r\n";
      ASSERT_EQ(ParseHead(request, true, slots, head), HeadStatus::kComplete) << at << good;
      EXPECT_EQ(head.method, name);
    }
    for (char bad : {'@', '[', '{', '\\', '/', '"', '(', ',', ';', '=', '\x7F', '\x80', '\xC1',
                     '\0', '\t', ' '}) {
      std::string name = run;
      name[at] = bad;
      EXPECT_EQ(ParseHead("GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n", true, slots, head),
                HeadStatus::kInvalid)
          << at << int(bad);
      // A space ends the method early; the rest is then a bad target or version.
      EXPECT_EQ(ParseHead(name + " / HTTP/1.1\r\n\r\n", true, slots, head), HeadStatus::kInvalid)
          << at << int(bad);
    }
  }
}

}  // namespace
}  // namespace nimbet
