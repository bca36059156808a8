#include "pii/patterns.h"

#include <algorithm>

#include "common/ascii.h"
#include "pii/phone_numbering.h"

namespace nimbet::pii {
namespace {

// A run of 1 to 3 decimal digits with a value of at most 255 and no
// redundant leading zero (an octal reading of 010 would differ).
bool IsDecimalOctet(std::string_view field) {
  if (field.empty() || field.size() > 3) return false;
  if (!std::all_of(field.begin(), field.end(), IsAsciiDigit)) return false;
  if (field.size() > 1 && field[0] == '0') return false;
  int value = 0;
  for (char c : field) value = value * 10 + (c - '0');
  return value <= 255;
}

// Counts the groups of one side of an IPv6 text (the whole text, or the part
// before or after "::"). Every colon must separate two non-empty groups; a
// dotted IPv4 text may stand as the final group of the address and counts as
// two. Returns -1 when the part is malformed.
int CountIpv6Groups(std::string_view part, bool may_end_with_ipv4) {
  if (part.empty()) return 0;
  int groups = 0;
  while (true) {
    std::size_t colon = part.find(':');
    std::string_view field = part.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (last && may_end_with_ipv4 && field.find('.') != std::string_view::npos) {
      return ipv4_valid(field) ? groups + 2 : -1;
    }
    if (field.empty() || field.size() > 4) return -1;
    if (!std::all_of(field.begin(), field.end(), IsAsciiHexDigit)) return -1;
    ++groups;
    if (last) return groups;
    part.remove_prefix(colon + 1);
  }
}

// One step of the ISO 13616 number: x10 and the digit, or x100 and the
// letter's 10 to 35; scale 0 for any other character. A table, since digits
// and letters alternate unpredictably.
struct Mod97Step {
  std::uint8_t scale = 0;
  std::uint8_t add = 0;
};
constexpr std::array<Mod97Step, 256> kMod97Steps = [] {
  std::array<Mod97Step, 256> steps{};
  for (int c = '0'; c <= '9'; ++c) steps[c] = {10, static_cast<std::uint8_t>(c - '0')};
  for (int c = 'A'; c <= 'Z'; ++c) steps[c] = {100, static_cast<std::uint8_t>(c - 'A' + 10)};
  return steps;
}();

// The ISO 13616 number of a text (digits as themselves, A-Z as 10-35)
// modulo 97, one character at a time. The value is reduced only when it
// nears the 64-bit limit: one division per dozen characters, not one each.
class Mod97 {
 public:
  // False for a character other than 0-9 and A-Z.
  bool Fold(char c) {
    const Mod97Step step = kMod97Steps[static_cast<unsigned char>(c)];
    if (step.scale == 0) return false;
    value_ = value_ * step.scale + step.add;
    if (value_ >= kReduceAt) value_ %= 97;
    return true;
  }
  int Remainder() const { return static_cast<int>(value_ % 97); }

