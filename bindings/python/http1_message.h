// The Python face of one HTTP/1.x message: `RawHttpMessage` (wrapping
// ParsedHttp). Shared by the `Http1Parser` face and the package's private
// upgrade-following parser (upgrade/http1_upgrade.cc), each of which builds
// its own copy of the class in its own extension module.
#pragma once

#include <Python.h>

#include "protocol/http1.h"

namespace nimbet::py {

// A new RawHttpMessage holding `m` (moved in); nullptr with an exception set
// on failure.
PyObject* WrapHttpMessage(ParsedHttp&& m);

}  // namespace nimbet::py
