// The PII engine: finds personal data and credentials in a text and replaces
// each finding with a fixed token, and the process-wide cache of engines.
//
// An engine is PATTERN_TABLE (patterns.h) without the rows of the categories
// a caller switched off, each row compiled once with RE2. RE2 runs in time
// linear in the text, so a hostile string cannot stall the host the way a
// backtracking engine can; the scan loop keeps that bound by skipping, after
// a rejected IP-shaped match, the starts that could only yield rejected
// matches again.
//
// Thread safety: a built engine is immutable, and mask_text may run on one
// engine from many threads at once (RE2 keeps its scratch state internally
// and synchronised). engine_for may be called from any thread; the cache is
// guarded by one mutex, and an engine is built while that mutex is held, so
// concurrent first uses of a key build exactly one engine.
//
// Lifetime: engines returned by engine_for are cached for the whole process
// (at most 256 of them, one per subset of the eight categories). mask_text
// returns an owned string; it holds no view into the input afterwards.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace nimbet::pii {

// Construction errors are Error values whose message is the text shown to
// users:
//   unknown PII category: "<name, quoted>" (known: email, ..., secret)
//   invalid builtin pattern for category <category>: <error>
Error UnrecognizedCategory(std::string_view name);
Error InvalidPattern(std::string_view category, std::string_view error);

// `text` as a double-quoted string literal: quote marks added; `"` and `\`
// escaped with a backslash; tab, line feed, carriage return and NUL as \t,
// \n, \r, \0; other control characters (C0, DEL, C1) as \u{hex}. Shared by
// the category error text and the walks' unsupported-mode message.
std::string QuoteName(std::string_view text);

struct Compiled;
struct Prefilter;

class PiiEngine {
 public:
  // kLiteral runs the algorithm as written: every row scans the text, and
  // after a rejected match the row resumes one character after its start.
  // kFast gives the same result with two shortcuts: one RE2::Set pass first
  // tells which rows can match at all, and after a rejected IP-shaped match
  // the starts that could only be rejected again are skipped. kLiteral
  // exists for tests and benchmarks that prove the two equal.
  enum class Scan { kFast, kLiteral };

  // Builds an engine without the categories named in `disabled`. Fails with
  // UnrecognizedCategory for the first name (in the given order) that is not
  // a category, before compiling anything, or with InvalidPattern when a
  // row does not compile. Callers use engine_for instead.
  static Result<PiiEngine> New(std::span<const std::string> disabled);

  PiiEngine(PiiEngine&&) noexcept;
  PiiEngine& operator=(PiiEngine&&) noexcept;
  ~PiiEngine();

  // The masked text when at least one finding was replaced; nullopt when the
  // engine has no rows or nothing was found (the caller keeps its text).
  // Never fails; `text` should be UTF-8 (other bytes simply match nothing
  // that needs them).
  std::optional<std::string> mask_text(std::string_view text, Scan scan = Scan::kFast) const;

  // Number of table rows this engine searches.
  std::size_t row_count() const;

 private:
  PiiEngine();
  std::vector<Compiled> rows_;
  // All rows in one RE2::Set: one pass tells which rows can match at all,
  // so a text without findings costs one scan instead of one per row.
  std::unique_ptr<Prefilter> prefilter_;
};

// The shared engine for this set of switched-off categories. The names are
// sorted and de-duplicated first, so order and repetition do not matter (and
// UnrecognizedCategory reports the byte-wise smallest unknown name). Errors
// are not cached.
Result<std::shared_ptr<const PiiEngine>> engine_for(
    std::span<const std::string> disabled);

// Number of engines in the process-wide cache (for tests).
std::size_t engine_cache_size();

}  // namespace nimbet::pii