 private:
  // Below this, one more step (at most x100 + 35) stays within 64 bits.
  static constexpr std::uint64_t kReduceAt = std::uint64_t{1} << 56;
  std::uint64_t value_ = 0;
};

}  // namespace

bool IsEmailLocalChar(char c) {
  return IsAsciiDigit(c) || IsAsciiUpper(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-';
}

bool IsCategory(std::string_view name) {
  return std::find(kCategories.begin(), kCategories.end(), name) != kCategories.end();
}

// Vendor credential shapes, from each vendor's documentation: OpenAI secret
// keys start "sk-"; Stripe secret and restricted keys "sk_live_",
// "sk_test_", "rk_live_", "rk_test_" (publishable "pk_" keys are public and
// stay); AWS access key IDs "AKIA", temporary ones "ASIA"; GitHub tokens "gh"
// plus a type letter (p personal, o OAuth, u user-to-server, s
// server-to-server, r refresh) and "_", fine-grained ones "github_pat_", 22
// characters, "_" and 59 more; GitLab personal access tokens "glpat-"; Slack
// tokens "xox" plus a type letter (a, b, p, o, s, r refresh, e rotating) and
// "-", incoming webhooks https://hooks.slack.com/services/T.../B.../secret;
// Google API keys "AIza", OAuth access tokens "ya29."; Hugging Face tokens
// "hf_" and 34 characters; npm tokens "npm_" and 36; PyPI upload tokens
// "pypi-" and a macaroon whose base64 starts "AgEI"; JSON Web Tokens (RFC
// 7519) three base64url segments, the header and the claims being JSON
// objects and so starting "eyJ". RFC 7468 section 10 gives the PKCS #8 label
// "PRIVATE KEY"; longer labels ending in it ("RSA PRIVATE KEY", "ENCRYPTED
// PRIVATE KEY", "OPENSSH PRIVATE KEY") are matched by the leading run of
// capitals and spaces.
//
// A key whose END line is missing (a body cap cut it) is masked from its
// BEGIN line up to the first double quote (the end of the JSON string it sits
// in), the next "-----" (the next boundary) or the end of the text. When an
// END line follows, the full block is the longer finding and wins.
// The value of a credential assignment: an optional opening quote (escaped
// inside a JSON string, or an Objective-C @"..." literal), then the value as
// the group the row finds.
#define SECRET_VALUE \
  R"re((?:@?\\?["'])?((?:[^\t\n\v\f\r "'\\`,;&<$*\[%\(][^\t\n\v\f\r "'\\`,;&<]|\$[^\t\n\v\f\r "'\\`,;&<{\(A-Za-z_])[^\t\n\v\f\r "'\\`,;&<]{6,}))re"

const std::array<PatternSpec, kPatternRows> PATTERN_TABLE = {{
    {.category = "email",
     .pattern = R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re",
     .token = "[EMAIL]",
     .pivot = '@',
     .pivot_run = IsEmailLocalChar,
     .context = not_a_url_password},
    {.category = "phone_number",
     .pattern = R"re((?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b)re",
     .token = "[PHONE]",
     .context = not_inside_a_number},
    // "(415)555-0132": no separator after the closing parenthesis.
    {.category = "phone_number",
     .pattern = R"re((?:\+1[ .-]?)?\([2-9][0-9]{2}\)[0-9]{3}[ .-][0-9]{4}\b)re",
     .token = "[PHONE]",
     .context = not_inside_a_number},
    // International: "+", a country calling code and a national number of a
    // length its plan allows ("+44 20 7946 0958", "+81 90-1234-5678").
    {.category = "phone_number",
     .pattern = R"re(\+[1-9](?:[ .-]?[0-9]){6,14}\b)re",
     .validator = international_phone_valid,
     .token = "[PHONE]",
     .lead = "+",
     .context = not_inside_a_number},
    // National formats of eleven digits: Japanese, British and Indian mobiles
    // and London numbers after their "0", Chinese mobiles as they are.
    {.category = "phone_number",
     .pattern = R"re(\b[0-9](?:[ -]?[0-9]){10}\b)re",
     .validator = national_phone_valid,
     .token = "[PHONE]",
     .lead_digit = true,
     .context = not_a_number_or_path_segment},
    {.category = "credit_card",
     .pattern = R"re(\b[0-9](?:[ -]?[0-9]){12,18}\b)re",
     .validator = luhn_valid,
     .shrink_on_invalid = true,
     .lead_digit = true,
     .context = not_inside_a_number},
    {.category = "us_ssn",
     .pattern = R"re(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)re",
     .validator = ssn_valid,
     .token = "[SSN]",
     .lead_digit = true,
     .context = not_inside_a_number},
    {.category = "ip_address",
     .pattern = R"re(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b)re",
     .validator = ipv4_valid,
     .token = "[IP_ADDRESS]",
     .rejected_skip_bound = kMaxIpv4TextBytes},
    {.category = "ip_address",
     .pattern = R"re(\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b)re",
     .validator = ipv6_valid,
     .token = "[IP_ADDRESS]",
     .rejected_skip_bound = kMaxIpv6TextBytes},
    // Compressed after one or more groups ("fe80::1", "64:ff9b::192.0.2.33").
    // Every match starting inside a rejected one runs to the same end (the
    // tail is one greedy run), so the IP skip bound holds.
    {.category = "ip_address",
     .pattern = R"re(\b(?:[0-9A-Fa-f]{1,4}:)+:[0-9A-Fa-f:.]*[0-9A-Fa-f]\b)re",
     .validator = ipv6_compressed_valid,
     .token = "[IP_ADDRESS]",
     .rejected_skip_bound = kMaxIpv6TextBytes,
     .context = not_a_subscript},
    // An IPv4 address written as IPv6 ("::ffff:192.0.2.1").
    {.category = "ip_address",
     .pattern = R"re(::(?:[Ff]{4}:)?[0-9]{1,3}(?:\.[0-9]{1,3}){3}\b)re",
     .validator = ipv6_valid,
     .token = "[IP_ADDRESS]"},
    // A bracketed host in a URL ("http://[::1]:8080/"), brackets included.
    {.category = "ip_address",
     .pattern = R"re(\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\])re",
     .validator = ipv6_bracketed_valid,
     .token = "[IP_ADDRESS]",
     .lead = "[",
     .context = not_a_subscript,
     .hand = FindBracketedHost},
    {.category = "us_bank_routing",
     .pattern = R"re(\b[0-9]{9}\b)re",
     .validator = aba_valid,
     .token = "[BANK_ROUTING]",
     .lead_digit = true,
     .context = not_inside_a_number},
    {.category = "iban",
     .pattern = R"re(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)re",
     .validator = iban_valid,
     .token = "[IBAN]",
     .context = not_inside_a_number},
    // The print format: "DE89 3704 0044 0532 0130 00".
    {.category = "iban",
     .pattern = R"re(\b[A-Z]{2}[0-9]{2}(?: [A-Z0-9]{4}){1,7} [A-Z0-9]{1,4}\b)re",
     .validator = iban_print_valid,
     .token = "[IBAN]",
     .context = not_inside_a_number,
     .hand = FindIbanPrint},
    {.category = "secret",
     .pattern = R"re(\bsk-[A-Za-z0-9_-]{16,})re",
     .token = "[SECRET]",
     .lead = "sk-"},
    {.category = "secret",
     .pattern = R"re(\b[rs]k_(?:live|test)_[0-9A-Za-z]{24,})re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re(\bAKIA[0-9A-Z]{16}\b)re",
     .token = "[SECRET]",
     .lead = "AKIA"},
    {.category = "secret",
     .pattern = R"re(\bASIA[0-9A-Z]{16}\b)re",
     .token = "[SECRET]",
     .lead = "ASIA"},
    // The other documented AWS key id prefixes.
    {.category = "secret",
     .pattern = R"re(\bA(?:3T[A-Z0-9]|BIA|CCA)[0-9A-Z]{16}\b)re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re(\bgh[pousr]_[A-Za-z0-9]{36}\b)re",
     .token = "[SECRET]",
     .lead = "gh"},
    {.category = "secret",
     .pattern = R"re(\bgithub_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}\b)re",
     .token = "[SECRET]",
     .lead = "github_pat_"},
    {.category = "secret",
     .pattern = R"re(\bglpat-[A-Za-z0-9_-]{20,})re",
     .token = "[SECRET]",
     .lead = "glpat-"},
    {.category = "secret",
     .pattern = R"re(\bgl(?:dt|soat|rt|ptt)-[A-Za-z0-9_-]{20,})re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re(\bGR1348941[A-Za-z0-9_-]{20,})re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re(\bxox[abposre]-[A-Za-z0-9-]{10,})re",
     .token = "[SECRET]",
     .lead = "xox"},
    {.category = "secret",
     .pattern = R"re(\bhttps://hooks\.slack\.com/services/T[A-Za-z0-9]{6,}/B[A-Za-z0-9]{6,}/[A-Za-z0-9]{16,})re",
     .token = "[SECRET]",
     .lead = "https://hooks.slack.com/services/"},
    {.category = "secret",
     .pattern = R"re(\bAIza[0-9A-Za-z_-]{35}\b)re",
     .token = "[SECRET]",
     .lead = "AIza"},
    {.category = "secret",
     .pattern = R"re(\bya29\.[0-9A-Za-z_-]{20,})re",
     .token = "[SECRET]",
     .lead = "ya29."},
    {.category = "secret",
     .pattern = R"re(\bhf_[A-Za-z0-9]{34}\b)re",
     .token = "[SECRET]",
     .lead = "hf_"},
    {.category = "secret",
     .pattern = R"re(\bnpm_[A-Za-z0-9]{36}\b)re",
     .token = "[SECRET]",
     .lead = "npm_"},
    {.category = "secret",
     .pattern = R"re(\bpypi-AgEI[A-Za-z0-9_-]{50,})re",
     .token = "[SECRET]",
     .lead = "pypi-AgEI"},
    // No lead: a failed anchored try at each "eyJ" could read to the end of
    // a long run looking for the dots, once per "eyJ".
    {.category = "secret",
     .pattern = R"re(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re",
     .token = "[SECRET]"},
    // Without the signature's dot. The header holds no "-" (base64url of
    // JSON text has one only for ">" or "~" at some offsets), so no start
    // lies inside it and a rejected header is read once.
    {.category = "secret",
     .pattern = R"re(\beyJ[A-Za-z0-9_]+\.eyJ[A-Za-z0-9_-]+)re",
     .validator = unsigned_jwt_valid,
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*)re",
     .token = "[SECRET]",
     .lead = "bearer",
     .lead_fold_case = true},
    // A value assigned to a credential-like key, as .env files, INI, YAML,
    // JSON, shell and code write it: the capture group is the finding. It
    // ends at white space, a backslash, a quote, a backtick or one of ",;&<",
    // so an escaped text inside a JSON string ("DB_PASSWORD=x\nAPI_KEY=y")
    // keeps its escapes and quotes. Values of fewer than 8 characters, and
    // those starting like a reference or a mask ("${VAR}", "$VAR", "$(cmd)",
    // "<redacted>", "[SECRET]", "%(pw)s", "****", "(none)"), are not taken;
    // "$2b$12$..." (a bcrypt hash) is.
    // A bare "token" key is not one: log-probabilities carry
    // "token":" Unfortunately". Nor is "pwd": PWD=/srv/... is a path. The
    // keyword may stand anywhere in the key ("DB_PASSWORD",
    // "spring.datasource.password"): what precedes it changes neither where
    // the key ends nor the value, so the pattern does not read it.
    {.category = "secret",
     .pattern = R"re((?i)(?:passw(?:or)?d|secret|api[_.-]?(?:key|token)|access[_.-]?key|private[_.-]?key|(?:access|auth|refresh|bearer)[_.-]?token)[A-Za-z0-9_]*[\\"'\[\]]{0,3}[ \t]*(?:=>|:=|=|:)[ \t]*)re" SECRET_VALUE,
     .validator = not_a_placeholder,
     .token = "[SECRET]"},
    // Upper-case environment names ending in "_TOKEN" ("GITHUB_TOKEN=...").
    {.category = "secret",
     .pattern = R"re([A-Z0-9_]*_TOKEN[\\"'\[\]]{0,3}[ \t]*(?:=>|:=|=|:)[ \t]*)re" SECRET_VALUE,
     .validator = not_a_placeholder,
     .token = "[SECRET]"},
    // Command-line flags: "--password X", "--api-key X".
    {.category = "secret",
     .pattern = R"re((?i)--[A-Za-z0-9_.-]*(?:passw(?:or)?d|secret|api[_.-]?(?:key|token)|access[_.-]?key|private[_.-]?key|(?:access|auth|refresh|bearer)[_.-]?token)[ \t]+)re" SECRET_VALUE,
     .validator = not_a_placeholder,
     .token = "[SECRET]"},
    // The password of a URL's user info ("postgres://user:pw@db.example.com",
    // "redis://:pw@host"); the e-mail row steps aside for it.
    {.category = "secret",
     .pattern = R"re([A-Za-z][A-Za-z0-9+.-]*://[^\t\n\v\f\r /?#@"'\\:]*:([^\t\n\v\f\r /?#@"'\\]+)@)re",
     .token = "[SECRET]"},
    // The keys and passwords of Azure and ODBC connection strings, any length,
    // an ODBC value in braces included.
    {.category = "secret",
     .pattern = R"re((?i);[ \t]*(?:AccountKey|SharedAccessKey|Password|Pwd)[ \t]*=[ \t]*(\{[^}\r\n"\\]*\}|[^\t\n\v\f\r ;"'\\`]+))re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)re",
     .token = "[SECRET]"},
    {.category = "secret",
     .pattern = R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----(?:[^"-]|-{1,4}[^"-])*)re",
     .token = "[SECRET]",
     .lead = "-----BEGIN ",
     .hand = FindPemWithoutEnd},
}};

