#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <thread>

#include "pii/engine.h"
#include "pii/patterns.h"
#include "pii/re2_form.h"

namespace nimbet::pii {
namespace {

// The masked text, or the marker "<absent>" when mask_text found nothing.
std::string Mask(const PiiEngine& engine, std::string_view text,
                 PiiEngine::Scan scan = PiiEngine::Scan::kFast) {
  std::optional<std::string> out = engine.mask_text(text, scan);
  return out ? *out : "<absent>";
}

const PiiEngine& FullEngine() {
  static const std::shared_ptr<const PiiEngine> engine = [] {
    auto built = engine_for({});
    if (!built) ADD_FAILURE() << built.error().message;
    return built.value_or(nullptr);
  }();
  if (!engine) std::abort();
  return *engine;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string JsonEscapedNewlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Case {
  std::string in;
  std::string out;  // "<absent>": nothing found
};

void ExpectMasks(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Mask(FullEngine(), c.in), c.out) << "input: " << c.in;
    // The literal algorithm (every row, one-character resume) must agree.
    EXPECT_EQ(Mask(FullEngine(), c.in, PiiEngine::Scan::kLiteral), c.out)
        << "input (literal scan): " << c.in;
  }
}

TEST(PiiValidators, Table) {
  struct Row {
    Validator valid;
    std::string_view in;
    bool want;
  } rows[] = {
      {luhn_valid, "4111111111111111", true},
      {luhn_valid, "4111 1111 1111 1111", true},
      {luhn_valid, "4111-1111-1111-1112", false},
      {luhn_valid, "378282246310005", true},        // 15-digit Amex
      {luhn_valid, "4222222222222", true},          // 13 digits
      {luhn_valid, "000000000000", false},          // 12 digits: too short despite sum 0
      {luhn_valid, "00000000000000000000", false},  // 20 digits
      {luhn_valid, "0000000000000000000", true},    // 19 digits
      {ssn_valid, "123-45-6789", true},
      {ssn_valid, "000-45-6789", false},
      {ssn_valid, "666-45-6789", false},
      {ssn_valid, "900-45-6789", false},
      {ssn_valid, "899-45-6789", true},
      {ssn_valid, "123-00-6789", false},
      {ssn_valid, "123-45-0000", false},
      {ssn_valid, "123456789", false},
      {ipv4_valid, "10.0.0.1", true},
      {ipv4_valid, "255.255.255.255", true},
      {ipv4_valid, "0.0.0.0", true},
      {ipv4_valid, "256.1.1.1", false},
      {ipv4_valid, "999.1.1.1", false},
      {ipv4_valid, "01.2.3.4", false},
      {ipv4_valid, "1.2.3.00", false},
      {ipv4_valid, "1.2.3", false},
      {ipv4_valid, "1.2.3.4.5", false},
      {ipv4_valid, "1..3.4", false},
      {ipv4_valid, "1.2.3.4.", false},
      {ipv4_valid, "1234.1.1.1", false},
      {ipv6_valid, "2001:db8::1", true},
      {ipv6_valid, "2001:0DB8:0000:0000:0000:ff00:0042:8329", true},
      {ipv6_valid, "1:2:3:4:5:6:7:8", true},
      {ipv6_valid, "1:2:3:4:5:6:7", false},
      {ipv6_valid, "1:2:3:4:5:6:7:8:9", false},
      {ipv6_valid, "::", true},
      {ipv6_valid, "::1", true},
      {ipv6_valid, "1::", true},
      {ipv6_valid, "1:2:3:4:5:6:7::", true},    // "::" standing for one group
      {ipv6_valid, "1:2:3:4::5:6:7:8", false},  // "::" must stand for at least one
      {ipv6_valid, "1::2::3", false},
      {ipv6_valid, ":::", false},
      {ipv6_valid, ":1:2:3:4:5:6:7", false},
      {ipv6_valid, "1:2:3:4:5:6:7:", false},
      {ipv6_valid, "12345::1", false},
      {ipv6_valid, "g::1", false},
      {ipv6_valid, "::ffff:1.2.3.4", true},
      {ipv6_valid, "1:2:3:4:5:6:1.2.3.4", true},
      {ipv6_valid, "1:2:3:4:5:6:7:1.2.3.4", false},
      {ipv6_valid, "::1.2.3.4", true},
      {ipv6_valid, "1.2.3.4::", false},
      {ipv6_valid, "::1.2.3.4:1", false},
      {ipv6_valid, "::ffff:1.2.3.256", false},
      {ipv6_valid, "::ffff:01.2.3.4", false},
      {ipv6_valid, "fe80::1%eth0", false},
      {ipv6_valid, "2001:db8::/32", false},
      {ipv6_valid, "[::1]", false},
      {ipv6_valid, "12:34:56", false},
      {ipv6_valid, "00:1a:2b:3c:4d:5e", false},
      {aba_valid, "011000015", true},
      {aba_valid, "021000021", true},
      {aba_valid, "000000000", false},
      {aba_valid, "123456789", false},
      {aba_valid, "01100001", false},
      {iban_valid, "DE89370400440532013000", true},
      {iban_valid, "GB82WEST12345698765432", true},
      {iban_valid, "GB82WEST12345698765431", false},
      {iban_valid, "GB82west12345698765432", false},
      {iban_valid, "", false},
      {ipv6_compressed_valid, "fe80::1", true},
      {ipv6_compressed_valid, "cafe::bad", false},
      {ipv6_compressed_valid, "fe80::1::2", false},
      {ipv6_bracketed_valid, "[::1]", true},
      {ipv6_bracketed_valid, "[::ffff:192.0.2.1]", true},
      {ipv6_bracketed_valid, "[::1", false},
      {ipv6_bracketed_valid, "[:]", false},
      {ipv6_bracketed_valid, "[]", false},
      {iban_print_valid, "DE89 3704 0044 0532 0130 00", true},
      {iban_print_valid, "DE89 3704 0044 0532 0130 01", false},
      {iban_print_valid, "DE89 3704 0044", false},  // 12 characters
      {iban_print_valid, "DE89 3704 0044 0532 0130 00 0000 0000 0000", false},  // 38
  };
  for (const Row& r : rows) EXPECT_EQ(r.valid(r.in), r.want) << r.in;
}

TEST(PiiValidators, NotASubscript) {
  struct Row {
    std::string_view text;
    std::size_t start;
    bool want;
  } rows[] = {
      {"[::1]", 0, true},         {"http://[::1]", 7, true},  {"a = [::1]", 4, true},
      {"x[::1]", 1, false},       {"s[1::2]", 2, false},      {"f()[::1]", 3, false},
      {"m[0][::1]", 4, false},    {"{}[::1]", 2, false},      {"\xC3\xA9[::1]", 2, false},
      {"fe80::1", 0, true},       {"a fe80::1", 2, true},     {"[fe80::1]", 1, true},
  };
  for (const Row& r : rows) EXPECT_EQ(not_a_subscript(r.text, r.start), r.want) << r.text;
}

TEST(PiiApply, TokenOrCardMask) {
  EXPECT_EQ(pii::apply("[SSN]", "123-45-6789"), "[SSN]");
  EXPECT_EQ(pii::apply(std::nullopt, "4111 1111 1111 1234"), "****-****-****-1234");
  EXPECT_EQ(pii::apply(std::nullopt, "4111-1111-1111-1-2-3-4"), "****-****-****-1234");
  EXPECT_EQ(digits_of("a1-2 3x"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PiiMask, TableRows) {
  const std::string bearer20 = "abcdefghij0123456789";
  ExpectMasks({
      // email
      {"mail bob.smith+tag@example.co.uk now", "mail [EMAIL] now"},
      {"x@y.c", "<absent>"},
      // phone
      {"call 415-555-0132 today", "call [PHONE] today"},
      {"call +1 (415) 555-0132", "call [PHONE]"},
      {"call (415) 555-0132x", "<absent>"},  // no boundary after the last digit
      {"115-555-0132", "<absent>"},          // area code cannot start with 1
      // credit card
      {"4111 1111 1111 1111", "****-****-****-1111"},
      {"card 4111-1111-1111-1111.", "card ****-****-****-1111."},
      {"4111111111111112", "<absent>"},  // Luhn fails
      // 18 digits failing Luhn whose first 16 pass: only those are masked.
      {"4111 1111 1111 1111 22", "****-****-****-1111 22"},
      // ssn
      {"123-45-6789", "[SSN]"},
      {"666-45-6789", "<absent>"},
      {"900-45-6789", "<absent>"},
      {"123-00-6789", "<absent>"},
      {"123-45-0000", "<absent>"},
      // ipv4
      {"10.0.0.1", "[IP_ADDRESS]"},
      {"999.1.1.1", "<absent>"},
      {"01.2.3.4", "<absent>"},
      {"1.2.3.4.5", "1.[IP_ADDRESS]"},
      {"host 192.168.1.20:8080", "host [IP_ADDRESS]:8080"},
      // ipv6
      {"2001:db8::1", "[IP_ADDRESS]"},
      {"at 12:34:56", "<absent>"},
      {"mac 00:1a:2b:3c:4d:5e", "<absent>"},
      {"fe80:0:0:0:0:0:0:1 up", "[IP_ADDRESS] up"},
      // aba
      {"000000000", "<absent>"},
      {"011000015", "[BANK_ROUTING]"},
      {"123456789", "<absent>"},
      // iban
      {"IBAN DE89370400440532013000.", "IBAN [IBAN]."},
      {"GB82WEST12345698765431", "<absent>"},
      // bearer
      {"Bearer " + bearer20, "[SECRET]"},
      {"BEARER " + bearer20 + "==", "[SECRET]"},
      {"bearer\t\t" + bearer20 + " tail", "[SECRET] tail"},
      {"Bearer abcdefghij01234", "<absent>"},  // 15 token characters
      {"xbearer " + bearer20, "<absent>"},     // no boundary before the word
      // no findings
      {"", "<absent>"},
      {"plain words, nothing to hide: 12 345 6789", "<absent>"},
  });
}

TEST(PiiMask, UnicodeWordBoundaries) {
  const std::string card = "4111111111111111";
  ExpectMasks({
      {"\xC3\xA9" + card, "<absent>"},  // é is a letter
      {card + "\xC3\xA9", "<absent>"},
      {"\xC3\xA9 " + card, "\xC3\xA9 ****-****-****-1111"},
      {"\xE2\x80\x94" + card + "\xE2\x80\x94",  // em dash is punctuation
       "\xE2\x80\x94****-****-****-1111\xE2\x80\x94"},
      {"\xE2\x92\xB6" + card, "<absent>"},                   // circled A: Other_Alphabetic
      {"\xC2\xB2" + card, "\xC2\xB2****-****-****-1111"},    // superscript two: not a word char
      {"\xCC\x81" + card, "<absent>"},                       // combining acute: a mark
      {"\xE2\x80\x8D" + card, "<absent>"},                   // zero width joiner
      {"\xE4\xB8\xAD" + card + "\xE4\xB8\xAD", "<absent>"},  // CJK ideographs are letters
      {"\xD9\xA3"
       "123-45-6789",
       "<absent>"},  // Arabic-Indic digit three
      {"\xD9\xAC"
       "123-45-6789",
       "\xD9\xAC[SSN]"},  // Arabic thousands separator
      // A letter before the first field hides it; the scan goes on behind it.
      {"\xC3\xA9"
       "1.2.3.4",
       "<absent>"},
      {"\xC3\xA9"
       "1.2.3.4.5",
       "\xC3\xA9"
       "1.[IP_ADDRESS]"},
  });
}

TEST(PiiMask, UnicodeWhiteSpaceInBearer) {
  const std::string token = "abcdefghij0123456789";
  ExpectMasks({
      {"Bearer\xC2\xA0" + token, "[SECRET]"},                  // no-break space
      {"Bearer\xE3\x80\x80" + token, "[SECRET]"},              // ideographic space
      {"Bearer\xE2\x80\xA8\xE2\x80\x83" + token, "[SECRET]"},  // line separator, em space
      {"Bearer\xC2\x85" + token, "[SECRET]"},                  // next line
      {"Bearer\xE2\x80\x8B" + token, "<absent>"},  // zero width space is not white space
      {"Bearer\xE1\xA0\x8E" + token, "<absent>"},  // Mongolian vowel separator (not since 6.3)
  });
}

TEST(PiiMask, VendorSecretsInBodiesAndLogs) {
  const std::string openai = "sk-proj-AbCdEfGh1234567890_xyz-QRS";
  const std::string aws = "AKIAIOSFODNN7EXAMPLE";
  const std::string github = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5");
  const std::string slack = "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx";
  const std::string google = "AIzaSyA1b2C3d4E5f6G7h8I9j0K_lMnOpQrStUv";
  ASSERT_EQ(github.size(), 40u);
  ASSERT_EQ(google.size(), 39u);
  ExpectMasks({
      {R"({"api_key":")" + openai + R"(","model":"gpt-4o"})",
       R"({"api_key":"[SECRET]","model":"gpt-4o"})"},
      {"aws_access_key_id = " + aws + "\n", "aws_access_key_id = [SECRET]\n"},
      {"AKIAIOSFODNN7EXAMPLEX", "<absent>"},  // 17 characters after the prefix
      {"export GITHUB_TOKEN=" + github, "export GITHUB_TOKEN=[SECRET]"},
      // Same start, longer finding first: the token is the local part of an
      // e-mail-shaped text, which wins and swallows it.
      {"https://" + github + "@github.com/o/r.git", "https://[EMAIL]/o/r.git"},
      {"ghx_" + github.substr(4), "<absent>"},
      {R"({"token":")" + slack + R"("})", R"({"token":"[SECRET]"})"},
      {"2026-01-02T03:04:05Z INFO key=" + google + " ok",
       "2026-01-02T03:04:05Z INFO key=[SECRET] ok"},
      {"curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl'",
       "curl -H 'Authorization: [SECRET]'"},
  });
}

TEST(PiiMask, GoogleKeyEndingInHyphenNeedsWordCharacterNext) {
  // The key's last character may be a hyphen; a boundary after it needs a
  // word character (in the Unicode sense) to follow.
  const std::string key = "AIza" + std::string(34, 'x') + "-";
  ExpectMasks({
      {key + "a", "[SECRET]a"},
      {key + "\xC3\xA9", "[SECRET]\xC3\xA9"},
      {key + " ", "<absent>"},
      {key, "<absent>"},
      {"AIza" + std::string(35, 'x'), "[SECRET]"},
      {"AIza" + std::string(35, 'x') + "\xC3\xA9", "<absent>"},
  });
}

TEST(PiiMask, PemPrivateKeyBlocks) {
  const char* labels[] = {"PRIVATE KEY",     "RSA PRIVATE KEY",     "EC PRIVATE KEY",
                          "DSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY"};
  const std::string body =
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
      "4111111111111111 123-45-6789 AKIAIOSFODNN7EXAMPLE\n";
  for (const char* label : labels) {
    std::string pem =
        std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----";
    SCOPED_TRACE(label);
    ExpectMasks({
        {"key:\n" + pem + "\nrest", "key:\n[SECRET]\nrest"},
        // Inside a JSON string the line breaks are escapes.
        {R"({"pem":")" + JsonEscapedNewlines(pem) + R"(\n"})", R"({"pem":"[SECRET]\n"})"},
    });
  }
  ExpectMasks({
      // The nearest END ends the block, whatever its label.
      {"-----BEGIN PRIVATE KEY-----\nA\n-----END RSA PRIVATE KEY-----\nB\n-----END PRIVATE "
       "KEY-----",
       "[SECRET]\nB\n-----END PRIVATE KEY-----"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "<absent>"},
      // A cap cut the END line off: masked to the end of the text.
      {"-----BEGIN PRIVATE KEY-----\nMIIB never ends", "[SECRET]"},
  });
}

TEST(PiiMask, PrivateKeyWithoutEndLineIsMaskedToTheEndOfItsString) {
  const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  ExpectMasks({
      // A capped JSON body: the text ends inside the key.
      {R"({"pem":"-----BEGIN PRIVATE KEY-----\n)" + body, R"({"pem":"[SECRET])"},
      // The JSON string closes without an END line: masked up to the quote.
      {R"({"pem":"-----BEGIN PRIVATE KEY-----\n)" + body + R"(","n":1})",
       R"({"pem":"[SECRET]","n":1})"},
      // Encrypted-key headers hold single hyphens; the block goes on past them.
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,AB\n\n" +
           body,
       "[SECRET]"},
      // The next boundary ends it.
      {"-----BEGIN EC PRIVATE KEY-----\n" + body + "\n-----BEGIN CERTIFICATE-----\nMIIB",
       "[SECRET]-----BEGIN CERTIFICATE-----\nMIIB"},
      // A complete block is still one finding, END line included.
      {"-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\ntail",
       "[SECRET]\ntail"},
      {"-----BEGIN PUBLIC KEY-----\n" + body, "<absent>"},
      {"-----BEGIN CERTIFICATE-----\n" + body, "<absent>"},
      {"-----BEGIN PRIVATE KEY----", "<absent>"},
  });
}

TEST(PiiMask, CompressedAndBracketedIpv6) {
  ExpectMasks({
      {"link fe80::1ff:fe23:4567:890a up", "link [IP_ADDRESS] up"},
      {"gw fe80::1", "gw [IP_ADDRESS]"},
      {"2001:db8::1", "[IP_ADDRESS]"},
      {"from ::ffff:192.0.2.1 ok", "from [IP_ADDRESS] ok"},
      {"nat64 64:ff9b::192.0.2.33", "nat64 [IP_ADDRESS]"},
      {"http://[::1]:8080/", "http://[IP_ADDRESS]:8080/"},
      {"http://[2001:db8::1]/x", "http://[IP_ADDRESS]/x"},
      {"host=[::1]:80", "host=[IP_ADDRESS]:80"},
      // Slices and indexes, C++ and Rust paths, times, MACs, ratios, prefixes.
      {"x[::2]", "<absent>"},
      {"a[::-1]", "<absent>"},
      {"s[1::2]", "<absent>"},
      {"f()[::1] + d[k][::1] + m[0][10::3]", "<absent>"},
      {"std::vector<int> v; ab::cd::ef();", "<absent>"},
      {"cafe::bad()", "<absent>"},
      {"at 12:30:45", "<absent>"},
      {"mac 00:1a:2b:3c:4d:5e", "<absent>"},
      {"ratio 1:2", "<absent>"},
      {"route fe80::/10", "<absent>"},
      {"http://[::1", "<absent>"},
      // With a zone index the brackets hold no address, the address is still one.
      {"[fe80::1%25eth0]", "[[IP_ADDRESS]%25eth0]"},
  });
}

TEST(PiiMask, IbanInPrintFormat) {
  ExpectMasks({
      {"IBAN DE89 3704 0044 0532 0130 00, thanks", "IBAN [IBAN], thanks"},
      {"GB82 WEST 1234 5698 7654 32", "[IBAN]"},
      {"BE68 5390 0754 7034.", "[IBAN]."},
      {"NL91 ABNA 0417 1643 00 EUR", "[IBAN] EUR"},
      // A wrong check digit, groups of five, a double space, lower case.
      {"GB82 WEST 1234 5698 7654 31", "<absent>"},
      {"GB82 WESTA 1234 5698 7654 32", "<absent>"},
      {"GB82 WEST  1234 5698 7654 32", "<absent>"},
      {"gb82 west 1234 5698 7654 32", "<absent>"},
      {"ID AB12 CDEF GHIJ", "<absent>"},
  });
}

TEST(PiiMask, DocumentedSecretFormats) {
  const std::string alnum = "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5hJ7kL9mN1pQ3sT5vW7yZ9bC1dE3fG5hJ7";
  const std::string github_pat = "github_pat_" + alnum.substr(0, 22) + "_" + alnum.substr(0, 59);
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
      "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  ExpectMasks({
      {"aws_session_key=ASIAY34FZKBOKMUTVV7A;", "aws_session_key=[SECRET];"},
      {"STRIPE=sk_live_51H8xYzAbCdEfGhIjKlMnOpQr", "STRIPE=[SECRET]"},
      {"rk_live_51H8xYzAbCdEfGhIjKlMnOpQr", "[SECRET]"},
      {R"({"key":"sk_test_4eC39HqLyjWDarjtT1zdp7dc"})", R"({"key":"[SECRET]"})"},
      {"glpat-" + alnum.substr(0, 20), "[SECRET]"},
      {"token " + github_pat + " ok", "token [SECRET] ok"},
      {"xoxr-1234567890-abcdefghij", "[SECRET]"},
      {"xoxe-1-My0xLTMxMzk0NjM5", "[SECRET]"},
      {"post https://hooks.slack.com/services/T0AB1C2D3/B0AB1C2D3/" + alnum.substr(0, 24) + " now",
       "post [SECRET] now"},
      {"HF_TOKEN=hf_" + alnum.substr(0, 34), "HF_TOKEN=[SECRET]"},
      {"//registry.npmjs.org/:_authToken=npm_" + alnum.substr(0, 36),
       "//registry.npmjs.org/:_authToken=[SECRET]"},
      {"password = pypi-AgEIcHlwaS5vcmc" + alnum.substr(0, 60), "password = [SECRET]"},
      {"access_token=ya29.a0AfH6SMBx" + alnum.substr(0, 30) + "&x=1", "access_token=[SECRET]&x=1"},
      {R"({"id_token":")" + jwt + R"("})", R"({"id_token":"[SECRET]"})"},
      {"jwt=" + jwt.substr(0, jwt.rfind('.') + 1), "jwt=[SECRET]"},  // unsigned
      // Look-alikes.
      {"pk_live_51H8xYzAbCdEfGhIjKlMnOpQr", "<absent>"},
      {"sk_test_short", "<absent>"},
      {"ASIAN markets, ASIANPACIFICREGIONS", "<absent>"},
      {"from hf_model import hf_hub_download", "<absent>"},
      {"npm_config_cache=/tmp", "<absent>"},
      {"glpat-short", "<absent>"},
      {"https://hooks.slack.com/services/", "<absent>"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "<absent>"},
      {"commit 9fceb02d0ae598e95dc970b74767f19372d61af8", "<absent>"},
      {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAC"
       "hwGA60e6kgAAAABJRU5ErkJggg==",
       "<absent>"},
      {"version 1.2.3-eyJ.4 and eyJhbGciOiJIUzI1NiJ9 alone", "<absent>"},
  });
}

TEST(PiiMask, PhoneWithoutSeparatorAfterTheAreaCode) {
  ExpectMasks({
      {"call (415)555-0132 now", "call [PHONE] now"},
      {"+1(415)555-0132", "[PHONE]"},
      {"(415)555.0132", "[PHONE]"},
      {"(115)555-0132", "<absent>"},
      {"(415)555-01320", "<absent>"},
      {"(415)5550132", "<absent>"},
  });
}

TEST(PiiMask, OverlapsBetweenRows) {
  ExpectMasks({
      // The e-mail ends inside the IBAN: both tokens, nothing of the overlap.
      {"user@host.DE89370400440532013000 x", "[EMAIL][IBAN] x"},
      // A finding wholly inside another is dropped.
      {"a 4111 1111 1111 1111 b", "a ****-****-****-1111 b"},
      // An address inside an e-mail address is dropped with its token.
      {"user@10.0.0.1.io", "[EMAIL]"},
  });
}

TEST(PiiMask, OnlyTheTextOutsideFindingsSurvivesByteForByte) {
  std::string prefix = "\xF0\x9F\x98\x80 caf\xC3\xA9 \x01\x7F ";
  std::string suffix = " \xE4\xB8\xAD\xE6\x96\x87 end";
  EXPECT_EQ(Mask(FullEngine(), prefix + "jane@example.org" + suffix), prefix + "[EMAIL]" + suffix);
}

TEST(PiiEngineBuild, DisabledCategoriesRemoveTheirRows) {
  struct Row {
    std::vector<std::string> disabled;
    std::size_t rows;
  } rows[] = {
      {{}, 31},
      {{"secret", "ip_address"}, 8},
      {{"ip_address"}, 26},
      {{"secret"}, 13},
      {{"email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban",
        "secret"},
       0},
  };
  for (const Row& r : rows) {
    auto engine = PiiEngine::New(r.disabled);
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->row_count(), r.rows);
  }
  auto no_ip = engine_for(std::vector<std::string>{"ip_address"});
  ASSERT_TRUE(no_ip.has_value());
  EXPECT_EQ(Mask(**no_ip, "10.0.0.1 and a@b.io"), "10.0.0.1 and [EMAIL]");
  auto none = PiiEngine::New(std::vector<std::string>(kCategories.begin(), kCategories.end()));
  EXPECT_EQ(Mask(*none, "a@b.io"), "<absent>");
}

