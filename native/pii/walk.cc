/*
 * Masks PII in place in two telemetry shapes: the envelope format and OTLP trace export requests.
 * EngineForMode turns the mode string into an engine, or into an empty pointer for "off".
 * pii_apply_envelope hands a non-null engine to mask_envelope, which walks the header, the spans
 * and the state snapshots. String fields go through MaskString, byte fields go through only when
 * they are valid UTF-8, and attribute values go through the stack-based MaskAnyValue walk. A span
 * whose text changed is marked: envelope spans set capture_integrity->redacted, and OTLP spans get
 * a "nimbet.redacted" boolean attribute.
 */
#include "pii/walk.h"

#include <utility>
#include <vector>

#include "common/utf8.h"

namespace nimbet::pii {
namespace {

// Reports a change only when the engine returns a masked string. An empty optional leaves the text
// exactly as it was.
bool MaskString(const PiiEngine& engine, std::string& text) {
  std::optional<std::string> masked = engine.mask_text(text);
  if (!masked) return false;
  text = std::move(*masked);
  return true;
}

// Bytes that are not UTF-8 are not text to this engine: left alone.
bool MaskBytes(const PiiEngine& engine, std::string& bytes) {
  // The && short-circuits, so invalid bytes never reach the engine and count as unchanged.
  return IsValidUtf8(bytes) && MaskString(engine, bytes);
}

// Both AnyValue types share one variant layout; values nest without bound,
// so the walk keeps its own stack instead of recursing.
template <class AnyValue>
bool MaskAnyValue(const PiiEngine& engine, AnyValue& root) {
  bool changed = false;
  // Holding raw pointers into the tree is sound only because the walk rewrites strings in place
  // and never adds or removes array elements or kvlist entries. The stack is last-in first-out, so
  // the walk goes depth first.
  std::vector<AnyValue*> pending = {&root};
  while (!pending.empty()) {
    AnyValue& value = *pending.back();
    pending.pop_back();
    switch (value.value.index()) {
      case AnyValue::kString:
        changed |= MaskString(engine, std::get<AnyValue::kString>(value.value));
        break;
      case AnyValue::kBytes:
        changed |= MaskBytes(engine, std::get<AnyValue::kBytes>(value.value));
        break;
      case AnyValue::kArray:
        for (AnyValue& element : std::get<AnyValue::kArray>(value.value).values) {
          pending.push_back(&element);
        }
        break;
      case AnyValue::kKvlist:
        for (auto& entry : std::get<AnyValue::kKvlist>(value.value).values) {
          // Only values are pushed: kvlist keys are never masked, and entries without a value are
          // skipped.
          if (entry.value) pending.push_back(&*entry.value);
        }
        break;
      default:  // booleans, integers, doubles, unset
        break;
    }
  }
  return changed;
}

// As with kvlists, keys stay as they are and only present values are walked. The envelope overload
// goes through mask_any, and the OTLP overload below goes through mask_otlp_any.
bool MaskAttributes(const PiiEngine& engine, std::vector<envelope::KeyValue>& attributes) {
  bool changed = false;
  for (envelope::KeyValue& kv : attributes) {
    if (kv.value) changed |= mask_any(engine, *kv.value);
  }
  return changed;
}

bool MaskAttributes(const PiiEngine& engine, std::vector<otlp::KeyValue>& attributes) {
  bool changed = false;
  for (otlp::KeyValue& kv : attributes) {
    if (kv.value) changed |= mask_otlp_any(engine, *kv.value);
  }
  return changed;
}

// Returns nothing: header changes are not recorded anywhere, so the envelope carries no trace that
// its header was masked.
void MaskHeader(const PiiEngine& engine, envelope::EnvelopeHeader& header) {
  // api_key is the host's credential for the ingest endpoint, not captured data.
  MaskString(engine, header.event_id);
  if (header.resource) {
    MaskString(engine, header.resource->service_name);
    MaskString(engine, header.resource->release);
    MaskString(engine, header.resource->environment);
  }
  if (header.sdk) {
    envelope::SdkInfo& sdk = *header.sdk;
    for (std::string* s : {&sdk.name, &sdk.version, &sdk.python_version, &sdk.os, &sdk.arch}) {
      MaskString(engine, *s);
    }
    for (std::string& s : sdk.adapters) MaskString(engine, s);
    for (std::string& s : sdk.interceptors) MaskString(engine, s);
    MaskString(engine, sdk.otel_semconv_version);
    MaskString(engine, sdk.shell);
  }
}

bool MaskTransport(const PiiEngine& engine, envelope::TransportAttributes& t) {
  // Every later line uses |= rather than ||, so each field is masked even after an earlier one
  // already reported a change.
  bool changed = MaskString(engine, t.connection_id);
  if (t.http) {
    changed |= MaskString(engine, t.http->method);
    changed |= MaskString(engine, t.http->url);
  }
  if (t.grpc) {
    changed |= MaskString(engine, t.grpc->service);
    changed |= MaskString(engine, t.grpc->method);
    changed |= MaskString(engine, t.grpc->encoding);
    changed |= MaskString(engine, t.grpc->decoded_payload);
  }
  if (t.websocket) changed |= MaskString(engine, t.websocket->direction);
  if (t.mcp) {
    changed |= MaskString(engine, t.mcp->rpc_method);
    changed |= MaskString(engine, t.mcp->rpc_id);
  }
  if (t.sse) changed |= MaskString(engine, t.sse->event_type);
  if (t.a2a) {
    changed |= MaskString(engine, t.a2a->task_id);
    changed |= MaskString(engine, t.a2a->transport);
  }
  changed |= MaskString(engine, t.request_blob_ref);
  changed |= MaskString(engine, t.response_blob_ref);
  return changed;
}

// changed gathers every masked text field of the span, including its transport, so a single
// redacted field is enough to flag the whole span.
void MaskSpan(const PiiEngine& engine, envelope::Span& span) {
  // Identifiers, kinds, times, counts, the port, capture sources and every
  // enumeration stay as they are: they are not free text.
  bool changed = MaskString(engine, span.name);
  if (span.status) changed |= MaskString(engine, span.status->message);
  changed |= MaskAttributes(engine, span.extra);
  for (envelope::SpanEvent& event : span.events) {
    changed |= MaskString(engine, event.name);
    changed |= MaskAttributes(engine, event.attributes);
  }
  for (envelope::SpanLink& link : span.links) changed |= MaskAttributes(engine, link.attributes);
  changed |= MaskBytes(engine, span.input_data);
  changed |= MaskBytes(engine, span.output_data);
  if (span.transport) changed |= MaskTransport(engine, *span.transport);
  changed |= MaskString(engine, span.error_type);
  changed |= MaskString(engine, span.server_address);
  changed |= MaskString(engine, span.workflow_name);
  if (span.call_site) {
    changed |= MaskString(engine, span.call_site->file);
    changed |= MaskString(engine, span.call_site->function);
    changed |= MaskString(engine, span.call_site->module);
  }
  if (span.conversation) {
    changed |= MaskString(engine, span.conversation->conversation_id);
    changed |= MaskString(engine, span.conversation->session_id);
  }
  if (span.correlation) {
    changed |= MaskString(engine, span.correlation->operation_id);
    changed |= MaskString(engine, span.correlation->request_id);
    changed |= MaskString(engine, span.correlation->attempt_id);
  }
  // capture_integrity is created only when something changed, so an untouched span keeps it absent
  // instead of gaining an empty record.
  if (!changed) return;
  if (!span.capture_integrity) span.capture_integrity.emplace();
  span.capture_integrity->redacted = true;
}

// Snapshots have no redaction flag, so the results of these calls are discarded.
void MaskSnapshot(const PiiEngine& engine, envelope::StateSnapshot& snapshot) {
  MaskAttributes(engine, snapshot.attributes);
  MaskBytes(engine, snapshot.conversation_state);
  for (envelope::InputRef& ref : snapshot.input_refs) {
    MaskString(engine, ref.key);
    MaskString(engine, ref.content_hash);
    MaskString(engine, ref.blob_ref);
  }
  if (snapshot.tool_definitions) {
    for (envelope::ToolDefinition& tool : snapshot.tool_definitions->tools) {
      MaskString(engine, tool.name);
      MaskString(engine, tool.description);
      MaskBytes(engine, tool.parameters_schema);
      MaskString(engine, tool.version);
      MaskString(engine, tool.type);
      MaskString(engine, tool.hash);
    }
    MaskString(engine, snapshot.tool_definitions->set_hash);
  }
}

void MaskOtlpSpan(const PiiEngine& engine, otlp::Span& span) {
  bool changed = MaskString(engine, span.trace_state);
  changed |= MaskString(engine, span.name);
  changed |= MaskAttributes(engine, span.attributes);
  for (otlp::Span::Event& event : span.events) {
    changed |= MaskString(engine, event.name);
    changed |= MaskAttributes(engine, event.attributes);
  }
  for (otlp::Span::Link& link : span.links) {
    changed |= MaskString(engine, link.trace_state);
    changed |= MaskAttributes(engine, link.attributes);
  }
  if (span.status) changed |= MaskString(engine, span.status->message);
  // The mark is appended after masking, so its own key and value never pass through the engine.
  // Each call that changes something appends another mark, and nothing checks for one already
  // there.
  if (!changed) return;
  otlp::KeyValue mark;
  mark.key = "nimbet.redacted";
  mark.value.emplace().value.emplace<otlp::AnyValue::kBool>(true);
  span.attributes.push_back(std::move(mark));
}

}  // namespace

// "mask" builds an engine that leaves out the disabled kinds. "off" succeeds with a null pointer
// that callers must test. Any other mode fails with the mode quoted in the message.
Result<std::shared_ptr<const PiiEngine>> EngineForMode(std::string_view pii_mode,
                                                       std::span<const std::string> pii_disabled) {
  if (pii_mode == "mask") {
    auto engine = engine_for(pii_disabled);
    // The engine's error is flattened to its text so it fits this function's Result.
    if (!engine) return Fail(engine.error().Text());
    return *engine;
  }
  if (pii_mode == "off") return std::shared_ptr<const PiiEngine>();
  return Fail("unsupported pii_mode " + QuoteName(pii_mode) + " (expected \"mask\" or \"off\")");
}

Result<void> pii_apply_envelope(envelope::Envelope& envelope, std::string_view pii_mode,
                                std::span<const std::string> pii_disabled) {
  auto engine = EngineForMode(pii_mode, pii_disabled);
  if (!engine) return std::unexpected(engine.error());
  // A null engine means masking is off: the envelope is left untouched and the call still
  // succeeds.
  if (*engine) mask_envelope(**engine, envelope);
  return {};
}

// Only each item's header type is masked. Payloads that are neither spans nor state snapshots pass
// through unchanged.
void mask_envelope(const PiiEngine& engine, envelope::Envelope& envelope) {
  if (envelope.header) MaskHeader(engine, *envelope.header);
  for (envelope::EnvelopeItem& item : envelope.items) {
    if (item.header) MaskString(engine, item.header->type);
    if (auto* span = std::get_if<envelope::EnvelopeItem::kSpan>(&item.payload)) {
      MaskSpan(engine, *span);
    } else if (auto* snapshot =
                   std::get_if<envelope::EnvelopeItem::kStateSnapshot>(&item.payload)) {
      MaskSnapshot(engine, *snapshot);
    }
  }
}

bool mask_any(const PiiEngine& engine, envelope::AnyValue& value) {
  return MaskAnyValue(engine, value);
}

void mask_otlp(const PiiEngine& engine, otlp::ExportTraceServiceRequest& request) {
  for (otlp::ResourceSpans& rs : request.resource_spans) {
    // Changes to resource and scope fields leave no mark; only spans are flagged, by MaskOtlpSpan.
    if (rs.resource) MaskAttributes(engine, rs.resource->attributes);
    MaskString(engine, rs.schema_url);
    for (otlp::ScopeSpans& ss : rs.scope_spans) {
      if (ss.scope) {
        MaskString(engine, ss.scope->name);
        MaskString(engine, ss.scope->version);
        MaskAttributes(engine, ss.scope->attributes);
      }
      MaskString(engine, ss.schema_url);
      for (otlp::Span& span : ss.spans) MaskOtlpSpan(engine, span);
    }
  }
}

bool mask_otlp_any(const PiiEngine& engine, otlp::AnyValue& value) {
  return MaskAnyValue(engine, value);
}

}  // namespace nimbet::pii
