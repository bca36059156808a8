/*
 * Out-of-line helpers of the schema-driven decoder: kind names for reflection, the decode-error
 * text, and the key, length-prefix and skip readers that the header's merge templates call. Each
 * reader records its fault with Decoder::Fail and returns false, so callers return at once and the
 * unwinding merge functions add the field path. ReadKey and ReadLengthDelimited move the cursor
 * back to where their input began when they reject it.
 */
#include "codec/message.h"

namespace nimbet::proto {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kBool:
      return "bool";
    case Kind::kEnum:
      return "enum";
    case Kind::kFixed32:
      return "fixed32";
    case Kind::kFixed64:
      return "fixed64";
    case Kind::kFloat:
      return "float";
    case Kind::kDouble:
      return "double";
  }
  // Reached only for a value cast into Kind outside its named enumerators, since each enumerator
  // returns above.
  return "";
}

// Elements come out in the order they were added, innermost first: with path A.x then B.y and
// fault "buffer underflow", the text is "failed to decode Protobuf message: A.x: B.y: buffer
// underflow".
std::string Decoder::ErrorText() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    text.append(message);
    text.push_back('.');
    text.append(field);
    text.append(": ");
  }
  text.append(fault_);
  return text;
}

bool ReadKey(Decoder& d, std::uint32_t& number, WireType& type) {
  Reader& r = d.reader;
  const std::uint8_t* start = r.pos;
  std::uint64_t key;
  if (!ReadVarint(r, key)) return d.Fail("invalid varint");
  // The checks below leave the cursor where the key began.
  if (key > UINT32_MAX) {
    r.pos = start;
    return d.Fail("invalid key value: " + std::to_string(key));
  }
  // The low three bits are the wire type and the rest the field number: key 0x0A gives field 1,
  // wire type 2. Wire types 6 and 7 do not exist.
  const std::uint64_t wire = key & 7;
  if (wire > 5) {
    r.pos = start;
    return d.Fail("invalid wire type value: " + std::to_string(wire));
  }
  // Field number 0 is reserved and never valid on the wire.
  if ((key >> 3) == 0) {
    r.pos = start;
    return d.Fail("invalid tag value: 0");
  }
  number = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wire);
  return true;
}

bool CheckWireType(Decoder& d, WireType expected, WireType actual) {
  if (expected == actual) return true;
  std::string text = "invalid wire type: ";
  text.append(WireTypeName(actual));
  text.append(" (expected ");
  text.append(WireTypeName(expected));
  text.push_back(')');
  return d.Fail(std::move(text));
}

bool ReadLengthDelimited(Decoder& d, std::string_view& bytes) {
  Reader& r = d.reader;
  const std::uint8_t* start = r.pos;
  std::uint64_t length;
  if (!ReadVarint(r, length)) return d.Fail("invalid varint");
  if (length > r.remaining()) {
    r.pos = start;
    return d.Fail("buffer underflow");
  }
  // The view points into the decoder's input and is valid only as long as that input.
  bytes = std::string_view(reinterpret_cast<const char*>(r.pos), length);
  r.pos += length;
  return true;
}

bool SkipField(Decoder& d, WireType type, std::uint32_t number, int depth) {
  // The reference decoder counts a skipped field as one level of nesting, so
  // nothing can be skipped inside a message at the deepest allowed level.
  if (depth == 0) return d.Fail("recursion limit reached");
  Reader& r = d.reader;
  std::uint64_t length = 0;
  // Fixed kinds and length-delimited values set `length` to the bytes to skip; varints and groups
  // are consumed in the switch and leave it 0, so the check below passes for them.
  switch (type) {
    case WireType::kVarint: {
      std::uint64_t ignored;
      if (!ReadVarint(r, ignored)) return d.Fail("invalid varint");
      break;
    }
    case WireType::kThirtyTwoBit:
      length = 4;
      break;
    case WireType::kSixtyFourBit:
      length = 8;
      break;
    case WireType::kLengthDelimited:
      if (!ReadVarint(r, length)) return d.Fail("invalid varint");
      break;
    case WireType::kStartGroup:
      // A group ends at an end-group key with the same number; nested fields are skipped with one
      // level less allowance, so deep groups hit the recursion limit.
      for (;;) {
        std::uint32_t inner_number;
        WireType inner_type;
        if (!ReadKey(d, inner_number, inner_type)) return false;
        if (inner_type == WireType::kEndGroup) {
          if (inner_number != number) return d.Fail("unexpected end group tag");
          break;
        }
        if (!SkipField(d, inner_type, inner_number, depth - 1)) return false;
      }
      break;
    case WireType::kEndGroup:
      return d.Fail("unexpected end group tag");
  }
  // Unlike ReadKey, this failure does not rewind the cursor.
  if (length > r.remaining()) return d.Fail("buffer underflow");
  r.pos += length;
  return true;
}

}  // namespace nimbet::proto
