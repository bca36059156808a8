#include "pii/re2_form.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>

#include "common/ascii.h"

namespace nimbet::pii {

// UTS #18 \w: Alphabetic = L + Nl + Other_Alphabetic; Other_Alphabetic lies in
// M except for the circled and squared Latin letters (So) listed at the end.
const std::string_view kUnicodeWordClass =
    R"(\pL\p{Nl}\pM\p{Nd}\p{Pc}\x{200C}\x{200D})"
    R"(\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

// The White_Space property, all 25 code points.
const std::string_view kUnicodeSpaceClass =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
    R"(\x{205F}\x{3000})";

namespace {

using AsciiSet = std::bitset<128>;

AsciiSet AsciiWordSet() {
  AsciiSet s;
  for (unsigned c = 0; c < 128; ++c) s[c] = IsAsciiWordChar(static_cast<char>(c));
  return s;
}

std::string WordClass() { return "[" + std::string(kUnicodeWordClass) + "]"; }
std::string NonWordClass() { return "[^" + std::string(kUnicodeWordClass) + "]"; }

// Members of a bracket class body such as "0-9A-Za-z_-" or "A-Za-z0-9._~+/-".
// Only ASCII literals, escaped punctuation and ranges; fails on negation or
// anything else.
Result<AsciiSet> ParseClassBody(std::string_view body) {
  if (body.empty() || body[0] == '^') return Fail("unsupported class");
  AsciiSet set;
  std::size_t i = 0;
  auto next_literal = [&](unsigned char* out) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (i + 1 >= body.size()) return false;
      c = static_cast<unsigned char>(body[i + 1]);
      if (IsAsciiWordChar(static_cast<char>(c))) return false;  // \d, \w, \s ... are not literals
      i += 2;
    } else {
      i += 1;
    }
    if (c >= 128) return false;
    *out = c;
    return true;
  };
  while (i < body.size()) {
    unsigned char lo = 0;
    if (!next_literal(&lo)) return Fail("unsupported class");
    if (i + 1 < body.size() && body[i] == '-') {
      ++i;
      unsigned char hi = 0;
      if (!next_literal(&hi) || hi < lo) return Fail("unsupported class");
      for (unsigned c = lo; c <= hi; ++c) set[c] = true;
    } else {
      set[lo] = true;
    }
  }
  return set;
}

