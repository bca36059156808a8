// PII masking benchmark: throughput on ordinary text with and without
// findings, and the time to mask adversarial strings built to stress each
// pattern row, at two sizes so growth faster than the text shows up as a
// ratio well above the size ratio.
//
//   build/dev/bench/pii_bench [MiB]      (default 1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pii/engine.h"

namespace {

using nimbet::pii::PiiEngine;
using Clock = std::chrono::steady_clock;

// Best of `repeat` runs: the machines this runs on are shared, and the
// minimum is the least disturbed measurement.
double Seconds(const std::function<void()>& fn, int repeat = 3) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string Fill(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

const char kProse[] =
    "The agent called the search tool with the query about quarterly revenue, then summarised "
    "the three results into a short answer for the user; latency was fine and no retries were "
    "needed. {\"role\":\"assistant\",\"content\":\"Here is the summary you asked for.\"} ";

const char kProseWithFindings[] =
    "Contact jane.doe@example.com or call 415-555-0132; card 4111 1111 1111 1111 was declined "
    "from 192.168.10.24 (2001:db8::7). SSN 123-45-6789, routing 011000015, IBAN "
    "DE89370400440532013000, key sk-proj-AbCdEfGh1234567890xyz and Authorization: Bearer "
    "abcdefghij0123456789abcdef. ";

struct Adversarial {
  const char* name;
  std::string unit;  // repeated to the target size
};

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::size_t size = static_cast<std::size_t>(mib * (1 << 20));

  std::shared_ptr<const PiiEngine> engine;
  double build = Seconds([&] { engine = *nimbet::pii::engine_for({}); }, 1);
  std::printf("engine build (%zu rows, first use): %.1f ms\n", engine->row_count(), build * 1e3);
  engine->mask_text("warm up the lazily built reverse programs 1.2.3.4 a@b.io");

  std::printf("\nthroughput on %.2f MiB:\n", mib);
  for (auto [name, unit] : {std::pair{"prose, no findings", kProse},
                            std::pair{"prose with findings", kProseWithFindings}}) {
    std::string big = Fill(unit, size);
    double t = Seconds([&] { engine->mask_text(big); });
    std::printf("  %-28s one text   %8.1f MB/s\n", name, size / t / 1e6);
    // Many short fields, the common shape of span attributes.
    std::vector<std::string> fields;
    for (std::size_t off = 0; off + 200 <= big.size(); off += 200)
      fields.push_back(big.substr(off, 200));
    double tf = Seconds([&] {
      for (const std::string& f : fields) engine->mask_text(f);
    });
    std::printf("  %-28s 200 B each %8.1f MB/s\n", name, fields.size() * 200 / tf / 1e6);
  }

  const std::vector<Adversarial> cases = {
      {"digit run", "1"},
      {"spaced digits (card)", "1 "},
      {"card groups", "4111 1111 1111 1112 "},
      {"dashed digits (ssn/phone)", "123-45-678-"},
      {"dotted numbers (ipv4)", "1."},
      {"dotted, rejected fields", "255.255.255.256."},
      {"colon hex (ipv6)", "1:"},
      {"colon hex groups", "ffff:"},
      {"long local part before @", "a"},
      {"local parts and @", "a.b-c+d@"},
      {"domain without tld", "x@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."},
      {"uppercase run (iban)", "AB12CDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"key prefixes", "sk-AKIAghp_xoxb-AIza"},
      {"bearer words", "Bearer "},
      {"pem begin without end", "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"pem begin, long body", "-----BEGIN PRIVATE KEY-----\nMIIB"},
      {"compressed ipv6", "1::"},
      {"compressed ipv6 heads", "fe80::1:"},
      {"mapped ipv4 (::ffff:)", "::ffff:1.1.1."},
      {"brackets and colons", "[::"},
      {"slices", "x[::1]"},
      {"iban print groups", "DE89 3704 "},
      {"phone (area)digits", "(415)555-"},
      {"jwt segments", "eyJa.eyJb."},
      {"jwt header run", "eyJ"},
      {"stripe and vendor prefixes", "sk_live_hf_npm_glpat-ya29.ASIA"},
      {"slack webhook prefix", "https://hooks.slack.com/services/T"},
      {"fractions", "0.4111111111111111,"},
      {"exponents", "1e-021000021,"},
      {"international phone", "+44 20 7946 "},
      {"national phone", "090-1234-"},
      {"keyword, no value", "password="},
      {"keyword, placeholder", "api_key=xxxxxxxx "},
      {"keyword, template", "a.b-password=${"},
      {"env token", "GITHUB_TOKEN="},
      {"flag", "--password "},
      {"url user info", "s://u:p@a.io/"},
      {"connection string", ";Password="},
      {"unsigned jwt", "eyJa.eyJb-"},
      {"aws and gitlab prefixes", "ABIA_A3T_ACCA_gldt-glrt-GR1348941_"},
      {"non-ascii letters and digits",
       "\xC3\xA9"
       "1"},
  };
  std::printf("\nadversarial strings (time at 1/4 size, at full size, ratio; linear is ~4):\n");
  for (const Adversarial& c : cases) {
    std::string quarter = Fill(c.unit, size / 4);
    std::string full = Fill(c.unit, size);
    double tq = Seconds([&] { engine->mask_text(quarter); });
    double tf = Seconds([&] { engine->mask_text(full); });
    std::printf("  %-30s %9.2f ms %9.2f ms  x%.1f\n", c.name, tq * 1e3, tf * 1e3, tf / tq);
  }

  // The literal resume rule on the IP rows, at a small size: this is the
  // quadratic cost the skip removes.
  std::printf("\nliteral algorithm on the IP rows (16 KiB vs 4 KiB):\n");
  for (const char* unit : {"1.", "1:"}) {
    std::string small = Fill(unit, 4 << 10);
    std::string big = Fill(unit, 16 << 10);
    double ts = Seconds([&] { engine->mask_text(small, PiiEngine::Scan::kLiteral); }, 1);
    double tb = Seconds([&] { engine->mask_text(big, PiiEngine::Scan::kLiteral); }, 1);
    double skip = Seconds([&] { engine->mask_text(big); });
    std::printf("  run of \"%s\"  %9.2f ms %9.2f ms  x%.1f   (fast scan at 16 KiB: %.2f ms)\n",
                unit, ts * 1e3, tb * 1e3, tb / ts, skip * 1e3);
  }
  return 0;
}