TEST(PiiEngineBuild, ErrorTexts) {
  const std::string known =
      " (known: email, phone_number, credit_card, us_ssn, ip_address, us_bank_routing, iban, "
      "secret)";
  struct Row {
    std::vector<std::string> disabled;
    std::string text;
  } rows[] = {
      // The cache key is sorted first: the smallest unknown name is reported.
      {{"zzz", "aaa"}, "unknown PII category: \"aaa\"" + known},
      {{"Email"}, "unknown PII category: \"Email\"" + known},
      {{"email", ""}, "unknown PII category: \"\"" + known},
      {{"a\"b\\c\nd\te\r\x01\x7F"
        "\xC2\x85"
        "\xC3\xA9'"},
       "unknown PII category: \"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\\u{85}\xC3\xA9'\"" + known},
      {{std::string("nul\0", 4)}, "unknown PII category: \"nul\\0\"" + known},
  };
  for (const Row& r : rows) {
    auto engine = engine_for(r.disabled);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().message, r.text);
  }
  // PiiEngine::New itself checks names in the given order.
  auto direct = PiiEngine::New(std::vector<std::string>{"zzz", "aaa"});
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().message.starts_with("unknown PII category: \"zzz\" "));
  EXPECT_EQ(InvalidPattern("email", "missing )").message,
            "invalid builtin pattern for category email: missing )");
}

