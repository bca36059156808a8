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
  for (const Row& r : rows) EXPECT_EQ(not_a_subscript(r.text, r.start, r.start), r.want) << r.text;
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

// Embedding vectors, log-probabilities and scores are JSON numbers: the digits
// of a fraction or an exponent, or of a run longer than a row allows, are
// never a card, routing number, SSN, phone or IBAN. Whole numbers are.
TEST(PiiMask, DigitsOfANumberAreNotPii) {
  ExpectMasks({
      {"[0.021000021, -0.4111111111111111, 1.123-45-6789]", "<absent>"},
      {"v 0.078051120", "<absent>"},
      {"0.4111111111111111", "<absent>"},
      {"2.415-555-0132", "<absent>"},
      {"0.DE89370400440532013000", "<absent>"},
      {"1e-021000021 1E+021000021 5e021000021", "<absent>"},
      {"1e+4111111111111111", "<absent>"},
      {"021000021.5 4111111111111111.0 123-45-6789.25", "<absent>"},
      {"12345678901234567890123 4111111111111111111111", "<absent>"},
      {"x 1415-555-0132", "<absent>"},
      // Whole numbers, and numbers that end a sentence.
      {R"({"card":4111111111111111})", R"({"card":****-****-****-1111})"},
      {"routing 021000021.", "routing [BANK_ROUTING]."},
      {"routing 021000021. Thanks", "routing [BANK_ROUTING]. Thanks"},
      {R"({"ssn":"123-45-6789"})", R"({"ssn":"[SSN]"})"},
      {"card 4111 1111 1111 1111", "card ****-****-****-1111"},
      {"call 415-555-0132.", "call [PHONE]."},
      {"1-415-555-0132", "1-[PHONE]"},
      {"IBAN DE89370400440532013000.", "IBAN [IBAN]."},
      {"v1.2 021000021", "v1.2 [BANK_ROUTING]"},
      // Rejected before ".digit", the card is cut at its last whole group.
      {"4111 1111 1111 1111 1.5", "****-****-****-1111 1.5"},
      // A start after a decimal point rejects every shorter candidate too;
      // the card found from a later start stands.
      {"1.5 4111 1111 1111 1111", "1.5 ****-****-****-1111"},
  });
}

// A secret assigned to a credential-like key, in the ways .env files, INI,
// YAML, JSON, shell and command lines write it; the key stays in clear.
TEST(PiiMask, CredentialsNextToAKeyword) {
  ExpectMasks({
      {"DB_PASSWORD=s3cr3t-P4ss", "DB_PASSWORD=[SECRET]"},
      {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "export AWS_SECRET_ACCESS_KEY=[SECRET]"},
      {"password = \"correct horse\"", "<absent>"},  // ends at the space: 7 characters
      {"password = 'correct-horse'", "password = '[SECRET]'"},
      {"spring.datasource.password: hunter2hunter2", "spring.datasource.password: [SECRET]"},
      {R"({"client_secret":"a1b2c3d4e5f6","x":1})", R"({"client_secret":"[SECRET]","x":1})"},
      {R"({"apiKey": "AbCdEf123456"})", R"({"apiKey": "[SECRET]"})"},
      {"$api_key => 'q9w8e7r6t5y4';", "$api_key => '[SECRET]';"},
      {"token := refresh_token := Zm9vYmFyYmF6", "token := refresh_token := [SECRET]"},
      {R"(apikey = @"m0nk3yBus1ness"; apikey[]="m0nk3yBus1ness")",
       R"(apikey = @"[SECRET]"; apikey[]="[SECRET]")"},
      {"GITHUB_TOKEN=abcdef0123456789", "GITHUB_TOKEN=[SECRET]"},
      {"HF_TOKEN: 'abcdef0123456789'", "HF_TOKEN: '[SECRET]'"},
      {"mytool --password hunter2hunter2 --user bob", "mytool --password [SECRET] --user bob"},
      {"curl -H 'X-Api-Key: 5f4dcc3b5aa765d61d8327deb882cf99'", "curl -H 'X-Api-Key: [SECRET]'"},
      {"https://api.example.com/v1?api_key=AbCdEf123456&page=2",
       "https://api.example.com/v1?api_key=[SECRET]&page=2"},
      // An .env file read by a tool, inside a JSON string: escapes and quotes
      // around the values survive.
      {R"({"content":"DB_PASSWORD=s3cr3tP4ss\nAPI_KEY=\"abcdef123456\"\nPORT=5432"})",
       R"({"content":"DB_PASSWORD=[SECRET]\nAPI_KEY=\"[SECRET]\"\nPORT=5432"})"},
      {R"({"args":"{\"password\":\"hunter2hunter2\"}"})", R"({"args":"{\"password\":\"[SECRET]\"}"})"},
      // Not credentials: a bare token key, PWD, short values, placeholders,
      // templates, references that start like one.
      {R"({"token":" Unfortunately","logprob":-0.31})", "<absent>"},
      {R"({"token":"abcdefghijklmnop"})", "<absent>"},
      {"PWD=/srv/user/project OLDPWD=/srv/user", "<absent>"},
      // Only upper-case names ending in "_TOKEN" count: lower-case ones are as
      // often page or continuation tokens.
      {"github_token=abcdefghijklmnop next_page_token=CiAKGjBpNDd2Nmp", "<absent>"},
      {"max_tokens=4096 MAX_TOKENS=123456789", "<absent>"},
      {"password=hunter2", "<absent>"},
      {"password: ${DB_PASSWORD}", "<absent>"},
      {"PASSWORD=$DB_PASSWORD PASSWORD=$(cat /run/pw)", "<absent>"},
      {"password_hash=$2b$12$R9h/cIPz0gi.URNNX3kh2O", "password_hash=[SECRET]"},
      {R"(some_dict["secret"] = "{{h}o)p${e]nob(ody")", R"(some_dict["secret"] = "[SECRET]")"},
      {"password: [REDACTED]", "<absent>"},
      {"password: <redacted>", "<absent>"},
      {"password: '********'", "<absent>"},
      {"API_KEY=xxxxxxxxxxxxxxxx", "<absent>"},
      {"password=changeme", "<absent>"},
      {"PASSWORD=CHANGEME", "<absent>"},
      {"secret: {{ vault_secret }}", "<absent>"},
      {R"({"password": {"type": "string"}})", "<absent>"},
      {"password:\n  length: 12345678", "<absent>"},
      {"the password is required", "<absent>"},
  });
}

