#include "protocol/hpack.h"

#include "corpora.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nimbet {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string FromHex(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

bool DecodeAll(HpackDecoder& d, std::string_view block, Fields& out,
               std::uint64_t max_list_bytes = UINT64_MAX) {
  out.clear();
  return d.Decode(block, max_list_bytes, [&](std::string_view n, std::string_view v) {
    out.emplace_back(std::string(n), std::string(v));
  });
}

std::filesystem::path HpackCorpus() { return test::CorporaRoot() / "hpack"; }

// Every story of every encoder folder decodes to the listed headers, with one
// decoder per story so dynamic-table state carries across its cases.
TEST(HpackDecoder, DecodesPublicCorpus) {
  const auto root = HpackCorpus();
  if (!std::filesystem::is_directory(root)) {
    GTEST_SKIP() << "shared corpora not found at " << root
                 << " (set NIMBET_CORPORA or place them at ../shared/corpora)";
  }
  std::size_t blocks = 0;
  for (const char* folder : {"nghttp2", "nghttp2-change-table-size", "haskell-http2-linear",
                             "haskell-http2-linear-huffman"}) {
    std::vector<std::filesystem::path> stories;
    for (const auto& e : std::filesystem::directory_iterator(root / folder)) {
      if (e.path().extension() == ".json") stories.push_back(e.path());
    }
    ASSERT_FALSE(stories.empty()) << folder;
    for (const auto& story : stories) {
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      ASSERT_EQ(parser.load(story.string()).get(doc), simdjson::SUCCESS) << story;
      HpackDecoder decoder;
      simdjson::dom::array cases;
      ASSERT_EQ(doc["cases"].get(cases), simdjson::SUCCESS) << story;
      for (simdjson::dom::element c : cases) {
        std::uint64_t table_size = 0;
        if (c["header_table_size"].get(table_size) == simdjson::SUCCESS) {
          ASSERT_TRUE(decoder.SetMaxTableSize(table_size)) << story;
        }
        std::string_view wire;
        ASSERT_EQ(c["wire"].get(wire), simdjson::SUCCESS);
        Fields want;
        for (simdjson::dom::object h : c["headers"].get_array()) {
          for (auto [k, v] : h)
            want.emplace_back(std::string(k), std::string(v.get_string().value()));
        }
        Fields got;
        ASSERT_TRUE(DecodeAll(decoder, FromHex(wire), got)) << story << " " << c["seqno"];
        ASSERT_EQ(got, want) << story << " " << c["seqno"];
        ++blocks;
      }
    }
  }
  EXPECT_GT(blocks, 13000u);
}

// A literal with incremental indexing (RFC 7541, 6.2.1) whose value fills
// most of the 4096-octet table, then `refs` one-byte references to it.
std::string Bomb(std::size_t refs) {
  std::string block;
  block += '\x40';
  block += '\x01';
  block += 'x';
  const std::size_t value_len = 4000;
  // Value length 4000 with a 7-bit prefix: 127, then 3873 as a varint.
  block += '\x7f';
  std::size_t rest = value_len - 127;
  while (rest >= 128) {
    block += static_cast<char>(0x80 | (rest & 0x7f));
    rest >>= 7;
  }
  block += static_cast<char>(rest);
  block.append(value_len, 'v');
  block.append(refs, '\xbe');  // indexed field 62: the newest dynamic entry
  return block;
}

TEST(HpackDecoder, DecodedListBoundStopsBomb) {
  const std::string block = Bomb(5000);  // ~9 KB in, ~20 MB decoded
  {
    HpackDecoder d;
    Fields got;
    ASSERT_TRUE(DecodeAll(d, block, got));
    EXPECT_EQ(got.size(), 5001u);
  }
  {
    HpackDecoder d;
    std::size_t visited = 0;
    EXPECT_FALSE(
        d.Decode(block, 16 * 1024 * 1024, [&](std::string_view, std::string_view) { ++visited; }));
    EXPECT_LT(visited, 5001u);
    EXPECT_TRUE(d.failed());
    // Failure is permanent: the table may be out of step with the encoder.
    Fields got;
    EXPECT_FALSE(DecodeAll(d, "\x82", got));
  }
  {
    // The bound counts name + value + 32 per field, and a list exactly at the
    // bound passes.
    HpackDecoder d;
    Fields got;
    EXPECT_TRUE(DecodeAll(d, "\x82", got, 7 + 3 + 32));  // :method GET
    HpackDecoder e;
    EXPECT_FALSE(DecodeAll(e, "\x82", got, 7 + 3 + 31));
  }
}

TEST(HpackDecoder, MalformedBlocksFail) {
  const std::string cases[] = {
      std::string("\x80", 1),      // index 0
      std::string("\xff\x80", 2),  // index far past the table, cut short
      std::string("\x40\x05"
                  "ab",
                  4),                  // name literal cut short
      std::string("\x3f\xe2\x1f", 3),  // table size update to 4097, above the bound
      std::string("\x82\x84\x41", 3),  // field cut after its first byte
  };
  for (const auto& block : cases) {
    HpackDecoder d;
    Fields got;
    EXPECT_FALSE(DecodeAll(d, block, got)) << testing::PrintToString(block);
  }
  HpackDecoder d;
  Fields got;
  EXPECT_TRUE(DecodeAll(d, "", got));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace nimbet
