#include "protocol/sse.h"

#include "common/utf8.h"

namespace nimbet {
namespace {

// Calls `f(line)` for each line of `text`: split at LF, one CR dropped before
// each LF. With `final_empty`, a text ending in LF yields a final empty line
// (the parser needs it to close the last event; the sniffer does not care).
template <class F>
void ForEachLine(std::string_view text, bool final_empty, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < text.size() || final_empty) {
        std::string_view line = text.substr(start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
      }
      return;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    start = lf + 1;
  }
}

}  // namespace

bool looks_like_sse(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  // A JSON object or array is a plain body, whatever it contains.
  if (body[first] == '[' || body[first] == '{') return false;
  if (!IsValidUtf8(body)) return false;
  bool found = false;
  ForEachLine(body, false, [&](std::string_view line) {
    found = line.starts_with("data:") || line.starts_with("event:");
    return !found;
  });
  return found;
}

namespace sse {

std::vector<SseEvent> parse(std::string_view body) {
  std::vector<SseEvent> events;
  if (!IsValidUtf8(body)) return events;
  SseEvent pending;
  bool has_data = false;
  auto dispatch = [&] {
    if (has_data) events.push_back(std::move(pending));
    pending = SseEvent();
    has_data = false;
  };
  ForEachLine(body, true, [&](std::string_view line) {
    if (line.empty()) {
      dispatch();
      return true;
    }
    if (line.starts_with(':')) return true;  // comment
    std::string_view name = line;
    std::string_view value;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (name == "data") {
      if (has_data) pending.data.push_back('\n');
      pending.data.append(value);
      has_data = true;
    } else if (name == "event") {
      pending.event.emplace(value);
    } else if (name == "id") {
      pending.id.emplace(value);
    }
    return true;
  });
  // A stream cut off before its final blank line still yields its last event.
  if (has_data) events.push_back(std::move(pending));
  return events;
}

}  // namespace sse
}  // namespace nimbet
