// The PII walk over a described message: every string and bytes field that
// `Description<M>` declares goes through the PII engine, except the fields
// named in `kNeverMasked`. A field added to a message is therefore masked
// unless someone lists it here on purpose.
//
// Rules by field kind (the same for the envelope and the OTLP messages):
// - string: PiiEngine::mask_text; the masked text replaces the value.
// - bytes: masked like a string when the content is valid UTF-8; other bytes
//   are not text to the engine and are left alone (unchanged).
// - repeated strings: each element; embedded messages, repeated messages and
//   oneof members: walked when present; numbers, booleans, enumerations: never.
// - AnyValue: walked with its own stack (values nest without bound), strings
//   and bytes at every depth, key-value lists by value only.
//
// A schema may mark a message whose walk changed something: `MarkMasked(M&)`
// found by argument-dependent lookup (the envelope span records `redacted`,
// the OTLP span gets an attribute). Changes inside a message without a mark
// count towards the enclosing message's mark.
//
// The walk keeps no state and touches only the message it is given and the
// shared, immutable engine: callable from many threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codec/message.h"
#include "codec/payload.h"
#include "common/utf8.h"
#include "pii/engine.h"

namespace nimbet::masking {

// "Message.field" (message name as its description gives it, for both
// schemas): identifiers, keys and credentials, which are not captured text.
inline constexpr std::string_view kNeverMasked[] = {
    // The host's credential for the ingest endpoint.
    "EnvelopeHeader.api_key",
    // Raw identifiers (envelope and OTLP spans, links, snapshots).
    "Span.trace_id",
    "Span.span_id",
    "Span.parent_span_id",
    "SpanLink.trace_id",
    "SpanLink.span_id",
    "Link.trace_id",
    "Link.span_id",
    "StateSnapshot.trace_id",
    "StateSnapshot.span_id",
    "CorrelationInfo.active_span_id_at_capture",
    // Attribute keys name the data; only values carry it.
    "KeyValue.key",
    // Counters keyed by the SDK's own event categories.
    "ClientReport.discarded_events",
};

constexpr bool NeverMasked(std::string_view message, std::string_view field) {
  for (std::string_view entry : kNeverMasked) {
    if (entry.size() == message.size() + 1 + field.size() && entry.starts_with(message) &&
        entry[message.size()] == '.' && entry.ends_with(field)) {
      return true;
    }
  }
  return false;
}

// `Text` is a std::string or an envelope::Payload: a viewed payload is read
// where it lies, and only a rewrite is stored (the payload then owns it).
template <class Text>
bool MaskString(const pii::PiiEngine& engine, Text& text) {
  std::optional<std::string> masked = engine.mask_text(text);
  if (!masked) return false;
  text = std::move(*masked);
  return true;
}

// Bytes that are not UTF-8 are not text to the engine: left alone.
template <class Text>
bool MaskBytes(const pii::PiiEngine& engine, Text& bytes) {
  return IsValidUtf8(bytes) && MaskString(engine, bytes);
}

// Both AnyValue types share one variant layout (kString ... kKvlist).
template <class Any>
concept AnyValueLike = requires { Any::kKvlist; };

template <AnyValueLike Any>
bool MaskAnyValue(const pii::PiiEngine& engine, Any& root) {
  bool changed = false;
  std::vector<Any*> pending = {&root};
  while (!pending.empty()) {
    Any& value = *pending.back();
    pending.pop_back();
    switch (value.value.index()) {
      case Any::kString:
        changed |= MaskString(engine, std::get<Any::kString>(value.value));
        break;
      case Any::kBytes:
        changed |= MaskBytes(engine, std::get<Any::kBytes>(value.value));
        break;
      case Any::kArray:
        for (Any& element : std::get<Any::kArray>(value.value).values) pending.push_back(&element);
        break;
      case Any::kKvlist:
        static_assert(NeverMasked("KeyValue", "key"));
        for (auto& entry : std::get<Any::kKvlist>(value.value).values) {
          if (entry.value) pending.push_back(&*entry.value);
        }
        break;
      default:  // booleans, integers, doubles, unset
        break;
    }
  }
  return changed;
}

template <class M>
bool MaskMessage(const pii::PiiEngine& engine, M& m);

namespace internal {

using proto::Kind;

template <Kind K, class T>
bool MaskScalar(const pii::PiiEngine& engine, T& v) {
  if constexpr (K == Kind::kString) {
    return MaskString(engine, v);
  } else if constexpr (K == Kind::kBytes) {
    return MaskBytes(engine, v);
  } else {
    return false;
  }
}

template <Kind K, class M, class T>
bool MaskValue(const pii::PiiEngine& engine, const proto::ScalarField<K, M, T>& f, M& m) {
  return MaskScalar<K>(engine, m.*f.member);
}
template <class M, class Sub>
bool MaskValue(const pii::PiiEngine& engine, const proto::MessageField<M, Sub>& f, M& m) {
  auto& v = m.*f.member;
  return v && MaskMessage(engine, *v);
}
template <class M, class Sub>
bool MaskValue(const pii::PiiEngine& engine, const proto::RepeatedMessageField<M, Sub>& f, M& m) {
  bool changed = false;
  for (Sub& sub : m.*f.member) changed |= MaskMessage(engine, sub);
  return changed;
}
template <class M>
bool MaskValue(const pii::PiiEngine& engine, const proto::RepeatedStringField<M>& f, M& m) {
  bool changed = false;
  for (std::string& s : m.*f.member) changed |= MaskString(engine, s);
  return changed;
}
template <class M>
bool MaskValue(const pii::PiiEngine&, const proto::PackedEnumField<M>&, M&) {
  return false;
}
template <class M>
bool MaskValue(const pii::PiiEngine&, const proto::StringInt32MapField<M>&, M&) {
  // Map keys cannot be rewritten in place; such a field must be listed.
  static_assert(sizeof(M) == 0, "a map<string,...> field must be in kNeverMasked");
  return false;
}

template <class M, std::size_t I, Kind K, class V>
bool MaskAlt(const pii::PiiEngine& engine, const proto::ScalarAlt<I, K>& alt, V& v) {
  if constexpr (K == Kind::kString || K == Kind::kBytes) {
    return v.index() == I && MaskScalar<K>(engine, std::get<I>(v));
  } else {
    static_cast<void>(alt);
    return false;
  }
}
template <class M, std::size_t I, class Sub, class V>
bool MaskAlt(const pii::PiiEngine& engine, const proto::MessageAlt<I, Sub>&, V& v) {
  return v.index() == I && MaskMessage(engine, std::get<I>(v));
}

// One field (or oneof member) at index I of M's description, skipped at
// compile time when it is listed.
template <class M, std::size_t I>
bool MaskFieldAt(const pii::PiiEngine& engine, M& m) {
  constexpr auto& f = std::get<I>(proto::Description<M>::kFields);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (requires { f.alts; }) {
    auto& v = m.*f.member;
    constexpr std::size_t n = std::tuple_size_v<decltype(F::alts)>;
    return [&]<std::size_t... J>(std::index_sequence<J...>) {
      bool changed = false;
      ((changed |= [&] {
         constexpr auto& alt = std::get<J>(f.alts);
         if constexpr (NeverMasked(proto::Description<M>::kName, alt.name)) {
           return false;
         } else {
           return MaskAlt<M>(engine, alt, v);
         }
       }()),
       ...);
      return changed;
    }(std::make_index_sequence<n>{});
  } else if constexpr (NeverMasked(proto::Description<M>::kName, f.name)) {
    return false;
  } else {
    return MaskValue(engine, f, m);
  }
}

template <class M>
bool MaskFields(const pii::PiiEngine& engine, M& m) {
  constexpr std::size_t n = std::tuple_size_v<decltype(proto::Description<M>::kFields)>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool changed = false;
    ((changed |= MaskFieldAt<M, I>(engine, m)), ...);
    return changed;
  }(std::make_index_sequence<n>{});
}

}  // namespace internal

// Masks every unlisted string and bytes field inside `m`, then, when
// something changed and the schema gives M a mark, marks it. Returns whether
// anything changed.
template <class M>
bool MaskMessage(const pii::PiiEngine& engine, M& m) {
  if constexpr (AnyValueLike<M>) {
    return MaskAnyValue(engine, m);
  } else {
    const bool changed = internal::MaskFields(engine, m);
    if constexpr (requires { MarkMasked(m); }) {
      if (changed) MarkMasked(m);
    }
    return changed;
  }
}

}  // namespace nimbet::masking
