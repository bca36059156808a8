#include "codec/otlp/split.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "codec/message.h"
#include "codec/otlp/prepare.h"

namespace nimbet::otlp {
namespace {

// Fits `spans` under `tmpl` and hands the spans back, so a group that is too
// big can be cut without copying a span.
// A lone span is measured as the receiver measures it; a group is measured
// raw first, since splitting it costs no data.
Fit FitSpans(const Template& tmpl, std::vector<Span>& spans, std::uint64_t limit,
             codec::Gzip* gzip) {
  const Measure measure = spans.size() == 1 ? Measure::kFinal : Measure::kRawFirst;
  ExportTraceServiceRequest request = tmpl.request(std::move(spans));
  Fit result = fit(request, limit, gzip, measure);
  spans = std::move(request.resource_spans.front().scope_spans.front().spans);
  return result;
}

}  // namespace

ExportTraceServiceRequest Template::request(std::vector<Span> spans) const {
  ExportTraceServiceRequest out;
  ResourceSpans& rs = out.resource_spans.emplace_back();
  rs.resource = resource;
  rs.schema_url = resource_schema_url;
  ScopeSpans& ss = rs.scope_spans.emplace_back();
  ss.scope = scope;
  ss.schema_url = scope_schema_url;
  ss.spans = std::move(spans);
  return out;
}

Fit fit(const ExportTraceServiceRequest& request, std::uint64_t limit, codec::Gzip* gzip,
        Measure measure) {
  Fit out;
  const std::uint64_t encoded_size = proto::SizeOf(request);
  if (encoded_size > limit && (gzip == nullptr || measure == Measure::kRawFirst)) {
    out.kind = Fit::Kind::kTooBig;
    out.size = encoded_size;
    return out;
  }
  std::string encoded = proto::Encode(request);
  if (gzip == nullptr) {
    out.body = std::move(encoded);
    return out;
  }
  Result<std::string> compressed = gzip->Compress(encoded);
  if (!compressed) {
    out.kind = Fit::Kind::kFailed;
    out.error = std::move(compressed.error());
    return out;
  }
  if (compressed->size() > limit) {
    out.kind = Fit::Kind::kTooBig;
    out.size = compressed->size();
    return out;
  }
  out.body = std::move(*compressed);
  return out;
}

Result<void> emit(const Template& tmpl, std::vector<Span> spans, std::uint64_t limit,
                  codec::Gzip* gzip, Requests& out) {
  if (spans.empty()) return {};
  Fit first = FitSpans(tmpl, spans, limit, gzip);
  if (first.kind == Fit::Kind::kFits) {
    out.bodies.push_back(std::move(first.body));
    return {};
  }
  if (first.kind == Fit::Kind::kFailed) return std::unexpected(std::move(first.error));

  const std::uint64_t n = spans.size();
  if (n == 1) {
    // The payload is what makes a lone span big; the rest of the span still
    // tells the reader that the call happened.
    Span& span = spans.front();
    if (drop_payload_attributes(span.attributes) == 0) {
      // Nothing to take away: the same request would measure the same again.
      ++out.dropped;
      return {};
    }
    mark_truncated(span.attributes);
    Fit again = FitSpans(tmpl, spans, limit, gzip);
    switch (again.kind) {
      case Fit::Kind::kFits:
        out.bodies.push_back(std::move(again.body));
        return {};
      case Fit::Kind::kTooBig:
        ++out.dropped;
        return {};
      case Fit::Kind::kFailed:
        return std::unexpected(std::move(again.error));
    }
  }

  // Cut into about as many parts as the measured size asks for, in one step
  // rather than by repeated halving; groups still too big recurse.
  const std::uint64_t divisor = limit == 0 ? 1 : limit;
  std::uint64_t parts = first.size / divisor + (first.size % divisor != 0);
  parts = std::clamp<std::uint64_t>(parts, 2, n);
  const std::uint64_t chunk = n / parts + (n % parts != 0);
  for (std::uint64_t begin = 0; begin < n; begin += chunk) {
    const std::uint64_t end = std::min(n, begin + chunk);
    std::vector<Span> group(std::make_move_iterator(spans.begin() + begin),
                            std::make_move_iterator(spans.begin() + end));
    if (Result<void> r = emit(tmpl, std::move(group), limit, gzip, out); !r) return r;
  }
  return {};
}

Result<Requests> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits,
                                 bool compress) {
  std::optional<codec::Gzip> gzip;
  if (compress) gzip.emplace();
  Requests out;
  for (ResourceSpans& rs : request.resource_spans) {
    for (ScopeSpans& ss : rs.scope_spans) {
      const Template tmpl{rs.resource, rs.schema_url, ss.scope, ss.schema_url};
      Result<void> r = emit(tmpl, std::move(ss.spans), limits.max_otlp_request_bytes,
                            gzip ? &*gzip : nullptr, out);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace nimbet::otlp
