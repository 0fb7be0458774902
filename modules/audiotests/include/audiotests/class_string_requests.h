// TD 4.60: the Get Class-specific String request of a full UAC 3.0
// function: the AudioControl interface's string, a string ID that does not
// exist, and the string every entity names.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

// TD 4.60 after the common frame. Returns when the walk is done or the test
// ended (its abort line logged).
KX_EXPORT void ClassSpecificStringRequestTest(Uac3Log& log, const RequestServices& device,
                                              std::span<const uint8_t> set, uint8_t configurationIndex);

}  // namespace uac3