std::string ClassOf(const AsciiSet& set) {
  auto put = [](std::string& out, unsigned c) {
    if (IsAsciiWordChar(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  };
  std::string out = "[";
  for (unsigned c = 0; c < 128; ++c) {
    if (!set[c]) continue;
    unsigned last = c;
    while (last + 1 < 128 && set[last + 1]) ++last;
    put(out, c);
    if (last > c + 1) out.push_back('-');
    if (last > c) put(out, last);
    c = last;
  }
  return out + "]";
}

bool OptionalQuantifierAt(std::string_view body, std::size_t pos) {
  std::string_view q = body.substr(std::min(pos, body.size()));
  return q.starts_with("?") || q.starts_with("*") || q.starts_with("{0");
}

// The characters the first atom of `body` can start with. The atom may be a
// literal, an escaped punctuation character, a class, or a group without
// alternatives, and must not be optional.
Result<AsciiSet> FirstChars(std::string_view body) {
  if (body.empty()) return Fail("boundary before nothing");
  AsciiSet set;
  std::size_t after = 0;
  if (body.starts_with("(?:")) {
    // Classes hold no parentheses (TranslateBody refuses them).
    int depth = 0;
    std::size_t i = 0;
    for (; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
        continue;
      }
      if (body[i] == '(') ++depth;
      if (body[i] == ')' && --depth == 0) break;
    }
    if (i >= body.size()) return Fail("unbalanced group");
    std::string_view inner = body.substr(3, i - 3);
    if (inner.find('|') != std::string_view::npos || OptionalQuantifierAt(body, i + 1)) {
      return Fail("boundary before an unsupported group");
    }
    return FirstChars(inner);
  }
  if (body[0] == '[') {
    std::size_t close = body.find(']', 1);
    if (close == std::string_view::npos) return Fail("unterminated class");
    auto parsed = ParseClassBody(body.substr(1, close - 1));
    if (!parsed) return parsed;
    set = *parsed;
    after = close + 1;
  } else if (body[0] == '\\') {
    if (body.size() < 2 || IsAsciiWordChar(body[1])) {
      return Fail("boundary before an escape");
    }
    set[static_cast<unsigned char>(body[1]) & 0x7F] = true;
    after = 2;
  } else {
    unsigned char c = static_cast<unsigned char>(body[0]);
    if (c == '(' || c == '.' || c == '^' || c == '$' || c >= 128) {
      return Fail("boundary before a non-literal");
    }
    set[c] = true;
    after = 1;
  }
  if (OptionalQuantifierAt(body, after)) return Fail("boundary before an optional atom");
  return set;
}

// The last atom of `body`: a class or literal with an optional quantifier.
struct LastAtom {
  std::size_t begin = 0;        // where the atom starts in body
  std::string_view quantifier;  // "", "{n}", "{n,m}", "+", ...
};

bool EscapedAt(std::string_view body, std::size_t pos) {
  std::size_t slashes = 0;
  while (pos > slashes && body[pos - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

Result<LastAtom> FindLastAtom(std::string_view body) {
  LastAtom atom;
  std::size_t end = body.size();
  if (end == 0) return Fail("boundary after nothing");
  if (body[end - 1] == '}' && !EscapedAt(body, end - 1)) {
    std::size_t open = body.rfind('{');
    if (open == std::string_view::npos) return Fail("unbalanced quantifier");
    atom.quantifier = body.substr(open);
    end = open;
  } else if ((body[end - 1] == '+' || body[end - 1] == '*' || body[end - 1] == '?') &&
             !EscapedAt(body, end - 1)) {
    atom.quantifier = body.substr(end - 1);
    end -= 1;
  }
  if (end == 0) return Fail("quantifier without atom");
  if (body[end - 1] == ']' && !EscapedAt(body, end - 1)) {
    std::size_t open = body.rfind('[', end - 1);
    if (open == std::string_view::npos) return Fail("unbalanced class");
    atom.begin = open;
  } else if (body[end - 1] == ')' && !EscapedAt(body, end - 1)) {
    // Classes hold no parentheses (TranslateBody refuses them), so counting
    // unescaped ones finds the group's opening.
    int depth = 0;
    std::size_t i = end;
    while (i-- > 0) {
      if (EscapedAt(body, i)) continue;
      if (body[i] == ')') ++depth;
      if (body[i] == '(' && --depth == 0) break;
    }
    if (depth != 0) return Fail("unbalanced group");
    atom.begin = i;
  } else {
    atom.begin = end >= 2 && EscapedAt(body, end - 1) ? end - 2 : end - 1;
  }
  return atom;
}

// The characters the last atom of `body` can end with. The atom may be a
// literal, an escaped punctuation character, a class, or a group without
// alternatives, repeated at least once.
Result<AsciiSet> LastChars(std::string_view body) {
  auto atom = FindLastAtom(body);
  if (!atom) return std::unexpected(atom.error());
  std::string_view q = atom->quantifier;
  if (q == "?" || q == "*" || q.starts_with("{0")) return Fail("boundary after an optional atom");
  std::string_view a = body.substr(atom->begin, body.size() - atom->begin - q.size());
  AsciiSet set;
  if (a.front() == '[') return ParseClassBody(a.substr(1, a.size() - 2));
  if (a.front() == '(') {
    std::string_view inner = a.substr(1, a.size() - 2);
    if (!inner.starts_with("?:") || inner.find('|') != std::string_view::npos) {
      return Fail("boundary after an unsupported group");
    }
    return LastChars(inner.substr(2));
  }
  unsigned char c = static_cast<unsigned char>(a.back());
  if (a.size() == 2 && IsAsciiWordChar(a.back())) return Fail("boundary after an escape");
  if (c == '.' && a.size() == 1) return Fail("boundary after a dot");
  if (c >= 128) return Fail("boundary after a non-ASCII literal");
  set[c] = true;
  return set;
}

// Copies the body, spelling out \s and refusing escapes whose meaning differs
// between RE2 and the table (\b, \B, \w, \d and their negations, \p).
Result<std::string> TranslateBody(std::string_view body) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (i + 1 >= body.size()) return Fail("trailing backslash");
      char e = body[i + 1];
      ++i;
      if (e == 's' && !in_class) {
        out += "[" + std::string(kUnicodeSpaceClass) + "]";
        continue;
      }
      // The control characters mean the same in both syntaxes.
      const bool control = e == 't' || e == 'n' || e == 'r' || e == 'f' || e == 'v';
      if (IsAsciiWordChar(e) && !control) return Fail("unsupported escape");
      out.push_back('\\');
      out.push_back(e);
      continue;
    }
    if (in_class && (c == '(' || c == ')')) return Fail("parenthesis inside a class");
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

// Capture groups of `body`: a "(" that is not escaped, not inside a class and
// not followed by "?".
int CountCaptures(std::string_view body) {
  int count = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == '[') in_class = true;
    if (body[i] == ']') in_class = false;
    if (!in_class && body[i] == '(' && (i + 1 >= body.size() || body[i + 1] != '?')) ++count;
  }
  return count;
}

}  // namespace

