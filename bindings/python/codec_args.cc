#include "codec_args.h"

#include "kit.h"

namespace nimbet::py {
namespace {

// `mode` as a double-quoted literal: quotes and backslashes escaped, control
// characters as \n, \r, \t, \0 or \u{..}.
std::string QuotedLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u{";
          if (b >= 0x10) out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string UnsupportedPiiModeMessage(std::string_view mode) {
  return "unsupported pii_mode " + QuotedLiteral(mode) + " (expected \"mask\" or \"off\")";
}

std::optional<std::string> ApplyEnvelopePiiMode(envelope::Envelope&, std::string_view mode,
                                                const std::vector<std::string>&) {
  if (mode == "off") return std::nullopt;
  if (mode == "mask") {
    return std::string(
        "pii_mode \"mask\" is not available: PII masking is not wired into this "
        "build yet");
  }
  return UnsupportedPiiModeMessage(mode);
}

bool ArgStrList(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    return ArgError(name, "expected a sequence of str, got '" + TypeName(o) + "'");
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return NameArgError(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::Steal(PySequence_GetItem(o, i));
    if (!item) return NameArgError(name);
    std::string_view text;
    if (!ArgStr(item.get(), name, text)) return false;
    out.emplace_back(text);
  }
  return true;
}

}  // namespace nimbet::py
