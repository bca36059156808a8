// Fuzz target: proto3 decoding of the nimbet.v1 Envelope.
//
// Invariants: whatever decodes re-encodes to bytes that decode again and
// re-encode to the same bytes (encode(decode(x)) is a fixed point, so it
// decodes to the same message), and a decode failure carries the decode-error
// prefix.
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/envelope.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = nimbet::envelope::ParseEnvelope(bytes);
  if (!message) {
    FUZZ_CHECK(message.error().message.starts_with("failed to decode Protobuf message: "));
    return 0;
  }
  const std::string encoded = nimbet::envelope::SerializeEnvelope(*message);
  auto again = nimbet::envelope::ParseEnvelope(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(nimbet::envelope::SerializeEnvelope(*again) == encoded);
  return 0;
}
