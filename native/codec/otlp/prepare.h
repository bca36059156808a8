// Preparation of a mapped OTLP request for sending: optional PII masking, a
// size cap on every span, event and link attribute value (recording the cut
// on the span), and the rendering of every byte-string value as text or
// Base64, plus the payload removal the splitter uses on oversized spans.
//
// Receivers bound single attribute values and show text to people; the
// envelope carries payloads as raw bytes of any size. The cap is computed
// against the final rendering, so a value never exceeds the cap once it is
// text, and nothing is rendered twice.
//
// All steps work in place on values the caller owns; callable from any
// thread, also with the interpreter lock released. Only the PII mode step
// can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope.h"
#include "codec/otlp.h"
#include "common/limits.h"
#include "common/result.h"

namespace nimbet::otlp {

// The limitation name recorded on a span whose attribute values were cut.
inline constexpr std::string_view kAttributeTruncated = "otlp_attribute_truncated";

// Maps `envelope` (identity "python" / "nimbet.python"), applies the PII
// mode ("mask" or "off"), caps attribute values at
// `limits.max_otlp_attribute_bytes` and renders byte strings. Fails with the
// unsupported-mode or category error text (raised as ValueError by the
// binding); the mapped request is discarded then.
Result<ExportTraceServiceRequest> otlp_request(envelope::Envelope&& envelope,
                                               std::string_view pii_mode,
                                               std::span<const std::string> pii_disabled,
                                               const Limits& limits);

// Caps every span, event and link attribute value with cap_any and marks
// each span one of whose values was cut. Resource and scope attributes are
// left whole.
void cap_attribute_values(ExportTraceServiceRequest& request, std::uint64_t cap);

// Shortens `value` so that its final rendering fits `cap` bytes; returns
// whether it was shortened. Strings are cut on a UTF-8 character boundary;
// byte strings as their rendering (text or Base64, see strip_any) requires.
// Arrays and key-value lists are capped leaf by leaf.
bool cap_any(AnyValue& value, std::uint64_t cap);

// Records kAttributeTruncated in the span's "nimbet.limitations" (appended
// once; the attribute is created or replaced when it is not an array).
void mark_truncated(std::vector<KeyValue>& span_attributes);

// Renders the byte-string values of every resource, scope, span, event and
// link attribute list (strip_kvs).
void strip_bytes_values(ExportTraceServiceRequest& request);

// Renders the byte-string values of one attribute list. Every KEY whose
// value was a byte string loses any earlier "KEY.encoding" attribute, and
// each Base64-rendered KEY gets a trailing "KEY.encoding" = "base64".
void strip_kvs(std::vector<KeyValue>& attributes);

// How strip_any rendered one value.
enum class Rendering { kNotBytes, kText, kBase64 };

// A byte string becomes a string value: its text when it is valid UTF-8
// without control bytes other than tab, line feed and carriage return,
// otherwise its Base64 encoding. Arrays recurse (no markers for elements),
// key-value lists go through strip_kvs, other values stay. Returns how the
// value itself was rendered.
Rendering strip_any(AnyValue& value);

// Removes "nimbet.input_data", "nimbet.output_data",
// "gen_ai.tool.call.arguments", "gen_ai.tool.call.result" and their
// ".encoding" markers, keeping the order of the rest. Returns how many
// attributes were removed.
std::size_t drop_payload_attributes(std::vector<KeyValue>& span_attributes);

}  // namespace nimbet::otlp