#undef SECRET_VALUE

std::vector<std::uint8_t> digits_of(std::string_view text) {
  std::vector<std::uint8_t> digits;
  for (char c : text) {
    if (IsAsciiDigit(c)) digits.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  return digits;
}

bool luhn_valid(std::string_view text) {
  // Walks the text from the right instead of materialising digits_of: this
  // runs for every card-shaped match and every shorter candidate.
  int count = 0;
  int sum = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (!IsAsciiDigit(*it)) continue;
    int d = *it - '0';
    if (count % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++count;
  }
  return count >= 13 && count <= 19 && sum % 10 == 0;
}

bool ssn_valid(std::string_view text) {
  if (text.size() != 11 || text[3] != '-' || text[6] != '-') return false;
  for (std::size_t i : {0, 1, 2, 4, 5, 7, 8, 9, 10}) {
    if (!IsAsciiDigit(text[i])) return false;
  }
  std::string_view area = text.substr(0, 3);
  std::string_view group = text.substr(4, 2);
  std::string_view serial = text.substr(7, 4);
  if (area == "000" || area == "666" || area[0] == '9') return false;
  return group != "00" && serial != "0000";
}

bool ipv4_valid(std::string_view text) {
  if (text.size() > kMaxIpv4TextBytes) return false;
  for (int field = 0; field < 4; ++field) {
    std::size_t dot = text.find('.');
    bool last = field == 3;
    if (last != (dot == std::string_view::npos)) return false;
    if (!IsDecimalOctet(text.substr(0, dot))) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

bool ipv6_valid(std::string_view text) {
  if (text.empty() || text.size() > kMaxIpv6TextBytes) return false;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return CountIpv6Groups(text, true) == 8;
  // A second "::" (":::" included) makes the zero run ambiguous.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int head = CountIpv6Groups(text.substr(0, gap), false);
  int tail = CountIpv6Groups(text.substr(gap + 2), true);
  // "::" stands for at least one zero group.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

bool ipv6_compressed_valid(std::string_view text) {
  return ipv6_valid(text) && std::any_of(text.begin(), text.end(), IsAsciiDigit);
}

bool ipv6_bracketed_valid(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  return ipv6_valid(text.substr(1, text.size() - 2));
}

bool not_a_subscript(std::string_view text, std::size_t start, std::size_t /*end*/) {
  std::size_t open = start;
  if (start >= text.size() || text[start] != '[') {
    if (start == 0 || text[start - 1] != '[') return true;
    open = start - 1;
  }
  if (open == 0) return true;
  const char before = text[open - 1];
  // Bytes of non-ASCII characters count as word characters: an identifier
  // may be written in any script.
  return !(IsAsciiWordChar(before) || before == ')' || before == ']' || before == '}' ||
           !IsAscii(before));
}

bool not_inside_a_number(std::string_view text, std::size_t start, std::size_t end) {
  auto digit = [&text](std::size_t i) { return i < text.size() && IsAsciiDigit(text[i]); };
  auto exponent = [&text, &digit](std::size_t i) {
    return i >= 1 && (text[i] == 'e' || text[i] == 'E') && digit(i - 1);
  };
  if (start < text.size() && text[start] == '+' && start >= 1 && exponent(start - 1)) return false;
  if (start >= 1) {
    const char before = text[start - 1];
    if (IsAsciiDigit(before)) return false;
    if (before == '.' && start >= 2 && digit(start - 2)) return false;
    if (exponent(start - 1)) return false;
    if ((before == '+' || before == '-') && start >= 2 && exponent(start - 2)) return false;
  }
  if (digit(end)) return false;
  return !(end < text.size() && text[end] == '.' && digit(end + 1));
}

bool not_a_number_or_path_segment(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= 1 && text[start - 1] == '/') return false;
  if (end < text.size() && text[end] == '/') return false;
  return not_inside_a_number(text, start, end);
}

namespace {

// The characters of a URL's user info as the URL row reads it: anything but
// ASCII white space and the bytes that end the authority or the string.
bool IsUserInfoChar(char c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case '/': case '?': case '#': case '@': case '"': case '\'': case '\\':
      return false;
    default:
      return true;
  }
}

bool IsAsciiLetter(char c) { return IsAsciiUpper(c) || (c >= 'a' && c <= 'z'); }

bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '.' || c == '-';
}

}  // namespace

bool not_a_url_password(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t at = text.find('@', start);
  if (at == std::string_view::npos || at >= end) return true;
  // The user info runs back from the "@" to the "//" of the authority.
  std::size_t q = at;
  while (q > 0 && IsUserInfoChar(text[q - 1])) --q;
  if (q < 4 || text.substr(q - 3, 3) != "://") return true;
  // A password: a ":" in the user info with at least one character after it.
  const std::size_t colon = text.find(':', q);
  if (colon >= at || colon + 1 >= at) return true;
  // A scheme: letters, digits, "+", "." and "-" holding at least one letter.
  for (std::size_t i = q - 3; i > 0 && IsSchemeChar(text[i - 1]); --i) {
    if (IsAsciiLetter(text[i - 1])) return false;
  }
  return true;
}

bool not_a_placeholder(std::string_view value) {
  static constexpr std::string_view kMaskChars = "xX*.-_#";
  if (value.find_first_not_of(kMaskChars) == std::string_view::npos) return false;
  static constexpr std::string_view kWords[] = {
      "changeme",    "change_me",    "change-me", "password",      "placeholder",
      "redacted",    "undefined",    "notasecret", "your_password", "your_api_key",
      "your-api-key", "yourapikey", "your_secret", "your_token",    "secretkey",
  };
  for (std::string_view word : kWords) {
    if (EqualsIgnoreCase(value, word)) return false;
  }
  return true;
}

bool unsigned_jwt_valid(std::string_view text) {
  const std::string_view header = text.substr(0, text.find('.'));
  if (header.size() % 4 == 1) return false;
  auto sextet = [](char c) -> int {
    if (IsAsciiUpper(c)) return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (IsAsciiDigit(c)) return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string json;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : header) {
    const int v = sextet(c);
    if (v < 0) return false;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      json.push_back(static_cast<char>(bits >> held & 0xFF));
    }
  }
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  const std::size_t last = json.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || json[first] != '{' || json[last] != '}') return false;
  // An "alg" member name: the key, then optional white space and a colon.
  for (std::size_t at = json.find("\"alg\""); at != std::string::npos;
       at = json.find("\"alg\"", at + 1)) {
    const std::size_t colon = json.find_first_not_of(" \t\r\n", at + 5);
    if (colon != std::string::npos && json[colon] == ':') return true;
  }
  return false;
}

