/*
 * Names wire types for decode error messages, spelled as the enumerators are.
 */
#include "codec/wire.h"

namespace nimbet::proto {

std::string_view WireTypeName(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached by any value outside the six enumerators.
  return "Unknown";
}

}  // namespace nimbet::proto
