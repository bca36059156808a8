// PII masking of an OTLP trace export request: every string and bytes field
// of the OTLP messages through the PII engine (codec/masking.h lists the few
// that never are), and on each span whose text changed the attribute
// "nimbet.redacted" = true appended (even when one exists). Changes on
// resources and scopes mark nothing.
//
// No state; touches only the request it is given and the shared, immutable
// engine, so it runs with the interpreter lock released.
#pragma once

#include "codec/otlp.h"
#include "pii/engine.h"

namespace nimbet::otlp {

void mask_otlp(const pii::PiiEngine& engine, ExportTraceServiceRequest& request);

// Masks strings and UTF-8 bytes inside `value`, through arrays and key-value
// lists (values only, keys untouched). Returns whether anything changed.
bool mask_otlp_any(const pii::PiiEngine& engine, AnyValue& value);

// The span's mark, applied by the walk when its text changed.
void MarkMasked(Span& span);

}  // namespace nimbet::otlp
