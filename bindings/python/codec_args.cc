#include "codec_args.h"

#include "kit.h"
#include "codec/envelope_masking.h"

namespace nimbet::py {

std::optional<std::string> ApplyEnvelopePiiMode(envelope::Envelope& envelope, std::string_view mode,
                                                const std::vector<std::string>& disabled) {
  Result<void> applied = envelope::pii_apply_envelope(envelope, mode, disabled);
  if (!applied) return std::move(applied.error().message);
  return std::nullopt;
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