Result<Re2Form> ToRe2Form(std::string_view pattern) {
  // A leading inline flag group such as (?i) or (?s) applies to the body only;
  // the boundary classes mean the same under either flag.
  std::string flags;
  if (pattern.starts_with("(?") && !pattern.starts_with("(?:")) {
    std::size_t close = pattern.find(')');
    if (close == std::string_view::npos) return Fail("unterminated flag group");
    std::string_view f = pattern.substr(2, close - 2);
    if (f.empty() || f.find_first_not_of("ismU") != std::string_view::npos) {
      return Fail("unsupported flag group");
    }
    flags = std::string(f);
    pattern.remove_prefix(close + 1);
  }
  bool leading = pattern.starts_with("\\b");
  if (leading) pattern.remove_prefix(2);
  bool trailing = false;
  if (pattern.ends_with("\\b")) {
    std::size_t slashes = 0;
    for (std::size_t i = pattern.size() - 1; i-- > 0 && pattern[i] == '\\';) ++slashes;
    trailing = slashes % 2 == 1;
    if (trailing) pattern.remove_suffix(2);
  }
  if (auto checked = TranslateBody(pattern); !checked) return std::unexpected(checked.error());
  const int captures = CountCaptures(pattern);
  if (captures > 1) return Fail("more than one capture group");
  auto wrap = [&flags](std::string s) { return flags.empty() ? s : "(?" + flags + ":" + s + ")"; };

  // Under (?i) the ASCII letters k and s also match the Kelvin sign and the
  // long s, which would break the rule that a finding starts and ends with
  // an ASCII word character.
  auto folds_beyond_ascii = [&flags](const AsciiSet& set) {
    return flags.find('i') != std::string::npos && (set['k'] || set['K'] || set['s'] || set['S']);
  };
  if (leading) {
    auto first = FirstChars(pattern);
    if (!first) return std::unexpected(first.error());
    if ((*first & ~AsciiWordSet()).any() || folds_beyond_ascii(*first)) {
      return Fail("leading boundary before a non-word character");
    }
  }

  Re2Form form;
  form.leading_boundary = leading;
  // The finding and what follows it.
  std::string finding;
  if (!trailing) {
    auto body = TranslateBody(pattern);
    if (!body) return std::unexpected(body.error());
    finding = wrap(*body);
  } else {
    auto last_chars = LastChars(pattern);
    if (!last_chars) return std::unexpected(last_chars.error());
    AsciiSet word = *last_chars & AsciiWordSet();
    AsciiSet other = *last_chars & ~AsciiWordSet();
    if (folds_beyond_ascii(*last_chars)) return Fail("trailing boundary after k or s under (?i)");
    std::string end_test = "(?:" + NonWordClass() + "|\\z)";
    if (other.none()) {
      auto body = TranslateBody(pattern);
      if (!body) return std::unexpected(body.error());
      finding = wrap(*body) + end_test;
      form.trailing_boundary = true;
    } else {
      // A class of fixed count n that may end in a word or a non-word
      // character: take n - 1 repetitions, then test the last character by
      // its kind (the boundary after a hyphen needs a word character next).
      // The consumed character no longer tells where the finding ends, so
      // capture groups do.
      auto last = FindLastAtom(pattern);
      if (!last) return std::unexpected(last.error());
      std::string_view q = last->quantifier;
      if (pattern[last->begin] != '[' || !q.starts_with("{") ||
          q.find(',') != std::string_view::npos) {
        return Fail("trailing boundary after a mixed class");
      }
      int n = std::atoi(std::string(q.substr(1, q.size() - 2)).c_str());
      if (n < 1) return Fail("trailing boundary after a mixed class");
      std::string_view cls = pattern.substr(last->begin, pattern.size() - last->begin - q.size());
      std::string head = std::string(pattern.substr(0, last->begin));
      if (n > 1) head += std::string(cls) + "{" + std::to_string(n - 1) + "}";
      auto body = TranslateBody(head);
      if (!body) return std::unexpected(body.error());
      if (captures > 0) return Fail("capture group before a trailing mixed class");
      finding = "(" + wrap(*body) + ")(?:(" + wrap(ClassOf(word)) + ")" + end_test + "|(" +
                wrap(ClassOf(other)) + ")" + WordClass() + ")";
      form.groups = 3;
    }
  }

  // The pattern's own group is the finding; what it matched around the group
  // is context.
  if (captures == 1) form.groups = 1;
  if (leading) {
    form.from_start = "(?:\\A|" + NonWordClass() + ")" + finding;
    form.from_inside = NonWordClass() + finding;
  } else {
    form.from_start = finding;
  }
  return form;
}

}  // namespace nimbet::pii
