// Probe: one record with a member of every kind the record reader supports,
// both spellings of one, under short keys a fuzzer finds quickly. The JSON
// document tests and the JSON fuzz target read documents through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace nimbet::test {

struct ProbeInner {
  std::optional<std::string> s;
  std::optional<std::int64_t> n;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("s", &ProbeInner::s), JsonField("n", &ProbeInner::n));
  }
  friend bool operator==(const ProbeInner&, const ProbeInner&) = default;
};

struct Probe {
  std::optional<std::string> a;
  std::optional<std::int64_t> b;
  std::optional<double> c;
  std::optional<bool> d;
  std::vector<std::string> e;
  std::optional<JsonValue> f;
  std::optional<StringOrList> g;
  std::optional<ProbeInner> h;
  std::vector<ProbeInner> i;
  std::optional<std::string> j;  // also read as "k"
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("a", &Probe::a), JsonField("b", &Probe::b),
                      JsonField("c", &Probe::c), JsonField("d", &Probe::d),
                      JsonField("e", &Probe::e), JsonField("f", &Probe::f),
                      JsonField("g", &Probe::g), JsonField("h", &Probe::h),
                      JsonField("i", &Probe::i), JsonField("j", "k", &Probe::j));
  }
  friend bool operator==(const Probe&, const Probe&) = default;
};

}  // namespace nimbet::test
