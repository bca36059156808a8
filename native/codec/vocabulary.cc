/*
 * Converts between host words and schema enumeration numbers by scanning an EnumType's value
 * table. ToProto upper-cases a host value into a candidate value name and looks for an equal name,
 * comparing in place when the value is ASCII. HostName strips the prefix from the listed name and
 * lower-cases it. The per-enumeration wrappers at the end only bind one table to one of these two
 * functions.
 */
#include "codec/vocabulary.h"

#include "common/ascii.h"
#include "common/utf8.h"

namespace nimbet::vocabulary {
namespace {

// Upper-case forms that are pure ASCII although the character is not
// (Unicode SpecialCasing and UnicodeData): the only non-ASCII input that can
// ever match a value name.
struct AsciiUpperForm {
  char32_t code_point;
  std::string_view upper;
};
constexpr AsciiUpperForm kAsciiUpperForms[] = {
    {0x00DF, "SS"}, {0x0131, "I"},   {0x017F, "S"},   {0xFB00, "FF"}, {0xFB01, "FI"},
    {0xFB02, "FL"}, {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
};

// Reads seq[0] unchecked, so seq must not be empty. The lead byte keeps 5, 4 or 3 bits for a 2-,
// 3- or 4-byte sequence, and each continuation byte adds 6 more: bytes 0xC3 0xA9 give (0x03 << 6)
// | 0x29 = 0xE9.
char32_t DecodeSequence(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  char32_t cp = seq.size() == 2 ? (b0 & 0x1F) : seq.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < seq.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  }
  return cp;
}

// Has one entry per enumeration declared in vocabulary.h, in the same order; an enumeration added
// there is not returned by AllEnumTypes until it is listed here too.
constexpr EnumType const* kAll[] = {
    &kSpanKind,     &kStatusCode,    &kProtocol,          &kDirection,
    &kModality,     &kCaptureSource, &kParentSource,      &kLinkReason,
    &kSnapshotType, &kOperationName, &kToolExecutionType, &kLimitation,
};

}  // namespace

std::span<const EnumType* const> AllEnumTypes() { return kAll; }

std::string proto_name(std::string_view prefix, std::string_view host_value) {
  std::string out;
  // Reserves enough for the all-ASCII case; a character that expands to more bytes than it had
  // only makes the string grow.
  out.reserve(prefix.size() + 1 + host_value.size());
  out.append(prefix);
  out.push_back('_');
  std::size_t i = 0;
  while (i < host_value.size()) {
    const char c = host_value[i];
    if (IsAscii(c)) {
      out.push_back(AsciiUpper(c));
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(host_value.substr(i));
    if (n == 0) {  // not UTF-8: keep the byte, it matches nothing
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view seq = host_value.substr(i, n);
    const char32_t cp = DecodeSequence(seq);
    std::string_view upper = seq;
    // The loop does not stop at a match, but each code point is listed once, so at most one entry
    // matches; an unlisted character keeps its original bytes.
    for (const auto& special : kAsciiUpperForms) {
      if (special.code_point == cp) upper = special.upper;
    }
    out.append(upper);
    i += n;
  }
  return out;
}

namespace {

// Whether `name` is PREFIX "_" followed by the ASCII text `host_value`
// upper-cased: proto_name's result compared without building it.
bool NameMatchesAscii(std::string_view name, std::string_view prefix,
                      std::string_view host_value) {
  // The length test comes first, so the loop below indexes rest within bounds. For example, prefix
  // "SPAN_KIND" and host "client" need a 16-byte name, and "SPAN_KIND_CLIENT" has that length and
  // matches.
  if (name.size() != prefix.size() + 1 + host_value.size() || !name.starts_with(prefix) ||
      name[prefix.size()] != '_') {
    return false;
  }
  const std::string_view rest = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < host_value.size(); ++i) {
    if (rest[i] != AsciiUpper(host_value[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> ToProto(const EnumType& type, std::string_view host_value) {
  // Host values are ASCII words on every span; only other text needs the
  // full case mapping.
  if (IsAscii(host_value)) {
    // The first value whose name matches wins; this path builds no string, so a miss costs no
    // allocation.
    for (const EnumValue& v : type.values) {
      if (NameMatchesAscii(v.name, type.prefix, host_value)) return v.number;
    }
    return std::nullopt;
  }
  const std::string candidate = proto_name(type.prefix, host_value);
  for (const EnumValue& v : type.values) {
    if (v.name == candidate) return v.number;
  }
  return std::nullopt;
}

std::string HostName(const EnumType& type, std::int32_t number) {
  // Gives "" even though every table lists a value 0, and ToProto("") finds nothing, since no
  // value name is the prefix and '_' alone.
  if (number == 0) return "";
  for (const EnumValue& v : type.values) {
    if (v.number != number) continue;
    std::string_view rest = v.name;
    // The prefix is stripped only when '_' and more text follow it; otherwise the whole name is
    // lower-cased. For example, PROTOCOL_GRPC (2) gives "grpc".
    if (rest.size() > type.prefix.size() && rest.starts_with(type.prefix) &&
        rest[type.prefix.size()] == '_') {
      rest.remove_prefix(type.prefix.size() + 1);
    }
    return AsciiLowercase(rest);
  }
  // For example, 77 in Protocol gives "protocol_unrecognized_77"; a negative number keeps its
  // minus sign from std::to_string.
  std::string out = AsciiLowercase(type.prefix);
  out.append("_unrecognized_");
  out.append(std::to_string(number));
  return out;
}

// An empty or unlisted host value yields nullopt.
std::optional<std::int32_t> span_kind_to_proto(std::string_view v) { return ToProto(kSpanKind, v); }
std::optional<std::int32_t> status_code_to_proto(std::string_view v) {
  return ToProto(kStatusCode, v);
}
std::optional<std::int32_t> capture_source_to_proto(std::string_view v) {
  return ToProto(kCaptureSource, v);
}
std::optional<std::int32_t> protocol_to_proto(std::string_view v) { return ToProto(kProtocol, v); }
std::optional<std::int32_t> direction_to_proto(std::string_view v) {
  return ToProto(kDirection, v);
}
std::optional<std::int32_t> modality_to_proto(std::string_view v) { return ToProto(kModality, v); }
std::optional<std::int32_t> parent_source_to_proto(std::string_view v) {
  return ToProto(kParentSource, v);
}
std::optional<std::int32_t> link_reason_to_proto(std::string_view v) {
  return ToProto(kLinkReason, v);
}
std::optional<std::int32_t> snapshot_type_to_proto(std::string_view v) {
  return ToProto(kSnapshotType, v);
}
std::optional<std::int32_t> limitation_to_proto(std::string_view v) {
  return ToProto(kLimitation, v);
}
std::optional<std::int32_t> operation_name_to_proto(std::string_view v) {
  return ToProto(kOperationName, v);
}
std::optional<std::int32_t> tool_execution_type_to_proto(std::string_view v) {
  return ToProto(kToolExecutionType, v);
}

// Only five enumerations have a number-to-name wrapper; any other goes through HostName with its
// EnumType.
std::string protocol_name(std::int32_t n) { return HostName(kProtocol, n); }
std::string limitation_name(std::int32_t n) { return HostName(kLimitation, n); }
std::string link_reason_name(std::int32_t n) { return HostName(kLinkReason, n); }
std::string parent_source_name(std::int32_t n) { return HostName(kParentSource, n); }
std::string capture_source_name(std::int32_t n) { return HostName(kCaptureSource, n); }

}  // namespace nimbet::vocabulary
