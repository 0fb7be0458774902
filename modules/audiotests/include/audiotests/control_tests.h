// The class-specific control request tests of the AudioControl entities:
// each walks the entities of a full UAC 3.0 function and runs the request
// sequence of every control the entity declares, from one table per test.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

// TD 4.47: every Feature Unit control of every channel of every Feature
// Unit of the configuration set. Returns when the walk is done or a
// recovery failed (its abort line logged); the caller ends the test.
KX_EXPORT void FeatureUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                      uint8_t configurationIndex);

}  // namespace uac3
