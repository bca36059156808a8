// Fuzz target: the server-sent events splitter and sniffer.
//
// The input is a complete body. Invariants: events hold UTF-8 text; writing
// the events back out as an event stream and splitting that again gives the
// same events (for every event whose fields the wire form can carry), and the
// sniffer recognises that stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_input.h"
#include "protocol/sse.h"

namespace {

// A CR at the end of a line is dropped by the splitter, so a field ending in
// CR cannot travel through the wire form unchanged.
bool WireSafe(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) return false;
    if (lf == std::string_view::npos) return true;
    start = lf + 1;
  }
}

std::string Write(const std::vector<nimbet::SseEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.event) out += "event: " + *e.event + "\n";
    if (e.id) out += "id: " + *e.id + "\n";
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = e.data.find('\n', start);
      out += "data: " + e.data.substr(start, lf - start) + "\n";
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool valid = nimbet::IsValidUtf8(body);
  if (nimbet::looks_like_sse(body)) FUZZ_CHECK(valid);
  const std::vector<nimbet::SseEvent> events = nimbet::sse::parse(body);
  if (!valid) FUZZ_CHECK(events.empty());

  bool safe = true;
  for (const auto& e : events) {
    FUZZ_CHECK(nimbet::IsValidUtf8(e.data));
    if (e.event) FUZZ_CHECK(e.event->find('\n') == std::string::npos);
    if (e.id) FUZZ_CHECK(e.id->find('\n') == std::string::npos);
    safe = safe && WireSafe(e.data) && (!e.event || WireSafe(*e.event)) &&
           (!e.id || WireSafe(*e.id));
  }
  if (safe && !events.empty()) {
    const std::string wire = Write(events);
    FUZZ_CHECK(nimbet::looks_like_sse(wire));
    FUZZ_CHECK(nimbet::sse::parse(wire) == events);
  }
  return 0;
}
