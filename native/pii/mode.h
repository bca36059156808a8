// The PII mode rule shared by every codec path that can mask: which engine,
// if any, a call's `pii_mode` and `pii_disabled` select.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pii/engine.h"

namespace nimbet::pii {

// - "mask" (exact): the cached engine for `pii_disabled`, or the error that
//   building it gave.
// - "off": nullptr; `pii_disabled` is not examined.
// - anything else: fails with
//   unsupported pii_mode "<mode, quoted>" (expected "mask" or "off")
//   without examining `pii_disabled`.
// The error texts are the ValueError messages of the Python surface.
Result<std::shared_ptr<const PiiEngine>> EngineForMode(std::string_view pii_mode,
                                                       std::span<const std::string> pii_disabled);

}  // namespace nimbet::pii
