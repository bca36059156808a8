// Mapping of one nimbet.v1 capture envelope onto one OTLP trace export
// request: resource and scope from the envelope header, one OTLP span per
// envelope Span item (in item order), with the span naming rule, the kind and
// status renumbering, and the ordered attribute list the receivers see.
//
// The mapping takes the envelope over and moves identifiers, names, strings,
// byte strings and attribute lists into the request; only the literal keys
// and the resource strings are newly allocated. Payload values stay byte
// strings here (prepare.h renders them as text or Base64).
//
// Pure functions over values the caller owns; callable from any thread,
// also with the interpreter lock released. Nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope.h"
#include "codec/otlp.h"

namespace nimbet::otlp {

// Who is exporting: `language` fills "telemetry.sdk.language" and the
// "unknown_service:<language>" fallback; `scope_name` names the
// instrumentation scope.
struct SdkIdentity {
  std::string language;
  std::string scope_name;
};

// The request for `envelope`: no resource spans when the envelope holds no
// Span item; otherwise one ResourceSpans holding one ScopeSpans with one
// span per envelope Span, in item order. State snapshots, client reports and
// items without a payload are not exported.
ExportTraceServiceRequest envelope_to_traces(envelope::Envelope&& envelope,
                                             const SdkIdentity& identity);

// One envelope span as an OTLP span (name, kind, status, attributes, events,
// links), moved from `span`.
Span span(envelope::Span&& span);

// One envelope event or link, moved from. A link with a named reason gets a
// trailing "nimbet.link.reason" attribute.
Span::Event event(envelope::SpanEvent&& event);
Span::Link link(envelope::SpanLink&& link);

// Value conversion: same kind, same content; only the wire numbering
// differs between the two schemas.
KeyValue key_value(envelope::KeyValue&& kv);
AnyValue any_value(envelope::AnyValue&& value);

// A string-valued attribute.
KeyValue kv_str(codec::AttributeKey key, std::string value);

// "nimbet.limitations" with an array of string values.
KeyValue kv_strs(std::vector<std::string> values);

}  // namespace nimbet::otlp
