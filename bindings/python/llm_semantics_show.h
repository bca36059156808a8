// Python values of the LLM semantics record's fields: one converter per
// field kind of NIMBET_LLM_SEMANTICS_TABLE, named Show<kind> so the table's
// X-macro can pick it. Shared by the LlmSemantics face and the private
// modules that hand the same record out as a dict. Each returns a new
// reference, or nullptr with an exception set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit.h"

namespace nimbet::py {

inline PyObject* ShowText(const std::string& s) { return Str(s); }
inline PyObject* ShowOptText(const std::optional<std::string>& s) { return Optional(s, Str); }
inline PyObject* ShowOptBytes(const std::optional<std::string>& s) { return Optional(s, Bytes); }
inline PyObject* ShowOptInt(const std::optional<std::int64_t>& i) {
  return Optional(i, [](std::int64_t v) { return Int(v); });
}
inline PyObject* ShowOptFloat(const std::optional<double>& d) { return Optional(d, Float); }
inline PyObject* ShowOptBool(const std::optional<bool>& b) { return Optional(b, Bool); }
inline PyObject* ShowOptTexts(const std::optional<std::vector<std::string>>& l) {
  return Optional(l, [](const std::vector<std::string>& items) { return List(items, Str); });
}
inline PyObject* ShowFlag(bool b) { return Bool(b); }

}  // namespace nimbet::py
