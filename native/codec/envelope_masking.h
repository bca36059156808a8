// PII masking of a capture envelope: every string and bytes field of the
// envelope messages through the PII engine (codec/masking.h lists the few
// that never are), and on each span whose text changed the mark
// capture_integrity.redacted = true.
//
// No state; touches only the envelope it is given and the shared, immutable
// engine, so it runs with the interpreter lock released.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "codec/envelope.h"
#include "common/result.h"
#include "pii/engine.h"

namespace nimbet::envelope {

// Applies the mode rule (pii/mode.h), then mask_envelope when masking. Fails
// only as the mode rule does, before anything is changed.
Result<void> pii_apply_envelope(Envelope& envelope, std::string_view pii_mode,
                                std::span<const std::string> pii_disabled);

// Masks the header, item headers, spans and state snapshots. A span where
// anything changed gets capture_integrity.redacted = true (created with zero
// values when absent); other spans are left exactly as they were. Snapshots,
// headers and item headers are masked but never marked.
void mask_envelope(const pii::PiiEngine& engine, Envelope& envelope);

// Masks strings and UTF-8 bytes inside `value`, through arrays and key-value
// lists (values only, keys untouched). Returns whether anything changed.
bool mask_any(const pii::PiiEngine& engine, AnyValue& value);

// The span's mark, applied by the walk when its text changed.
void MarkMasked(Span& span);

}  // namespace nimbet::envelope