bool aba_valid(std::string_view text) {
  std::vector<std::uint8_t> d = digits_of(text);
  if (d.size() != 9) return false;
  if (std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v == 0; })) return false;
  int sum = 3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8]);
  return sum % 10 == 0;
}

bool iban_valid(std::string_view text) {
  const std::size_t split = std::min<std::size_t>(4, text.size());
  Mod97 r;
  for (char c : text.substr(split)) {
    if (!r.Fold(c)) return false;
  }
  for (char c : text.substr(0, split)) {
    if (!r.Fold(c)) return false;
  }
  return r.Remainder() == 1;
}

bool iban_print_valid(std::string_view text) {
  // iban_valid on the text without its spaces, without building that text:
  // the print format is validated at every candidate of a long run of
  // look-alikes.
  char first[4];
  std::size_t kept = 0;
  Mod97 r;
  for (char c : text) {
    if (c == ' ') continue;
    if (kept < 4) {
      first[kept] = c;
    } else if (!r.Fold(c)) {
      return false;
    }
    ++kept;
  }
  if (kept < 15 || kept > 34) return false;
  for (char c : first) {
    if (!r.Fold(c)) return false;
  }
  return r.Remainder() == 1;
}

std::string apply(std::optional<std::string_view> token, std::string_view matched) {
  if (token) return std::string(*token);
  std::string digits;
  for (char c : matched) {
    if (IsAsciiDigit(c)) digits.push_back(c);
  }
  std::string out = "****-****-****-";
  out.append(digits, digits.size() > 4 ? digits.size() - 4 : 0);
  return out;
}

}  // namespace nimbet::pii
