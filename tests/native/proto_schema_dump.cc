// Prints the C++ schema descriptions (envelope, OTLP, enumerations) as JSON
// so tests/test_proto_schema.py can compare them with the .proto files.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/envelope.h"
#include "codec/otlp.h"
#include "codec/vocabulary.h"

namespace {

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Collects one JSON entry per message type reachable from a root type; seen keeps each type to a
// single entry and ends recursion when types refer back to each other.
struct Dumper {
  std::set<std::string_view> seen;
  std::string out;

  template <class M>
  void Message() {
    const std::string_view name = nimbet::proto::Description<M>::kName;
    if (!seen.insert(name).second) return;
    // out starts as "{", so a length above one means an earlier entry needs a separating comma.
    if (out.size() > 1) out += ",";
    out += Quote(name) + ":[";
    bool first = true;
    // Nested types are gathered while the fields are written and dumped only after the closing
    // bracket, so one message's fields never interleave with another's.
    std::vector<void (Dumper::*)()> nested;
    nimbet::proto::ReflectFields<M>(
        [&](const nimbet::proto::FieldInfo& f) {
          if (!first) out += ",";
          first = false;
          // Each field is written as an array of number, name, type, repeated flag and oneof name.
          out += "[" + std::to_string(f.number) + "," + Quote(f.name) + "," + Quote(f.type) + "," +
                 (f.repeated ? "true" : "false") + "," + Quote(f.oneof) + "]";
        },
        [&]<class Sub>(std::type_identity<Sub>) { nested.push_back(&Dumper::Message<Sub>); });
    out += "]";
    for (auto fn : nested) (this->*fn)();
  }
};

}  // namespace

int main() {
  Dumper envelope;
  envelope.out = "{";
  envelope.Message<nimbet::envelope::Envelope>();
  envelope.out += "}";
  Dumper otlp;
  otlp.out = "{";
  otlp.Message<nimbet::otlp::ExportTraceServiceRequest>();
  otlp.out += "}";
  std::string enums = "{";
  for (const auto* type : nimbet::vocabulary::AllEnumTypes()) {
    if (enums.size() > 1) enums += ",";
    enums += Quote(type->name) + ":[";
    bool first = true;
    for (const auto& v : type->values) {
      if (!first) enums += ",";
      first = false;
      enums += "[" + std::to_string(v.number) + "," + Quote(v.name) + "]";
    }
    enums += "]";
  }
  enums += "}";
  // Prints a single object with envelope, otlp and enums keys on one line for the comparing script
  // to read.
  std::printf("{\"envelope\":%s,\"otlp\":%s,\"enums\":%s}\n", envelope.out.c_str(),
              otlp.out.c_str(), enums.c_str());
  return 0;
}
