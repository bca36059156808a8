/*
 * Tests the mapping between host string values and proto enum numbers, in both directions. A host
 * value is upper-cased with full Unicode case mapping, joined to its type's prefix by an
 * underscore, and matched against the type's value names. A number maps back to its lower-case
 * host word; 0 gives an empty string, and an unknown number gives the type's word plus
 * "_unrecognized_" and the number. The tests also check that ToProto's ASCII shortcut agrees with
 * the proto_name route, and that every declared value round-trips.
 */
#include "codec/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbet::vocabulary {
namespace {

// A nullopt number means the host value must be refused: "embedding" gives 5, but "embeddings"
// names no value.
TEST(Vocabulary, HostValueToNumber) {
  struct Case {
    // Held as a function pointer so one table can cover every per-type lookup of this signature.
    std::optional<std::int32_t> (*fn)(std::string_view);
    std::string_view host;
    std::optional<std::int32_t> number;
  } cases[] = {
      {modality_to_proto, "embedding", 5},
      {modality_to_proto, "embeddings", std::nullopt},
      {modality_to_proto, "Text", 1},
      {modality_to_proto, "TEXT", 1},
      {status_code_to_proto, "OK", 1},
      {status_code_to_proto, "ok", 1},
      {status_code_to_proto, "unset", 0},
      {status_code_to_proto, "", std::nullopt},
      {protocol_to_proto, "mcp_stdio", 4},
      {protocol_to_proto, "mcp-stdio", std::nullopt},
      {protocol_to_proto, " http", std::nullopt},
      {limitation_to_proto, "vocabulary_unmapped", 9001},
      {limitation_to_proto, "body_cap_exceeded", 21},
      {span_kind_to_proto, "client", 2},
      {span_kind_to_proto, "unspecified", 0},
      {parent_source_to_proto, "header", 2},
      {operation_name_to_proto, "execute_tool", 4},
      {tool_execution_type_to_proto, "unknown", 4},
      {snapshot_type_to_proto, "turn_start", 3},
      {link_reason_to_proto, "cache_source", 5},
      {capture_source_to_proto, "otel_bridge", 8},
      {direction_to_proto, "inbound", 2},
      // Full Unicode upper-casing: these letters upper-case to ASCII.
      {span_kind_to_proto,
       "\xC5\xBF"
       "erver",
       3},                                         // U+017F long s
      {span_kind_to_proto, "\xC4\xB1nternal", 1},  // U+0131 dotless i
      {protocol_to_proto,
       "\xEF\xAC\x81"
       "x",
       std::nullopt},                                      // U+FB01 -> "FIX"
      {protocol_to_proto, "s\xEF\xAC\x86", std::nullopt},  // U+FB06 -> "SST"
      {modality_to_proto, "\xEF\xAC\x81", std::nullopt},
      {link_reason_to_proto, "cache_\xC5\xBFource", 5},
      {link_reason_to_proto, "handoff_from", 2},
      {link_reason_to_proto, "hando\xEF\xAC\x80_from", 2},             // U+FB00 "ff"
      {operation_name_to_proto, "execute_too\xC4\xB1", std::nullopt},  // "TOOI"
      {tool_execution_type_to_proto, "\xC4\xB1pc", 3},
      {limitation_to_proto, "ws_no_clo\xC3\x9F", std::nullopt},  // U+00DF -> "SS"
      {span_kind_to_proto, "\xC3\xA9", std::nullopt},
      {span_kind_to_proto,
       "cli\xFF"
       "ent",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.host), c.number) << c.host;
  }
  // U+FB03 upper-cases to the three letters "FFI", so the candidate name is longer than the input;
  // "é" is kept as it stands and so matches no ASCII value name.
  EXPECT_EQ(proto_name("STATUS_CODE", "\xEF\xAC\x83x"), "STATUS_CODE_FFIX");
  EXPECT_EQ(proto_name("P",
                       "a\xC3\x9F"
                       "b"),
            "P_ASSB");
  EXPECT_EQ(proto_name("P", "\xC3\xA9"), "P_\xC3\xA9");
}

