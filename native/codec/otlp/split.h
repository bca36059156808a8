// Cutting one prepared OTLP request into request bodies that each fit the
// receiver's size limit as the receiver measures it (after compression when
// compression is on). A receiver rejects an oversized body whole, losing
// every span in it, so an oversized batch is cut in proportion to how far it
// is over; a span that cannot fit alone is sent without its payload, and
// when even that does not fit it is dropped and counted for the caller to
// report.
//
// Callable from any thread, also with the interpreter lock released; each
// call owns its request, its compressor and its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/otlp.h"
#include "common/limits.h"
#include "common/result.h"

namespace nimbet::otlp {

// The bodies, in emission order (each a complete ExportTraceServiceRequest
// encoding, gzip-compressed when compression is on), and the number of
// spans that did not fit even alone without their payload.
struct Requests {
  std::vector<std::string> bodies;
  std::uint64_t dropped = 0;
};

// What every body cut from one scope's spans shares.
struct Template {
  std::optional<Resource> resource;
  std::string resource_schema_url;
  std::optional<InstrumentationScope> scope;
  std::string scope_schema_url;

  // One resource spans entry with one scope spans entry holding `spans`.
  ExportTraceServiceRequest request(std::vector<Span> spans) const;
};

// Outcome of measuring one candidate request.
struct Fit {
  enum class Kind { kFits, kTooBig, kFailed };
  Kind kind = Kind::kFits;
  std::string body;        // kFits: the final body
  std::uint64_t size = 0;  // kTooBig: the measured size S
  Error error;             // kFailed: the compression error
};

// How `fit` measures a request that compression may shrink.
enum class Measure {
  // An encoding over the limit is too big without spending a compression on
  // it: right for a batch, which loses nothing by being split instead.
  kRawFirst,
  // Always the final body, compression included: right for a lone span,
  // whose only fallback is to lose its payload or be dropped.
  kFinal,
};

// Measures `request` against `limit`. Without `gzip` the encoded size
// decides. With `gzip`, the compressed size decides; under kRawFirst an
// encoding over the limit is reported too big (with S the encoded size)
// before compressing. A body exactly `limit` long fits.
Fit fit(const ExportTraceServiceRequest& request, std::uint64_t limit, codec::Gzip* gzip,
        Measure measure = Measure::kRawFirst);

// Appends the bodies for `spans` under `tmpl` to `out`, splitting groups
// that are too big into ceil(S / limit) parts (at least 2, at most one per
// span), dropping payloads of single oversized spans and counting the spans
// that still do not fit. A single span is measured by its final body
// (Measure::kFinal), so it keeps its payload whenever its compressed body
// fits. Fails only with a compression error.
Result<void> emit(const Template& tmpl, std::vector<Span> spans, std::uint64_t limit,
                  codec::Gzip* gzip, Requests& out);

// Every scope's spans of `request`, in order, emitted with the limit
// `limits.max_otlp_request_bytes`, gzip-compressed when `compress`. The
// first compression error ends the call.
Result<Requests> encode_requests(ExportTraceServiceRequest&& request, const Limits& limits,
                                 bool compress);

}  // namespace nimbet::otlp
