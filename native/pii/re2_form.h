// Translation of PII table patterns into RE2 syntax.
//
// The table's patterns use Unicode-aware `\b` and `\s`; RE2's are ASCII-only
// (RE2 would see a word boundary between "é" and "4" in "é4111111111111111").
// The translation keeps the table's meaning exactly:
// - `\s` becomes the Unicode White_Space class spelled out.
// - A leading `\b` (always next to an ASCII word character of the match)
//   becomes "start of text, or one character that is not a Unicode word
//   character", consumed by the regex and told apart from the finding as
//   described at Re2Form.
//   From a search position p > 0 the search must then begin one character
//   early, so a second form without the start-of-text branch is provided.
// - A trailing `\b` after an ASCII word character becomes "one non-word
//   character, or end of text"; after a class that may also end in a
//   non-word character (a hyphen) the last repetition is split so that each
//   kind of last character gets its own test.
// Word characters are those of Unicode's \w (UTS #18): Alphabetic, marks,
// decimal digits, connector punctuation and the two join controls.
//
// Pure functions, safe from any thread. Only the shapes that occur in the
// table are supported; anything else is an error, never a silent
// approximation.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbet::pii {

struct Re2Form {
  // Searched from position 0; also from every later position when
  // `from_inside` is empty.
  std::string from_start;
  // Set only for patterns with a leading boundary: searched from the start of
  // the character just before a search position p > 0.
  std::string from_inside;
  // Without capture groups (groups == 0) the match is the finding plus, at
  // most, one boundary character on each side:
  // - leading_boundary: a match from `from_inside` always begins with one
  //   (non-word) boundary character; one from `from_start` begins with one
  //   exactly when its first byte is not an ASCII word character, since the
  //   finding itself always begins with one.
  // - trailing_boundary: the match ends with one (non-word) boundary
  //   character exactly when its last byte is not an ASCII word character
  //   (otherwise it ended at the end of the text), since the finding always
  //   ends with one.
  // Telling the boundary characters apart this way spares RE2 the costly
  // submatch search on every match.
  bool leading_boundary = false;
  bool trailing_boundary = false;
  // Non-zero when the finding's last character may be a word or a non-word
  // character, or when the pattern has its own capture group (the finding is
  // that group; what the pattern matched around it only tells where it may
  // stand): then the finding begins where group 1 begins and ends at the
  // furthest end among the groups 1 to `groups` that took part.
  int groups = 0;
};

// Translates one table pattern. Fails with a short text naming what is not
// supported (an escape such as \w or \d, a boundary in the middle, a boundary
// next to an atom that is not a plain character class, more than one capture
// group). The control escapes \t \n \r \f \v pass through.
Result<Re2Form> ToRe2Form(std::string_view pattern);

// The Unicode \w class body and the Unicode White_Space class body, in RE2
// syntax (without brackets), for tests.
extern const std::string_view kUnicodeWordClass;
extern const std::string_view kUnicodeSpaceClass;

}  // namespace nimbet::pii
