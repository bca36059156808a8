// Coverage of the PII walks, derived from the message descriptions rather
// than from a list of fields: every string and bytes field the descriptions
// declare, at every place it can occur, is filled with a finding; after the
// walk each must be masked unless masking::kNeverMasked lists it, and each
// listed one must be untouched. A new text field that the walk skipped, or a
// list entry that names no field, fails here.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec/envelope.h"
#include "codec/envelope_masking.h"
#include "codec/masking.h"
#include "codec/otlp.h"
#include "codec/otlp/masking.h"
#include "pii/engine.h"

namespace nimbet {
namespace {

const std::string kFound = "mail a@b.io";
const std::string kMasked = "mail [EMAIL]";

const pii::PiiEngine& Engine() {
  static const std::shared_ptr<const pii::PiiEngine> engine =
      pii::engine_for({}).value_or(nullptr);
  return *engine;
}

// Each repeated message field gets this many elements, element i taking
// oneof alternative i (modulo the count), so every alternative of every oneof
// is reached; nesting stops after kDepth messages.
constexpr int kRepeat = 7;
constexpr int kDepth = 9;

using OnText = std::function<void(std::string_view message, std::string_view field, std::string&)>;

struct Visit {
  bool fill;  // create absent messages and elements on the way down
  const OnText& on_text;
};

template <class M>
void VisitMessage(M& m, int depth, int choice, const Visit& v);

template <class M, proto::Kind K, class T>
void VisitField(const proto::ScalarField<K, M, T>& f, M& m, int, int, const Visit& v) {
  if constexpr (std::is_same_v<T, codec::AttributeKey> || std::is_same_v<T, envelope::Payload>) {
    // A key may point at static text, a payload at the caller's bytes: report a copy.
    std::string text(m.*f.member);
    v.on_text(proto::Description<M>::kName, f.name, text);
    m.*f.member = std::move(text);
  } else if constexpr (K == proto::Kind::kString || K == proto::Kind::kBytes) {
    v.on_text(proto::Description<M>::kName, f.name, m.*f.member);
  }
}
template <class M, class Sub>
void VisitField(const proto::MessageField<M, Sub>& f, M& m, int depth, int choice,
                const Visit& v) {
  auto& sub = m.*f.member;
  if (v.fill && !sub && depth > 0) sub.emplace();
  if (sub) VisitMessage(*sub, depth - 1, choice, v);
}
template <class M, class Sub>
void VisitField(const proto::RepeatedMessageField<M, Sub>& f, M& m, int depth, int,
                const Visit& v) {
  auto& subs = m.*f.member;
  if (v.fill && depth > 0) subs.resize(kRepeat);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    VisitMessage(subs[i], depth - 1, static_cast<int>(i), v);
  }
}
template <class M>
void VisitField(const proto::RepeatedStringField<M>& f, M& m, int, int, const Visit& v) {
  auto& items = m.*f.member;
  if (v.fill) items = {std::string(), std::string()};
  for (std::string& s : items) v.on_text(proto::Description<M>::kName, f.name, s);
}
template <class M>
void VisitField(const proto::PackedEnumField<M>&, M&, int, int, const Visit&) {}
template <class M>
void VisitField(const proto::StringInt32MapField<M>& f, M& m, int, int, const Visit& v) {
  auto& map = m.*f.member;
  if (v.fill) map = {{kFound, 1}};
  for (auto& entry : map) {
    std::string key = entry.first;  // keys are const: report a copy
    v.on_text(proto::Description<M>::kName, f.name, key);
    EXPECT_EQ(key, entry.first);
  }
}
template <class M, class V, class... Alts>
void VisitField(const proto::OneofField<M, V, Alts...>& f, M& m, int depth, int choice,
                const Visit& v) {
  V& value = m.*f.member;
  std::size_t n = 0;
  std::apply(
      [&](const auto&... alt) {
        (
            [&](const auto& a) {
              using A = std::remove_cvref_t<decltype(a)>;
              const std::size_t position = n++;
              constexpr std::size_t index = proto::internal::AltIndex(A{});
              using Alt = std::variant_alternative_t<index, V>;
              constexpr bool is_payload = std::is_same_v<Alt, envelope::Payload>;
              constexpr bool is_text = std::is_same_v<Alt, std::string>;
              constexpr bool is_message = !is_text && !is_payload && std::is_class_v<Alt>;
              if (v.fill && position == static_cast<std::size_t>(choice) % sizeof...(Alts) &&
                  (!is_message || depth > 0)) {
                value.template emplace<index>();
              }
              if (value.index() != index) return;
              if constexpr (is_message) {
                VisitMessage(std::get<index>(value), depth - 1, choice, v);
              } else if constexpr (is_text) {
                v.on_text(proto::Description<M>::kName, a.name, std::get<index>(value));
              } else if constexpr (is_payload) {
                std::string text(std::get<index>(value));  // may view other bytes: report a copy
                v.on_text(proto::Description<M>::kName, a.name, text);
                std::get<index>(value) = std::move(text);
              }
            }(alt),
            ...);
      },
      f.alts);
}

template <class M>
void VisitMessage(M& m, int depth, int choice, const Visit& v) {
  std::apply([&](const auto&... f) { (VisitField(f, m, depth, choice, v), ...); },
             proto::Description<M>::kFields);
}

template <class M>
std::set<std::string> FillAndMask(M& m, void (*mask)(const pii::PiiEngine&, M&)) {
  const OnText fill = [](std::string_view, std::string_view, std::string& text) { text = kFound; };
  VisitMessage(m, kDepth, 0, Visit{true, fill});
  mask(Engine(), m);
  std::set<std::string> seen;
  const OnText check = [&](std::string_view message, std::string_view field, std::string& text) {
    const std::string name = std::string(message) + "." + std::string(field);
    seen.insert(name);
    if (name == "KeyValue.key" && text == "nimbet.redacted") return;  // the OTLP span mark
    if (masking::NeverMasked(message, field)) {
      EXPECT_EQ(text, kFound) << name << " is listed as never masked";
    } else {
      EXPECT_EQ(text, kMasked) << name << " is neither masked nor listed";
    }
  };
  VisitMessage(m, kDepth, 0, Visit{false, check});
  return seen;
}

TEST(MaskingCoverage, EveryTextFieldMaskedUnlessListed) {
  envelope::Envelope env;
  std::set<std::string> seen = FillAndMask(env, envelope::mask_envelope);
  otlp::ExportTraceServiceRequest request;
  std::set<std::string> otlp_seen = FillAndMask(request, otlp::mask_otlp);
  seen.insert(otlp_seen.begin(), otlp_seen.end());

  // The fill reached the fields the walks are known for, in both schemas.
  for (const char* name : {"Span.name", "AnyValue.bytes_value", "AnyValue.string_value",
                           "SdkInfo.adapters", "ToolDefinition.parameters_schema",
                           "Link.trace_state", "InstrumentationScope.version"}) {
    EXPECT_TRUE(seen.count(name)) << name;
  }
  // Every list entry names a text field that exists.
  for (std::string_view entry : masking::kNeverMasked) {
    EXPECT_TRUE(seen.count(std::string(entry))) << entry << " names no text field";
  }

  // Every span was changed, so every span carries its mark.
  int spans = 0;
  for (const auto& item : env.items) {
    if (const auto* span = std::get_if<envelope::EnvelopeItem::kSpan>(&item.payload)) {
      ++spans;
      ASSERT_TRUE(span->capture_integrity.has_value());
      EXPECT_TRUE(span->capture_integrity->redacted);
    }
  }
  EXPECT_GT(spans, 0);
  int otlp_spans = 0;
  for (const auto& rs : request.resource_spans) {
    for (const auto& ss : rs.scope_spans) {
      for (const auto& span : ss.spans) {
        ++otlp_spans;
        ASSERT_FALSE(span.attributes.empty());
        EXPECT_EQ(span.attributes.back().key, "nimbet.redacted");
      }
    }
  }
  EXPECT_GT(otlp_spans, 0);
}

}  // namespace
}  // namespace nimbet
