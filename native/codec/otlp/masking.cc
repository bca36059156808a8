/*
 * Forwards masking of OTLP requests and values to the shared walk in codec/masking.h, and builds
 * the span mark that appends "nimbet.redacted" = true.
 */
#include "codec/otlp/masking.h"

#include <utility>

#include "codec/masking.h"

namespace nimbet::otlp {

void MarkMasked(Span& span) {
  KeyValue mark;
  mark.key = codec::AttributeKey::Static("nimbet.redacted");
  // Engages the empty optional value first, then stores true in its bool alternative.
  mark.value.emplace().value.emplace<AnyValue::kBool>(true);
  span.attributes.push_back(std::move(mark));
}

void mask_otlp(const pii::PiiEngine& engine, ExportTraceServiceRequest& request) {
  masking::MaskMessage(engine, request);
}

bool mask_otlp_any(const pii::PiiEngine& engine, AnyValue& value) {
  return masking::MaskAnyValue(engine, value);
}

}  // namespace nimbet::otlp