TEST(PiiEngineCache, NormalisedKeysShareOneEngine) {
  auto a = engine_for(std::vector<std::string>{"iban", "email"});
  auto b = engine_for(std::vector<std::string>{"email", "email", "iban"});
  auto c = engine_for(std::vector<std::string>{"email", "iban"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  EXPECT_EQ((*a)->row_count(), 28u);
  std::size_t size = engine_cache_size();
  ASSERT_FALSE(engine_for(std::vector<std::string>{"nope"}).has_value());
  EXPECT_EQ(engine_cache_size(), size);  // errors are not cached
}

TEST(PiiEngineCache, ConcurrentFirstUseBuildsOneEngine) {
  // A key no other test uses, so the first use happens here.
  const std::vector<std::string> key = {"iban", "us_ssn", "phone_number"};
  std::size_t before = engine_cache_size();
  std::vector<const PiiEngine*> seen(8);
  std::vector<std::string> masked(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto engine = engine_for(key);
      seen[t] = engine->get();
      masked[t] = Mask(**engine, "a@b.io 10.0.0.1 " + Repeat("x", t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(engine_cache_size(), before + 1);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(masked[t], "[EMAIL] [IP_ADDRESS] " + Repeat("x", t));
  }
}

// The shortcuts of the fast scan (the RE2::Set pass, the skip after a
// rejected IP-shaped match, the lead and pivot searches, the hand-written
// digit-run matcher, the Luhn prefix sums) must not change any result: compare it with the
// literal algorithm on random runs built from the characters that make rows
// match, reject and restart.
TEST(PiiMask, FastScanMatchesTheLiteralAlgorithm) {
  const std::vector<std::string> alphabets[] = {
      {"1", "2", "5", "0", "25", "255", "300", ".", ".", "..", " ", "a", "\xC3\xA9", "-"},
      {"1", "a", "F", "ff", "12345", "0", ":", ":", "::", ".", " ", "g", "_", "\xC3\xA9"},
      {"1", "9", "0", ".", ":", "a", " ", "-", "\xE2\x80\x94"},
      {"a", "b.c", "@", "x", "-", "io", " ", "sk-", "AKIA", "ABCD", "12", "Bearer ", "=",
       "\xC3\xA9", "_"},
      // Credential leads at and away from word boundaries, long token runs,
      // Unicode spaces after "bearer", and "@" with and without local parts.
      {"sk-",        "ask-",       "xoxb-",   "xoxz-",    "ghp_",     "AIza",
       "AKIA",       "bEaReR",     "BEARER ", "bearer\t", "\xC2\xA0", "abcdefghij",
       "ABCDEFGHIJ", "0123456789", "-",       "_",        "=",        "@",
       "a@",         "@b.io",      ".",       "%+",       "\xC3\xA9", " "},
      // Card-shaped digit groups: rejected matches that shrink to a shorter
      // candidate, or to none.
      {"4111", "1111", "1", "12", "9", "0", "5", "379", " ", " ", "-", "a"},
      // Spaced and dashed digit runs next to word and non-word characters
      // outside ASCII (an Arabic-Indic digit, "é", an em dash, a no-break
      // space), where the hand-written digit-run matcher defers to the regex.
      {"1", "4", "0", "9", "1 ", "1-", " ", "-", "--", "_", "a", "\xD9\xA3", "\xC3\xA9",
       "\xE2\x80\x94", "\xC2\xA0"},
  };
  std::mt19937 rng(20261212);
  int compared = 0;
  for (const auto& alphabet : alphabets) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 120);
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
      ASSERT_EQ(Mask(FullEngine(), text), Mask(FullEngine(), text, PiiEngine::Scan::kLiteral))
          << "input: " << text;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 21000);
}

// The same comparison on the shapes of the later rows: compressed and
// bracketed IPv6 next to slices, print-format IBANs, phones with a
// parenthesised area code, keys without an END line, vendor prefixes.
TEST(PiiMask, FastScanMatchesTheLiteralAlgorithmOnLaterRows) {
  const std::vector<std::string> alphabets[] = {
      {"[", "]", "::", ":", "1", "2", "fe80", "ffff", "a", ".", "192", "0", "x", "(", ")", " ",
       "-", "/", "\xC3\xA9"},
      {"DE89", "GB82", "3704", "0044", "WEST", "00", "1", " ", " ", "AB", "12", "(", ")", "415",
       "555", "0132", "-", "+1"},
      {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "-----BEGIN ", "-", "--",
       "\"", "\n", "MIIB", " ", "RSA ", "PRIVATE KEY", "x"},
      {"eyJ", "eyJa", ".", "sk_live_", "rk_test_", "pk_live_", "ASIA", "hf_", "npm_", "glpat-",
       "ya29.", "xoxr-", "github_pat_", "pypi-AgEI", "https://hooks.slack.com/services/T",
       "/B", "/", "abcdefghij", "0123456789", "_", "-", " ", "\xC3\xA9"},
  };
  std::mt19937 rng(20261213);
  for (const auto& alphabet : alphabets) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 120);
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
      ASSERT_EQ(Mask(FullEngine(), text), Mask(FullEngine(), text, PiiEngine::Scan::kLiteral))
          << "input: " << text;
    }
  }
}

