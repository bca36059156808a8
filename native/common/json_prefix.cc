#include "common/json_prefix.h"

#include <cstdint>
#include <string>

#include "common/utf8.h"

namespace nimbet {
namespace {

// kDone: a whole value was read. kCut: the bytes ended inside it (`has`
// says whether a partial value was kept). kBad: not JSON.
enum class Step : std::uint8_t { kDone, kCut, kBad };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Step Value(JsonValue& out, bool& has, std::size_t depth) {
    has = false;
    SkipSpace();
    if (AtEnd()) return Step::kCut;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxJsonDepth) return Step::kBad;
      has = true;
      return c == '{' ? Object(out, depth + 1) : Array(out, depth + 1);
    }
    if (c == '"') {
      std::string text;
      const Step step = String(text, /*keep_cut=*/true);
      if (step == Step::kBad) return step;
      out = JsonValue::String(std::move(text));
      has = true;
      return step;
    }
    return Scalar(out, has);
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  std::optional<std::size_t> cut_string_at() const { return cut_string_at_; }

 private:
  Step Object(JsonValue& out, std::size_t depth) {
    ++i_;  // '{'
    out = JsonValue::MakeObject();
    JsonValue::Object& members = *out.AsObject();
    SkipSpace();
    if (AtEnd()) return Step::kCut;
    if (s_[i_] == '}') {
      ++i_;
      return Step::kDone;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Step::kCut;
      if (s_[i_] != '"') return Step::kBad;
      std::string key;
      // A key cut short names nothing: the member is left out.
      Step step = String(key, /*keep_cut=*/false);
      if (step != Step::kDone) return step;
      SkipSpace();
      if (AtEnd()) return Step::kCut;
      if (s_[i_++] != ':') return Step::kBad;
      JsonValue value;
      bool has = false;
      step = Value(value, has, depth);
      if (step == Step::kBad) return step;
      if (has) members.emplace_back(std::move(key), std::move(value));
      if (step == Step::kCut) return step;
      SkipSpace();
      if (AtEnd()) return Step::kCut;
      const char c = s_[i_++];
      if (c == '}') return Step::kDone;
      if (c != ',') return Step::kBad;
    }
  }

  Step Array(JsonValue& out, std::size_t depth) {
    ++i_;  // '['
    out = JsonValue::MakeArray();
    JsonValue::Array& items = *out.AsArray();
    SkipSpace();
    if (AtEnd()) return Step::kCut;
    if (s_[i_] == ']') {
      ++i_;
      return Step::kDone;
    }
    for (;;) {
      JsonValue value;
      bool has = false;
      const Step step = Value(value, has, depth);
      if (step == Step::kBad) return step;
      if (has) items.push_back(std::move(value));
      if (step == Step::kCut) return step;
      SkipSpace();
      if (AtEnd()) return Step::kCut;
      const char c = s_[i_++];
      if (c == ']') return Step::kDone;
      if (c != ',') return Step::kBad;
    }
  }

  // Reads a string (at its opening quote) into `text`. Cut short, it keeps
  // the whole escapes and whole UTF-8 characters read so far.
  Step String(std::string& text, bool keep_cut) {
    const std::size_t start = ++i_;
    std::size_t run = i_;  // start of the bytes not yet copied
    auto cut = [&]() {
      if (!keep_cut) return Step::kCut;
      text.append(s_.substr(run, i_ - run));
      // Drop a character whose bytes were cut: a lead byte (C2..F4) at
      // most three bytes from the end with fewer bytes after it than it
      // announces.
      std::size_t keep = text.size();
      for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t wants = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (b >= 0xC2 && b <= 0xF4 && back < wants) keep = text.size() - back;
        break;
      }
      text.resize(keep);
      if (!IsValidUtf8(text)) return Step::kBad;
      cut_string_at_ = start;
      return Step::kCut;
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        text.append(s_.substr(run, i_ - run));
        ++i_;
        return IsValidUtf8(text) ? Step::kDone : Step::kBad;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Step::kBad;
      if (c != '\\') {
        ++i_;
        continue;
      }
      text.append(s_.substr(run, i_ - run));
      const std::size_t escape_at = i_;
      // An escape cut in its middle is left out.
      auto cut_in_escape = [&]() {
        run = i_ = escape_at;
        const Step step = cut();
        i_ = s_.size();
        return step;
      };
      if (i_ + 1 >= s_.size()) return cut_in_escape();
      const char e = s_[i_ + 1];
      std::size_t used = 2;
      switch (e) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          const int got = Hex4(i_ + 2, cp);
          if (got < 0) return Step::kBad;
          if (got == 0) return cut_in_escape();
          used = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            const std::size_t low_at = i_ + 6;
            if (low_at + 2 > s_.size()) return cut_in_escape();
            if (s_[low_at] != '\\' || s_[low_at + 1] != 'u') return Step::kBad;
            std::uint32_t low = 0;
            const int got_low = Hex4(low_at + 2, low);
            if (got_low < 0 || (got_low > 0 && (low < 0xDC00 || low > 0xDFFF))) {
              return Step::kBad;
            }
            if (got_low == 0) return cut_in_escape();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            used = 12;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Step::kBad;
          }
          AppendCodePoint(text, cp);
          break;
        }
        default:
          return Step::kBad;
      }
      i_ += used;
      run = i_;
    }
    return cut();
  }

  // Four hex digits at `at`: 1 and `cp` when read, 0 when the bytes end
  // first, -1 when one is not a hex digit.
  int Hex4(std::size_t at, std::uint32_t& cp) {
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= s_.size()) {
        for (std::size_t m = at; m < s_.size(); ++m) {
          if (HexValue(s_[m]) < 0) return -1;
        }
        return 0;
      }
      const int v = HexValue(s_[at + k]);
      if (v < 0) return -1;
      cp = (cp << 4) | static_cast<std::uint32_t>(v);
    }
    return 1;
  }

  // A number or literal: read whole by ParseJson when a delimiter ends it,
  // left out when the bytes end first.
  Step Scalar(JsonValue& out, bool& has) {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (IsSpace(c) || c == ',' || c == ']' || c == '}') break;
      ++i_;
    }
    if (i_ == start) return Step::kBad;
    if (AtEnd()) {
      // Cut or not, a scalar at the very end may still grow: unknown. A
      // lone top-level scalar is read whole by ParseJson instead.
      return Step::kCut;
    }
    auto value = ParseJson(s_.substr(start, i_ - start));
    if (!value) return Step::kBad;
    out = std::move(*value);
    has = true;
    return Step::kDone;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::size_t> cut_string_at_;
};

}  // namespace

std::optional<JsonPrefix> ParseJsonPrefix(std::string_view bytes) {
  if (auto whole = ParseJson(bytes)) {
    return JsonPrefix{std::move(*whole), true, std::nullopt};
  }
  Reader reader(bytes);
  JsonPrefix prefix;
  bool has = false;
  const Step step = reader.Value(prefix.value, has, 0);
  // A whole value followed by more bytes, or nothing at all, is not the
  // start of one document.
  if (step != Step::kCut || !has) return std::nullopt;
  prefix.cut_string_at = reader.cut_string_at();
  return prefix;
}

}  // namespace nimbet
