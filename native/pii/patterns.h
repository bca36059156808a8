// The built-in PII pattern table and its validators.
//
// PATTERN_TABLE lists, in priority order, the regular expressions the PII
// engine searches for, each with its category (one of the eight), an optional
// validator that rejects look-alikes, an optional test of what precedes the
// match, and the token that replaces an accepted finding. The
// patterns are written in the portable syntax of the table (`\b` and `\s` are
// the Unicode-aware word boundary and white space); re2_form.h turns them into
// RE2 syntax.
//
// Everything here is immutable data and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pii/hand_match.h"

namespace nimbet::pii {

// The eight category names, in their canonical order. Names compare byte for
// byte, so "Email" is not a category.
inline constexpr std::array<std::string_view, 8> kCategories = {
    "email",      "phone_number",    "credit_card", "us_ssn",
    "ip_address", "us_bank_routing", "iban",        "secret"};

// True when `name` is one of kCategories.
bool IsCategory(std::string_view name);

// A validator accepts (true) or rejects (false) the exact text a pattern
// matched. Validators only ever see pattern matches, never whole texts.
using Validator = bool (*)(std::string_view matched);

// A context test accepts (true) or rejects (false) a finding by the text
// around it: `text` is the whole text and the finding is [start, end). A
// rejection counts as the validator's would (a card's shorter candidates are
// tested again). For shapes that are PII in one place and code or data in
// another ("[::1]" in a URL, "x[::1]" in a Python slice, "0.021000021" in a
// float array).
using ContextTest = bool (*)(std::string_view text, std::size_t start, std::size_t end);

struct PatternSpec {
  std::string_view category;
  std::string_view pattern;
  Validator validator = nullptr;  // nullptr: every match is a finding
  // The replacement of every accepted finding; absent for credit_card, whose
  // replacement keeps the last four digits (see apply).
  std::optional<std::string_view> token = std::nullopt;
  // On rejection, retry the match cut short at the end of an earlier digit
  // group (a card number followed by unrelated digits).
  bool shrink_on_invalid = false;
  // Non-zero for rows where (a) every match that starts inside a rejected
  // match ends exactly where the rejected one ended, and (b) the validator
  // accepts no text longer than this many bytes. After a rejection at
  // [start, end) no match starting before end - bound can be accepted, so the
  // scan may resume there instead of one character after start: the result is
  // unchanged but a long dotted or colon-separated run is no longer rescanned
  // once per character.
  std::size_t rejected_skip_bound = 0;
  // Where the fast scan may look first instead of running the row's regex
  // over the whole text (the literal scan ignores both):
  // - `lead`: every match begins with this text, right after the row's
  //   leading boundary (compared ASCII case-insensitively when
  //   `lead_fold_case`); only positions holding it are tried.
  // - `pivot`: every match is a non-empty run of `pivot_run` characters, then
  //   this byte, and neither part of the pattern can match the byte itself;
  //   only the start of the run before each such byte is tried. The row's
  //   context test, if any, depends only on where the pivot stands, so a
  //   rejection rules out every start before the same pivot.
  std::string_view lead = {};
  bool lead_fold_case = false;
  // Every match begins with an ASCII digit right after its leading boundary
  // and is at most a few dozen bytes long: after a rejected match, the fast
  // scan tries the digits inside it that follow no ASCII word character.
  bool lead_digit = false;
  char pivot = 0;
  bool (*pivot_run)(char) = nullptr;
  // A match is a finding when both the validator and this accept; nullptr
  // accepts every place.
  ContextTest context = nullptr;
  // The fast scan's search for the row instead of its regex (hand_match.h),
  // finding exactly what the pattern finds; the literal scan ignores it.
  HandFinder hand = nullptr;
};

// The characters of an email address's local part in row 1.
bool IsEmailLocalChar(char c);

// Number of rows in PATTERN_TABLE.
inline constexpr std::size_t kPatternRows = 42;

// The rows, in table order. The order is the tie-break between findings of
// equal span: the earlier row wins.
extern const std::array<PatternSpec, kPatternRows> PATTERN_TABLE;

// The numeric values (0 to 9) of the ASCII digits of `text`, in order; every
// other byte is ignored.
std::vector<std::uint8_t> digits_of(std::string_view text);

// Luhn check over digits_of(text); rejects fewer than 13 or more than 19 digits.
bool luhn_valid(std::string_view text);
// ddd-dd-dddd with an area other than 000, 666 and 900-999, a group other than
// 00 and a serial other than 0000.
bool ssn_valid(std::string_view text);
// Exactly four dot-separated decimal fields of 1 to 3 digits, each at most
// 255, none of two or more digits starting with 0; at most 15 bytes.
bool ipv4_valid(std::string_view text);
// A complete RFC 4291 section 2.2 text address: up to eight groups of 1 to 4
// hex digits, at most one "::" standing for at least one zero group, an
// optional dotted IPv4 tail in place of the last two groups. No zone index,
// prefix length or brackets.
bool ipv6_valid(std::string_view text);
// ipv6_valid, and at least one decimal digit: a compressed text made of
// letters only ("cafe::bad", "abc::def") is far more often a C++ or Rust path
// than an address.
bool ipv6_compressed_valid(std::string_view text);
// "[" address "]" as a URL writes an IPv6 host (RFC 3986 section 3.2.2), the
// address ipv6_valid.
bool ipv6_bracketed_valid(std::string_view text);
// False when the match is an index or slice: it begins with "[", or right
// after one, and that "[" follows a word character (ASCII or not), ")", "]"
// or "}" ("x[::2]", "s[1::2]", "f()[::1]").
bool not_a_subscript(std::string_view text, std::size_t start, std::size_t end);
// False when the digits of [start, end) belong to a longer number: they
// follow a digit, the decimal point of a number ("0.021000021"), or the
// letter of an exponent after digits, with or without its sign ("1e-123456789",
// a match that begins with "+" included); or a digit, or "." and a digit,
// follows them. A number that ends a sentence ("routing 021000021.") stays a
// candidate, and so does a whole JSON integer.
bool not_inside_a_number(std::string_view text, std::size_t start, std::size_t end);
// not_inside_a_number, and no "/" right before or after: a run of digits
// between slashes is a path segment of a URL (an id), not a phone number.
bool not_a_number_or_path_segment(std::string_view text, std::size_t start, std::size_t end);
// False for an e-mail-shaped match whose "@" closes the user info of a URL
// with a password ("postgres://user:pw@db.example.com"): there the text
// before the "@" is a password, masked as a secret, and the host stays.
// Depends only on where the match's "@" stands.
bool not_a_url_password(std::string_view text, std::size_t start, std::size_t end);
// A credential value that is not an obvious placeholder: not made only of
// mask characters ("********", "xxxxxxxx", "XXXX-XXXX") and not one of the
// placeholder words ("changeme", "password", "redacted", ...) in any case.
// Values starting "<", "[", "%", "*", "(" or "$" and a letter, "_", "{" or
// "(" never reach it: the pattern refuses them.
bool not_a_placeholder(std::string_view value);
// "header.payload" of a JSON Web Token without a signature: the header is
// base64url (RFC 4648 section 5, unpadded) of a JSON object with an "alg"
// member (RFC 7515 section 4.1.1).
bool unsigned_jwt_valid(std::string_view text);
// Exactly nine digits, not all zero, with the ABA routing checksum
// 3(d1+d4+d7) + 7(d2+d5+d8) + (d3+d6+d9) = 0 mod 10.
bool aba_valid(std::string_view text);
// ISO 13616 mod-97 check: the first four characters moved to the end, digits
// as themselves, A-Z as 10-35, remainder 1. Any other character rejects.
bool iban_valid(std::string_view text);
// The print format of ISO 13616: groups of four separated by single spaces.
// Without the spaces, 15 to 34 characters passing iban_valid.
bool iban_print_valid(std::string_view text);

// Longest text ipv4_valid / ipv6_valid can accept.
inline constexpr std::size_t kMaxIpv4TextBytes = 15;
inline constexpr std::size_t kMaxIpv6TextBytes = 45;  // six groups and a dotted quad

// The replacement for one accepted finding: `token` when present, otherwise
// the card mask "****-****-****-" followed by the last four of the ASCII
// digits of `matched` (fewer when `matched` holds fewer than four digits).
std::string apply(std::optional<std::string_view> token, std::string_view matched);

}  // namespace nimbet::pii