// ToProto answers ASCII host values without building proto_name's string;
// both answers must agree. The host values are every value name's own word in
// several casings, with one character changed, cut short or lengthened, and
// the other types' words (a prefix that matches no value name of this type).
TEST(Vocabulary, AsciiLookupAgreesWithProtoName) {
  // Reference answer: builds the full candidate name and scans the values in order, returning the
  // first match.
  auto by_name = [](const EnumType& type, std::string_view host) -> std::optional<std::int32_t> {
    const std::string candidate = proto_name(type.prefix, host);
    for (const EnumValue& v : type.values) {
      if (v.name == candidate) return v.number;
    }
    return std::nullopt;
  };
  // Seed hosts cover empty input, a lone underscore and prefix-like fragments.
  std::vector<std::string> hosts = {"", "_", "a", "A_", "__"};
  for (const EnumType* type : AllEnumTypes()) {
    for (const EnumValue& v : type->values) {
      // Strips "PREFIX_" to get the value's own word, e.g. "STATUS_CODE_OK" under prefix
      // "STATUS_CODE" gives "OK".
      std::string word(v.name.substr(type->prefix.size() + 1));
      std::string lower = word;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      std::string mixed = lower;
      // Only the first letter keeps its upper case, so "OK" gives "Ok".
      mixed[0] = word[0];
      // Variants: a trailing or leading underscore, a plural "s", the last character dropped, and
      // the full proto name, which repeats the prefix once joined.
      hosts.insert(hosts.end(), {word, lower, mixed, lower + "_", lower + "s", "_" + lower,
                                 lower.substr(0, lower.size() - 1), std::string(v.name)});
      std::string changed = lower;
      changed[changed.size() / 2] ^= 0x20;  // a letter's case flipped, or '_' made DEL
      hosts.push_back(changed);
    }
  }
  // Every host is tried against every type, so other types' words exercise the path where no value
  // name shares the prefix.
  for (const EnumType* type : AllEnumTypes()) {
    for (const std::string& host : hosts) {
      EXPECT_EQ(ToProto(*type, host), by_name(*type, host)) << type->name << " " << host;
    }
  }
}

TEST(Vocabulary, NumberToHostValue) {
  // An unknown number, negative ones included, is spelled in decimal after "_unrecognized_".
  EXPECT_EQ(limitation_name(0), "");
  EXPECT_EQ(limitation_name(9001), "vocabulary_unmapped");
  EXPECT_EQ(limitation_name(43), "limitation_unrecognized_43");
  EXPECT_EQ(limitation_name(21), "body_cap_exceeded");
  EXPECT_EQ(link_reason_name(5), "cache_source");
  EXPECT_EQ(capture_source_name(8), "otel_bridge");
  EXPECT_EQ(protocol_name(9), "protocol_unrecognized_9");
  EXPECT_EQ(protocol_name(4), "mcp_stdio");
  EXPECT_EQ(parent_source_name(-1), "parent_source_unrecognized_-1");
  EXPECT_EQ(parent_source_name(6), "trace_root");
}

TEST(Vocabulary, EveryNameRoundTrips) {
  std::set<std::string_view> names;
  for (const EnumType* type : AllEnumTypes()) {
    std::set<std::int32_t> numbers;
    for (const EnumValue& v : type->values) {
      // Numbers must be unique within a type, or a lookup by number would be ambiguous.
      EXPECT_TRUE(numbers.insert(v.number).second) << v.name;
      EXPECT_TRUE(v.name.starts_with(std::string(type->prefix) + "_")) << v.name;
      const std::string host = HostName(*type, v.number);
      // Number 0 is the unset value; its host name is empty, so it is not looked up again.
      if (v.number == 0) {
        EXPECT_EQ(host, "");
        continue;
      }
      EXPECT_EQ(ToProto(*type, host), v.number) << v.name;
    }
    EXPECT_TRUE(numbers.count(0)) << type->name;
  }
  // Pins the limitation count at 44, so adding or removing an entry shows up here.
  EXPECT_EQ(kLimitation.values.size(), 44u);
}

}  // namespace
}  // namespace nimbet::vocabulary
