#include "pii/engine.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "common/ascii.h"
#include "pii/digit_run.h"
#include "pii/patterns.h"
#include "pii/re2_form.h"

namespace nimbet::pii {

struct Compiled {
  std::unique_ptr<const RE2> from_start;
  std::unique_ptr<const RE2> from_inside;  // null: from_start serves every position
  bool leading_boundary = false;
  bool trailing_boundary = false;
  int groups = 0;
  std::optional<std::string_view> token;
  Validator validator = nullptr;
  bool shrink_on_invalid = false;
  std::size_t rejected_skip_bound = 0;
  std::string_view lead;
  bool lead_fold_case = false;
  bool lead_digit = false;
  char pivot = 0;
  bool (*pivot_run)(char) = nullptr;
  // Set for digit-run rows (cards, routing numbers): the fast scan matches
  // them by hand.
  std::optional<DigitRunShape> digit_run;
  ContextTest context = nullptr;
  HandFinder hand = nullptr;
};

struct Prefilter {
  explicit Prefilter(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the character starting at `pos` (1 for a stray byte).
std::size_t CharLengthAt(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && end - pos < 4 && IsContinuationByte(text[end])) ++end;
  return end - pos;
}

// Start of the character that ends just before `pos` (pos > 0).
std::size_t CharStartBefore(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && IsContinuationByte(text[start])) --start;
  return start;
}

// Moves `pos` forward onto a character start.
std::size_t AlignToCharStart(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsContinuationByte(text[pos])) ++pos;
  return pos;
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The leftmost finding of `row` that starts at or after `pos`, with the
// word-boundary context of the whole text. With RE2::ANCHOR_START: the
// finding that starts exactly at `pos`, if any.
std::optional<Span> FindAt(const Compiled& row, std::string_view text, std::size_t pos,
                           RE2::Anchor anchor = RE2::UNANCHORED) {
  const RE2* re = row.from_start.get();
  std::size_t from = pos;
  if (pos > 0 && row.from_inside) {
    // The translated pattern consumes the character before the finding to
    // test the boundary, so the search starts one character early.
    re = row.from_inside.get();
    from = CharStartBefore(text, pos);
  }
  re2::StringPiece groups[4];
  const int n = row.groups + 1;
  re2::StringPiece whole(text.data(), text.size());
  if (!re->Match(whole, from, text.size(), anchor, groups, n)) return std::nullopt;
  auto offset = [&text](const re2::StringPiece& g) {
    return static_cast<std::size_t>(g.data() - text.data());
  };
  if (row.groups > 0) {
    Span span{offset(groups[1]), 0};
    for (int g = 1; g < n; ++g) {
      if (groups[g].data() == nullptr) continue;
      span.end = std::max(span.end, offset(groups[g]) + groups[g].size());
    }
    return span;
  }
  Span span{offset(groups[0]), offset(groups[0]) + groups[0].size()};
  // Strip the boundary characters the translated pattern consumed; findings
  // begin and end with ASCII word characters, boundary characters never are.
  if (row.leading_boundary && !IsAsciiWordChar(text[span.start])) {
    span.start += CharLengthAt(text, span.start);
  }
  if (row.trailing_boundary && !IsAsciiWordChar(text[span.end - 1])) {
    span.end = CharStartBefore(text, span.end);
  }
  return span;
}

// The first position at or after `from` holding the row's lead text, or npos.
std::size_t NextLead(const Compiled& row, std::string_view text, std::size_t from) {
  if (!row.lead_fold_case) return text.find(row.lead, from);
  const char first = row.lead[0];  // lower case
  const char upper = AsciiUpper(first);
  for (std::size_t i = from; i + row.lead.size() <= text.size(); ++i) {
    if ((text[i] == first || text[i] == upper) &&
        EqualsIgnoreCase(text.substr(i, row.lead.size()), row.lead)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// FindAt for the fast scan of a row with a lead or a pivot: the same leftmost
// finding at or after `pos`, found by trying only the starts the hint allows,
// each with an anchored match. A failed try costs what the anchored match
// reads before it fails, and the starts are tried in increasing order, so the
// row is never rescanned from every character of a long run.
std::optional<Span> SeekAt(const Compiled& row, std::string_view text, std::size_t pos) {
  std::size_t from = pos;
  while (from < text.size()) {
    if (row.pivot != 0) {
      // Every match holds exactly one pivot, preceded by its run; a match
      // starting at or after `pos` can only start at the first run character
      // at or after `pos` before the next pivot, and if none starts there,
      // none starts anywhere before that pivot.
      const std::size_t at = text.find(row.pivot, from);
      if (at == std::string_view::npos) return std::nullopt;
      std::size_t start = at;
      while (start > from && row.pivot_run(text[start - 1])) --start;
      if (start < at) {
        if (std::optional<Span> m = FindAt(row, text, start, RE2::ANCHOR_START)) return m;
      }
      from = at + 1;
    } else {
      const std::size_t start = NextLead(row, text, from);
      if (start == std::string_view::npos) return std::nullopt;
      std::optional<Span> m = FindAt(row, text, start, RE2::ANCHOR_START);
      if (m && m->start == start) return m;
      from = start + 1;
    }
  }
  return std::nullopt;
}

// FindAt for the fast scan of a row with a hand-written finder: the same
// leftmost finding at or after `pos`, with the row's regex deciding, anchored,
// each start the finder leaves undecided.
std::optional<Span> HandAt(const Compiled& row, std::string_view text, std::size_t pos) {
  std::size_t from = pos;
  while (from < text.size()) {
    const HandFound found = row.hand(text, from);
    switch (found.outcome) {
      case HandFound::kNone:
        return std::nullopt;
      case HandFound::kMatch:
        return Span{found.start, found.end};
      case HandFound::kUndecided:
        break;
    }
    std::optional<Span> m = FindAt(row, text, found.start, RE2::ANCHOR_START);
    if (m && m->start == found.start) return m;
    from = found.start + 1;
  }
  return std::nullopt;
}

// For a digit-led row, the finding that starts first in [pos, limit), tried
// with an anchored match at each digit there that follows no ASCII word
// character (every other start is ruled out by the leading boundary).
std::optional<Span> DigitLedAt(const Compiled& row, std::string_view text, std::size_t pos,
                               std::size_t limit) {
  for (std::size_t start = pos; start < limit; ++start) {
    if (!IsAsciiDigit(text[start]) || (start > 0 && IsAsciiWordChar(text[start - 1]))) continue;
    std::optional<Span> m = FindAt(row, text, start, RE2::ANCHOR_START);
    if (m && m->start == start) return m;
  }
  return std::nullopt;
}

// FindAt for the fast scan of a digit-run row: the same leftmost finding at
// or after `pos`, from the hand-written matcher at each digit, and from an
// anchored match where the characters around a candidate are not ASCII.
// `by_hand` tells which of the two found it.
std::optional<Span> NextDigitRun(const Compiled& row, std::string_view text, std::size_t pos,
                                 DigitRunScanner& scanner, bool& by_hand) {
  for (std::size_t start = NextDigit(text, pos); start < text.size();
       start = NextDigit(text, start + 1)) {
    const DigitRunMatch m = scanner.MatchAt(start);
    by_hand = m.outcome == DigitRunMatch::kMatch;
    if (by_hand) return Span{start, m.end};
    if (m.outcome == DigitRunMatch::kUndecided) {
      std::optional<Span> found = FindAt(row, text, start, RE2::ANCHOR_START);
      if (found && found->start == start) return found;
    }
  }
  return std::nullopt;
}

// For a rejected card match [start, end): the longest shorter candidate that
// ends at the end of a digit group and passes the validator. The literal scan
// calls the validator on every candidate; the fast scan checks Luhn from
// prefix sums.
std::optional<std::size_t> ShrinkCandidate(std::string_view text, Span match, Validator valid,
                                           PiiEngine::Scan scan) {
  // Luhn sums of every digit prefix, so each candidate is checked in constant
  // time: sums[k][p] adds the first k digits, doubling those at even indices
  // (p = 0) or at odd ones (p = 1). A prefix of k digits doubles every
  // second digit counting from its last, i.e. the indices of the other
  // parity than k - 1.
  constexpr std::size_t kMaxDigits = 64;
  int sums[kMaxDigits + 1][2] = {{0, 0}};
  std::size_t total = 0;
  bool prefix_sums = valid == luhn_valid && scan == PiiEngine::Scan::kFast;
  for (std::size_t i = match.start; i < match.end && prefix_sums; ++i) {
    if (!IsAsciiDigit(text[i])) continue;
    if (total == kMaxDigits) {
      prefix_sums = false;
      break;
    }
    const int d = text[i] - '0';
    const int doubled = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sums[total + 1][0] = sums[total][0] + (total % 2 == 0 ? doubled : d);
    sums[total + 1][1] = sums[total][1] + (total % 2 == 1 ? doubled : d);
    ++total;
  }
  // The digits of [start, e), counted down as e walks left, instead of
  // recounted for every candidate.
  std::size_t digits = static_cast<std::size_t>(
      std::count_if(text.begin() + match.start, text.begin() + match.end, IsAsciiDigit));
  if (IsAsciiDigit(text[match.end - 1])) --digits;
  for (std::size_t e = match.end - 1; match.start + 1 < e; --e) {
    if (e < match.end - 1 && IsAsciiDigit(text[e])) --digits;
    if (!IsAsciiDigit(text[e - 1]) || IsAsciiDigit(text[e])) continue;
    if (digits < 13) break;
    const bool accepted = prefix_sums
                              ? digits <= 19 && sums[digits][digits % 2 == 0 ? 0 : 1] % 10 == 0
                              : valid(text.substr(match.start, e - match.start));
    if (accepted) return e;
  }
  return std::nullopt;
}

// luhn_valid on a card match and, when it rejects (or `full_allowed` is
// false: the context refused the whole match), ShrinkCandidate, from the
// digits the hand matcher walked, in constant time: in a long run of
// rejected look-alikes ("1 1 1 ...") this runs at every start.
struct CardVerdict {
  bool valid = false;
  std::optional<std::size_t> shrink_end;
};
CardVerdict CheckCard(const DigitRunScanner& scanner, bool full_allowed) {
  const std::size_t k = scanner.digits();
  CardVerdict verdict;
  verdict.valid = full_allowed && k >= 13 && k <= 19 && scanner.Luhn(k);
  if (verdict.valid) return verdict;
  // The longest shorter prefix that ends where a separator follows.
  for (std::size_t j = k - 1; j >= 13; --j) {
    if (j <= 19 && scanner.SeparatorAfter(j) && scanner.Luhn(j)) {
      verdict.shrink_end = scanner.DigitEnd(j);
      break;
    }
  }
  return verdict;
}

struct Finding {
  std::size_t start;
  std::size_t end;
  std::string replacement;
};

void ScanRow(const Compiled& row, std::string_view text, PiiEngine::Scan scan,
             std::vector<Finding>& findings) {
  const bool fast = scan == PiiEngine::Scan::kFast;
  const bool hand = fast && row.hand != nullptr;
  const bool seek = fast && (!row.lead.empty() || row.pivot != 0);
  // After a rejected match of a digit-led row, the starts inside it are
  // tried with anchored matches up to its end: in a run of rejected
  // look-alikes ("1 1 1 ...") that spares an unanchored search, with its
  // backward pass for the start, per character. Elsewhere the unanchored
  // search over text without digits is the cheaper one.
  std::size_t rejected_end = 0;
  std::size_t pos = 0;
  std::optional<DigitRunScanner> scanner;
  if (fast && row.digit_run) scanner.emplace(*row.digit_run, text);
  bool by_hand = false;
  while (pos < text.size()) {
    std::optional<Span> m;
    by_hand = false;
    if (hand) {
      m = HandAt(row, text, pos);
    } else if (seek) {
      m = SeekAt(row, text, pos);
    } else if (scanner) {
      m = NextDigitRun(row, text, pos, *scanner, by_hand);
    } else if (pos < rejected_end) {
      m = DigitLedAt(row, text, pos, rejected_end);
      if (!m) m = FindAt(row, text, rejected_end);
    } else {
      m = FindAt(row, text, pos);
    }
    rejected_end = 0;
    if (!m) return;
    std::string_view matched = text.substr(m->start, m->end - m->start);
    auto context_allows = [&row, text](std::size_t start, std::size_t end) {
      return row.context == nullptr || row.context(text, start, end);
    };
    // The context test runs before the validator: both are pure, so the
    // order changes nothing, and it reads a byte or two where the validator
    // parses the match (a run of slices is rejected by context alone).
    const bool context_ok = context_allows(m->start, m->end);
    if (scanner && by_hand && row.validator == luhn_valid && row.shrink_on_invalid) {
      const CardVerdict card = CheckCard(*scanner, context_ok);
      std::optional<std::size_t> end;
      if (card.valid) {
        end = m->end;
      } else if (card.shrink_end && context_allows(m->start, *card.shrink_end)) {
        end = card.shrink_end;
      }
      if (end) {
        findings.push_back({m->start, *end, apply(row.token, text.substr(m->start, *end - m->start))});
        pos = std::max(*end, pos + 1);
        continue;
      }
    } else if (context_ok && (row.validator == nullptr || row.validator(matched))) {
      findings.push_back({m->start, m->end, apply(row.token, matched)});
      pos = std::max(m->end, pos + 1);
      continue;
    } else if (row.shrink_on_invalid) {
      // A shorter candidate ends before a separator, never before ".digit",
      // but may still follow a decimal point: the context decides again.
      std::optional<std::size_t> e = ShrinkCandidate(text, *m, row.validator, scan);
      if (e && context_allows(m->start, *e)) {
        findings.push_back({m->start, *e, apply(row.token, text.substr(m->start, *e - m->start))});
        pos = std::max(*e, pos + 1);
        continue;
      }
    }
    // Resume one character after the rejected start, so a valid match that
    // begins inside the rejected one is still found.
    std::size_t next = m->start + CharLengthAt(text, m->start);
    if (scan == PiiEngine::Scan::kFast && row.rejected_skip_bound > 0 &&
        m->end > row.rejected_skip_bound) {
      // Every match starting inside [start, end) ends at end, and the
      // validator rejects anything longer than the bound: the starts before
      // end - bound would all be rejected again.
      next = std::max(next, AlignToCharStart(text, m->end - row.rejected_skip_bound));
    }
    if (fast && row.pivot != 0 && !context_ok) {
      // The context of a pivot row reads only where the pivot stands: every
      // match that starts before this pivot holds it and is refused alike.
      const std::size_t pivot = text.find(row.pivot, m->start);
      if (pivot < m->end) next = std::max(next, pivot + 1);
    }
    pos = std::max(next, pos + 1);
    if (fast && row.lead_digit) rejected_end = m->end;
  }
}

std::string KnownCategories() {
  std::string out;
  for (std::string_view c : kCategories) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

}  // namespace

std::string QuoteName(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    std::size_t len = 1;
    // C1 controls arrive as the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[i + 1]);
      len = 2;
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (code < 0x20 || code == 0x7F || len == 2) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", code);
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len - 1;
  }
  return out + "\"";
}

Error UnrecognizedCategory(std::string_view name) {
  return Error{"unknown PII category: " + QuoteName(name) + " (known: " + KnownCategories() + ")"};
}

Error InvalidPattern(std::string_view category, std::string_view error) {
  return Error{"invalid builtin pattern for category " + std::string(category) + ": " +
               std::string(error)};
}

PiiEngine::PiiEngine() = default;
PiiEngine::PiiEngine(PiiEngine&&) noexcept = default;
PiiEngine& PiiEngine::operator=(PiiEngine&&) noexcept = default;
PiiEngine::~PiiEngine() = default;

std::size_t PiiEngine::row_count() const { return rows_.size(); }

Result<PiiEngine> PiiEngine::New(std::span<const std::string> disabled) {
  for (const std::string& name : disabled) {
    if (!IsCategory(name)) return std::unexpected(UnrecognizedCategory(name));
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto compile =
      [&options](const std::string& pattern,
                 std::string_view category) -> Result<std::unique_ptr<const RE2>> {
    auto re = std::make_unique<const RE2>(pattern, options);
    if (!re->ok()) {
      return std::unexpected(InvalidPattern(category, re->error()));
    }
    return re;
  };
  PiiEngine engine;
  engine.prefilter_ = std::make_unique<Prefilter>(options);
  for (const PatternSpec& row_def : PATTERN_TABLE) {
    if (std::find(disabled.begin(), disabled.end(), row_def.category) != disabled.end()) continue;
    Result<Re2Form> form = ToRe2Form(row_def.pattern);
    if (!form) {
      return std::unexpected(InvalidPattern(row_def.category, form.error().message));
    }
    Compiled row;
    auto start = compile(form->from_start, row_def.category);
    if (!start) return std::unexpected(start.error());
    row.from_start = std::move(*start);
    std::string error;
    if (engine.prefilter_->set.Add(form->from_start, &error) < 0) {
      return std::unexpected(InvalidPattern(row_def.category, error));
    }
    if (!form->from_inside.empty()) {
      auto inside = compile(form->from_inside, row_def.category);
      if (!inside) return std::unexpected(inside.error());
      row.from_inside = std::move(*inside);
    }
    row.leading_boundary = form->leading_boundary;
    row.trailing_boundary = form->trailing_boundary;
    row.groups = form->groups;
    row.token = row_def.token;
    row.validator = row_def.validator;
    row.shrink_on_invalid = row_def.shrink_on_invalid;
    row.rejected_skip_bound = row_def.rejected_skip_bound;
    row.lead = row_def.lead;
    row.lead_fold_case = row_def.lead_fold_case;
    row.lead_digit = row_def.lead_digit;
    row.pivot = row_def.pivot;
    row.pivot_run = row_def.pivot_run;
    row.digit_run = ParseDigitRunShape(row_def.pattern);
    row.context = row_def.context;
    row.hand = row_def.hand;
    engine.rows_.push_back(std::move(row));
  }
  if (!engine.rows_.empty() && !engine.prefilter_->set.Compile()) {
    // Only a memory limit can fail here; scanning every row stays exact.
    engine.prefilter_.reset();
  }
  return engine;
}

std::optional<std::string> PiiEngine::mask_text(std::string_view text, Scan scan) const {
  if (rows_.empty()) return std::nullopt;
  // Every row scans the original text; findings are merged afterwards so the
  // text is copied once however many findings it has.
  std::vector<Finding> findings;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  const bool prefilter = prefilter_ && scan == Scan::kFast;
  if (prefilter &&
      !prefilter_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
    if (info.kind == RE2::Set::kNoError) return std::nullopt;
    hits.clear();  // the set's DFA ran out of memory: scan every row
  }
  if (prefilter && !hits.empty()) {
    // A row the set did not report has no match anywhere in the text. Table
    // order is kept: it breaks ties between equal findings.
    std::sort(hits.begin(), hits.end());
    for (int i : hits) ScanRow(rows_[static_cast<std::size_t>(i)], text, scan, findings);
  } else {
    for (const Compiled& row : rows_) ScanRow(row, text, scan, findings);
  }
  if (findings.empty()) return std::nullopt;
  // Equal starts: the longer finding first; equal spans keep table order.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Finding& f : findings) {
    if (f.start >= copied) {
      out.append(text.substr(copied, f.start - copied));
      out += f.replacement;
      copied = f.end;
    } else if (f.end > copied) {
      // Overlaps the previous finding and reaches further: its token follows
      // the previous one and none of the overlapped text survives.
      out += f.replacement;
      copied = f.end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

struct EngineCache {
  std::mutex mutex;
  std::map<std::vector<std::string>, std::shared_ptr<const PiiEngine>> engines;
};

EngineCache& Cache() {
  // Never destroyed: masking threads may still be running at interpreter exit.
  static EngineCache* cache = new EngineCache;
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const PiiEngine>> engine_for(
    std::span<const std::string> disabled) {
  std::vector<std::string> key(disabled.begin(), disabled.end());
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  EngineCache& cache = Cache();
  // Building under the lock serialises concurrent first uses of a key, so
  // each key is compiled once. A failed build (an error value, or an
  // exception such as bad_alloc unwinding through the lock guard) leaves the
  // map untouched, so there is no half-built state to poison later callers.
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.engines.find(key);
  if (it != cache.engines.end()) return it->second;
  Result<PiiEngine> built = PiiEngine::New(key);
  if (!built) return std::unexpected(std::move(built.error()));
  auto engine = std::make_shared<const PiiEngine>(std::move(*built));
  cache.engines.emplace(std::move(key), engine);
  return engine;
}

std::size_t engine_cache_size() {
  EngineCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.engines.size();
}

}  // namespace nimbet::pii
