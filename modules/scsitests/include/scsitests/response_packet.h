// The single-packet check of Response IUs: a burst of ABORT TASK SET units
// with consecutive tags, all sent before the first Response IU is asked
// for, then every Response IU read (at SuperSpeed on the status stream of
// its tag, below on the status pipe) and each required to be one whole
// 8-byte Response IU.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

// The most units of one burst.
inline constexpr uint16_t kResponseBurstMax = 5;

// The last tag of the burst's counter: at SuperSpeed the interface's last
// tag (streams - 1, 0 without streams); below SuperSpeed the interface has
// no tag limit and the burst takes the tags 1 to 5.
KX_EXPORT uint16_t ResponseBurstLastTag(bool superSpeed, uint16_t interfaceMaxTag);

// The burst of min(5, lastTag) units with tags 1, 2, ...; `riuPipeOf` gives
// the pipe a tag's Response IU is read on.
KX_EXPORT RETURN_CODE ResponseIUPacketExchange(checkkit::CheckLog& log, const PipeServices& pipes,
                                               PipeRef commandPipe,
                                               const std::function<PipeRef(uint16_t tag)>& riuPipeOf,
                                               uint16_t lastTag);

}  // namespace uas
