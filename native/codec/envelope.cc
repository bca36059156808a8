/*
 * Binds the envelope's serialize and parse entry points to the generic Description-driven codec.
 */
#include "codec/envelope.h"

namespace nimbet::envelope {

std::string SerializeEnvelope(const Envelope& envelope) { return proto::Encode(envelope); }

Result<Envelope> ParseEnvelope(std::string_view bytes) { return proto::Decode<Envelope>(bytes); }

}  // namespace nimbet::envelope
