// PII walks: which values of a capture envelope or of an OTLP trace export
// request go through the PII engine, written back in place, and the marks
// that record a change on each span.
//
// The walks keep no state and touch only the message they are given and the
// shared, immutable engine, so they may run on many threads at once (the
// codec runs them with the interpreter lock released). They use only the
// plain message structs of codec/envelope.h and codec/otlp.h, no codec
// functions.
//
// A string value is masked with PiiEngine::mask_text and replaced when that
// returned a text. A bytes value is masked the same way when it is valid
// UTF-8; other bytes are left alone and count as unchanged. Keys,
// identifiers, enumerations, numbers and booleans are never masked.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/envelope.h"
#include "codec/otlp.h"
#include "common/result.h"
#include "pii/engine.h"

namespace nimbet::pii {

// The mode rule shared by the envelope and OTLP paths:
// - "mask" (exact): the cached engine for `pii_disabled`; a PiiError fails
//   with its text.
// - "off": nullptr; `pii_disabled` is not examined.
// - anything else: fails with
//   unsupported pii_mode "<mode, quoted>" (expected "mask" or "off")
//   without examining `pii_disabled`.
// The error texts are the ValueError messages of the Python surface.
Result<std::shared_ptr<const PiiEngine>> EngineForMode(std::string_view pii_mode,
                                                       std::span<const std::string> pii_disabled);

// Applies the mode rule, then mask_envelope when masking. Fails only as
// EngineForMode does, before anything is changed.
Result<void> pii_apply_envelope(envelope::Envelope& envelope, std::string_view pii_mode,
                                std::span<const std::string> pii_disabled);

// Masks the header's text fields (never `api_key`), item header types, span
// text fields, attribute values and payloads, and state-snapshot texts. A span
// where anything changed gets capture_integrity.redacted = true (created with
// zero values when absent); other spans are left exactly as they were.
void mask_envelope(const PiiEngine& engine, envelope::Envelope& envelope);

// Masks strings and UTF-8 bytes inside `value`, through arrays and key-value
// lists (values only, keys untouched). Returns whether anything changed.
bool mask_any(const PiiEngine& engine, envelope::AnyValue& value);

// Masks resource and scope attribute values and names, schema URLs, and on
// every span its trace state, name, attribute values, events, links and
// status message. A span where anything changed gets the attribute
// "nimbet.redacted" = true appended (even if one exists); changes on
// resources and scopes mark nothing.
void mask_otlp(const PiiEngine& engine, otlp::ExportTraceServiceRequest& request);

// mask_any for OTLP values.
bool mask_otlp_any(const PiiEngine& engine, otlp::AnyValue& value);

}  // namespace nimbet::pii