TEST(PiiRe2Form, EveryTableRowTranslatesAndCompiles) {
  for (const PatternSpec& row_def : PATTERN_TABLE) {
    auto form = ToRe2Form(row_def.pattern);
    ASSERT_TRUE(form.has_value()) << row_def.pattern << ": " << form.error().message;
    EXPECT_TRUE(RE2(form->from_start).ok()) << form->from_start;
    if (!form->from_inside.empty()) {
      EXPECT_TRUE(RE2(form->from_inside).ok());
    }
  }
}

TEST(PiiRe2Form, RefusesShapesItCannotTranslateExactly) {
  for (std::string_view pattern :
       {R"(\w+)", R"(a\bb)", R"(\d{3})", R"(\b\.x)", R"(x(?:y|z)\b)", R"(x(?:y)?\b)", R"(\bx?y)",
        R"(\b(?:x)*y)", R"(\bx[a-]+\b)", R"((?x)a)"}) {
    EXPECT_FALSE(ToRe2Form(pattern).has_value()) << pattern;
  }
}

TEST(PiiRe2Form, WordClassIsUnicodeWord) {
  RE2 word("[" + std::string(kUnicodeWordClass) + "]");
  struct Row {
    std::string_view ch;
    bool word;
  } rows[] = {
      {"a", true},
      {"Z", true},
      {"7", true},
      {"_", true},
      {"-", false},
      {" ", false},
      {"\xC3\xA9", true},           // é
      {"\xCC\x81", true},           // combining acute (Mn)
      {"\xE2\x80\x8C", true},       // ZWNJ
      {"\xE2\x80\xBF", true},       // undertie (Pc)
      {"\xE2\x85\xA0", true},       // Roman numeral one (Nl)
      {"\xE2\x92\xB6", true},       // circled Latin capital A (So, Other_Alphabetic)
      {"\xF0\x9F\x84\xB0", true},   // squared Latin capital A
      {"\xC2\xB2", false},          // superscript two (No)
      {"\xC2\xBD", false},          // one half (No)
      {"\xE2\x80\x8B", false},      // zero width space (Cf)
      {"\xF0\x9F\x98\x80", false},  // emoji
      {"\xD9\xA3", true},           // Arabic-Indic three (Nd)
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RE2::FullMatch(re2::StringPiece(r.ch.data(), r.ch.size()), word), r.word) << r.ch;
  }
}

}  // namespace
}  // namespace nimbet::pii
