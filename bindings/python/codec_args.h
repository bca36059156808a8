// Argument helpers shared by the codec functions (envelope and OTLP faces):
// the `pii_disabled` converter and the PII mode check.
//
// ArgStrList needs the interpreter lock; ApplyEnvelopePiiMode runs without it.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope.h"

namespace nimbet::py {

// A sequence of str that is not itself a str; TypeError naming `name`
// otherwise. Appends the items to `out`.
bool ArgStrList(PyObject* o, const char* name, std::vector<std::string>& out);

// The envelope's PII step (pii_apply_envelope): "off" leaves the envelope
// alone, "mask" masks it in place, any other mode or an unknown category
// name under "mask" fails before anything is changed. Returns the
// ValueError text on failure. Callable without the lock.
std::optional<std::string> ApplyEnvelopePiiMode(envelope::Envelope& envelope, std::string_view mode,
                                                const std::vector<std::string>& disabled);

}  // namespace nimbet::py