TEST(PiiMask, ConnectionStringPasswords) {
  ExpectMasks({
      {"postgres://user:PASSWORD@db.example.com:5432/app",
       "postgres://user:[SECRET]@db.example.com:5432/app"},
      {"mysql://root:pw@localhost/db", "mysql://root:[SECRET]@localhost/db"},
      {"mongodb+srv://admin:p%40ss:w0rd@cluster0.ab1cd.mongodb.net/?retryWrites=true",
       "mongodb+srv://admin:[SECRET]@cluster0.ab1cd.mongodb.net/?retryWrites=true"},
      {"redis://:s3cret@cache.internal:6379/0", "redis://:[SECRET]@cache.internal:6379/0"},
      {"amqp://guest:guest@rabbit.example.org/vhost", "amqp://guest:[SECRET]@rabbit.example.org/vhost"},
      {R"({"url":"https://alice:pw123@example.com/x"})", R"({"url":"https://alice:[SECRET]@example.com/x"})"},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Eby8vdM02xNOcqF+lZ/Ag==;"
       "EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[SECRET];"
       "EndpointSuffix=core.windows.net"},
      {"Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=abc/def=",
       "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=[SECRET]"},
      {"Server=tcp:db,1433;Database=app;User Id=sa;Password=abc;", "Server=tcp:db,1433;Database=app;User Id=sa;Password=[SECRET];"},
      {"Driver={ODBC Driver 18};Server=db;UID=sa;PWD={p@ss; w0rd};", "Driver={ODBC Driver 18};Server=db;UID=sa;PWD=[SECRET];"},
      // Without a password the e-mail-shaped user info stays an e-mail; a
      // plain address and a URL without user info are untouched.
      {"https://git@github.com/o/r.git", "https://[EMAIL]/o/r.git"},
      {"mail jane.doe@example.com: ok", "mail [EMAIL]: ok"},
      {"see https://example.com:8080/path?q=1", "<absent>"},
  });
}

