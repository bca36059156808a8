/*
 * Maps a call's pii_mode to the engine it selects: the cached engine for "mask", a null pointer
 * for "off", an error for any other mode.
 */
#include "pii/mode.h"

namespace nimbet::pii {

Result<std::shared_ptr<const PiiEngine>> EngineForMode(std::string_view pii_mode,
                                                       std::span<const std::string> pii_disabled) {
  if (pii_mode == "mask") {
    auto engine = engine_for(pii_disabled);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return *engine;
  }
  if (pii_mode == "off") return std::shared_ptr<const PiiEngine>();
  return Fail("unsupported pii_mode " + QuoteName(pii_mode) + " (expected \"mask\" or \"off\")");
}

}  // namespace nimbet::pii
