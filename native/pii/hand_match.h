// Hand-written searches for table rows whose regular-expression path is slow
// on long runs of look-alikes: a bracketed IPv6 host ("x[::1]x[::1]..." is a
// run of Python slices), the print format of an IBAN ("DE89 3704 DE89 ..."
// is a run of rejected candidates) and a private key without its END line
// (one finding per BEGIN line). Each costs an anchored regex match per
// candidate on that path; by hand a candidate costs a few byte comparisons.
//
// Each finder returns exactly the leftmost match its row's pattern finds at
// or after `from` (the table's Unicode-aware `\b` included), or stops at the
// first start it cannot decide from ASCII bytes alone (a non-ASCII byte next
// to a boundary or inside a key body): the caller then asks the row's regex,
// anchored at that start, and calls again from the next byte.
//
// Pure functions, safe from any thread; linear in the bytes they read, and a
// search resumed after each candidate reads every byte a bounded number of
// times.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbet::pii {

struct HandFound {
  enum Outcome { kNone, kMatch, kUndecided } outcome = kNone;
  std::size_t start = 0;  // kMatch and kUndecided
  std::size_t end = 0;    // kMatch: one past the match
};

using HandFinder = HandFound (*)(std::string_view text, std::size_t from);

// \[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\] (never undecided).
HandFound FindBracketedHost(std::string_view text, std::size_t from);

// \b[A-Z]{2}[0-9]{2}(?: [A-Z0-9]{4}){1,7} [A-Z0-9]{1,4}\b
HandFound FindIbanPrint(std::string_view text, std::size_t from);

// -----BEGIN [A-Z ]*PRIVATE KEY-----(?:[^"-]|-{1,4}[^"-])*
HandFound FindPemWithoutEnd(std::string_view text, std::size_t from);

}  // namespace nimbet::pii