TEST(PiiMask, RemainingTokenShapes) {
  const std::string alnum = "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5hJ7kL9";
  ExpectMasks({
      {"key A3T0ABCDEFGHIJKLMNOP ok", "key [SECRET] ok"},
      {"ABIAIOSFODNN7EXAMPLE", "[SECRET]"},
      {"ACCAIOSFODNN7EXAMPLE", "[SECRET]"},
      {"ACCAIOSFODNN7EXAMPL", "<absent>"},  // 15 after the prefix
      {"ABIA" + std::string(17, 'A'), "<absent>"},
      {"gldt-" + alnum.substr(0, 20), "[SECRET]"},
      {"glsoat-" + alnum.substr(0, 20), "[SECRET]"},
      {"glrt-" + alnum.substr(0, 20) + " x", "[SECRET] x"},
      {"glptt-0123456789abcdef0123456789abcdef01234567", "[SECRET]"},
      {"GR1348941" + alnum.substr(0, 20), "[SECRET]"},
      {"glrt-short gldt-" + alnum.substr(0, 19), "<absent>"},
      // {"alg":"none"}.{"sub":"1"}, and {"typ":"JWT","alg":"HS256"} first.
      {"t=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0 end", "t=[SECRET] end"},
      {"eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "[SECRET]"},
      // {"typ":"JWT"} without "alg", and a header that is not JSON.
      {"eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiIxIn0", "<absent>"},
      {"eyJhbGci.eyJzdWIiOiIxIn0", "<absent>"},
  });
}

TEST(PiiMask, InternationalAndNationalPhones) {
  ExpectMasks({
      {"My US number is (415) 555-0132, and my international one is +1 415 555 0132",
       "My US number is [PHONE], and my international one is [PHONE]"},
      {"My Israeli number is 09-7625400", "<absent>"},  // a national format outside the plans
      {"+55 11 98456 5666", "[PHONE]"},
      {"call +33 1 42 68 53 00 today", "call [PHONE] today"},
      {"+44 20 7946 0958", "[PHONE]"},
      {"+81 90-1234-5678", "[PHONE]"},
      {"+91 98765 43210", "[PHONE]"},
      {"+8613812345678", "[PHONE]"},
      {"+14155550132", "[PHONE]"},
      {"090-1234-5678", "[PHONE]"},
      {"13812345678", "[PHONE]"},
      {"mobile 07700 900123", "mobile [PHONE]"},
      {"020 7946 0958", "[PHONE]"},
      {"09876543210", "[PHONE]"},
      // Unknown calling codes, wrong lengths, numbers, dates, versions, ids in
      // URLs, long runs, and national shapes outside the plans.
      {"+999 123 456 789", "<absent>"},
      {"+44 20 7946 09", "<absent>"},
      {"+1234567", "<absent>"},
      {"1e+442079460958", "<absent>"},
      {"0.09012345678", "<absent>"},
      {"2024-01-15 12:30:45 v10.2.3", "<absent>"},
      {"https://x.com/i/status/13812345678/photo", "<absent>"},
      {"12345678901234567890", "<absent>"},
      {"01234567890", "<absent>"},
      {"10012345678", "<absent>"},
      {"timestamp 1700000000123", "<absent>"},
  });
}

// Texts full of numbers that are not personal data, and data that only
// looks like it.
TEST(PiiMask, NegativesStayByteIdentical) {
  ExpectMasks({
      {"id 123e4567-e89b-12d3-a456-426614174000", "<absent>"},
      {"sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "<absent>"},
      {"md5 5d41402abc4b2a76b9719d911017c592", "<absent>"},
      {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAC", "<absent>"},
      {"version 2.31.0, build 20240115.1, python 3.12.1", "<absent>"},
      {"2024-01-15T12:30:45.123456+00:00", "<absent>"},
      {"$1,299.99 or EUR 1.299,99", "<absent>"},
      {R"({"embedding":[0.0023064255,-0.009327292,-0.0028842222,0.021000021,0.4111111111111111]})",
       "<absent>"},
      {R"({"logprob":-0.00012345678,"bytes":[32,85,110],"top_logprobs":[{"token":" U","logprob":-9.123456789}]})",
       "<absent>"},
      {R"({"created":1700000000,"usage":{"prompt_tokens":12,"total_tokens":345678901}})", "<absent>"},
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
      {{}, 42},
      {{"secret", "ip_address"}, 10},
      {{"ip_address"}, 37},
      {{"secret"}, 15},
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
  EXPECT_EQ((*a)->row_count(), 39u);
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
      {"4111", "1111", "1", "12", "9", "0", "5", "379", " ", " ", "-", "a", ".", "e", "e-", "+"},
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
      // Numbers around the digit rows: fractions, exponents, signs, slashes.
      {"0.", "1.", ".5", "e", "E+", "e-", "021000021", "123-45-6789", "4111111111111111", "415-555-0132",
       "090-1234-5678", "13812345678", "+44 20 7946 0958", "+", "/", " ", "1", "0", "-"},
      // Credential keys, separators, quotes, escapes and placeholders.
      {"password", "DB_", "GITHUB_TOKEN", "api-key", "--", "token", "=", ":", " => ", " ", "\t", "\"",
       "\\\"", "'", "\\n", "abcdefgh", "xxxx", "${", "}", "changeme", ",", ";", "&", "\n",
       "\xC3\xA9"},
      // URL user info next to e-mail addresses and connection strings.
      {"postgres://", "https://", "user", ":", "pw", "@", "db.example.com", "a.io", "/", ".", ";",
       "Password=", "AccountKey=", "Pwd=", "{", "}", " ", "x", "\xC3\xA9"},
      {"eyJ", "eyJa", ".", "sk_live_", "rk_test_", "pk_live_", "ASIA", "hf_", "npm_", "glpat-",
       "ya29.", "xoxr-", "github_pat_", "pypi-AgEI", "https://hooks.slack.com/services/T",
       "/B", "/", "abcdefghij", "0123456789", "_", "-", " ", "\xC3\xA9", "eyJhbGciOiJub25lIn0",
       "ABIA", "A3T", "ACCA", "gldt-", "glrt-", "GR1348941", "ABCDEFGHIJKLMNOP"},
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
