/*
 * Envelope-side entry points over the generic masking walk: the mode rule picks an engine or none,
 * the walk in codec/masking.h masks the envelope, and MarkMasked is the hook it calls on each
 * changed span.
 */
#include "codec/envelope_masking.h"

#include "codec/masking.h"
#include "pii/mode.h"

namespace nimbet::envelope {

void MarkMasked(Span& span) {
  if (!span.capture_integrity) span.capture_integrity.emplace();
  span.capture_integrity->redacted = true;
}

Result<void> pii_apply_envelope(Envelope& envelope, std::string_view pii_mode,
                                std::span<const std::string> pii_disabled) {
  auto engine = pii::EngineForMode(pii_mode, pii_disabled);
  if (!engine) return std::unexpected(engine.error());
  // A successful mode rule that yields no engine leaves the envelope untouched and still succeeds.
  if (*engine) mask_envelope(**engine, envelope);
  return {};
}

void mask_envelope(const pii::PiiEngine& engine, Envelope& envelope) {
  masking::MaskMessage(engine, envelope);
}

bool mask_any(const pii::PiiEngine& engine, AnyValue& value) {
  return masking::MaskAnyValue(engine, value);
}

}  // namespace nimbet::envelope
