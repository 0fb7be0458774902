// The overlapped-tag orderings: two information units with one tag (a
// command and a task management function, two functions, two commands)
// started in fixed orders around the read of the answer, and the answer
// judged. A sound device refuses the second unit with a Response IU
// OVERLAPPED TAG ATTEMPTED (0Ah), or ends the command with CHECK CONDITION,
// ABORTED COMMAND, OVERLAPPED COMMANDS ATTEMPTED (0Bh/4Eh).
//
// SuperSpeed: eight orderings over the tag's status stream, each ordering
// on the next tag of the interface's counter. High speed: eleven orderings
// over the status pipe, the tag being the ordering's number; a write
// command's Write Ready IU is read and checked before the rest is started.
// No ordering returns while one of its transfers is outstanding.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

inline constexpr uint32_t kOverlapOrderingsSS = 8;
inline constexpr uint32_t kOverlapOrderingsHS = 11;

// One SuperSpeed ordering (1 to 8) with `tag`; `statusStream` is the tag's
// status stream (null: the interface has none for it).
KX_EXPORT RETURN_CODE RunOverlapOrderingSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                           PipeRef statusStream, uint32_t ordering, uint16_t tag);
// One high-speed ordering (1 to 11), its tag its number.
KX_EXPORT RETURN_CODE RunOverlapOrderingHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                           PipeRef statusPipe, uint32_t ordering);

// The eight orderings of one SuperSpeed interface, each on the next tag of
// 1..maxTag (maxTag 0: every tag is 1); every result or-ed into the
// returned value, and the walk ends with the first failed one.
KX_EXPORT RETURN_CODE RunOverlapOrderingsSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                            const std::function<PipeRef(uint16_t tag)>& statusStreamOf,
                                            uint16_t maxTag);
// The eleven orderings of one high-speed interface, each folded into
// `status`; a failed one skips the rest of the interface.
KX_EXPORT void RunOverlapOrderingsHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                     PipeRef statusPipe, TEST_STATUS& status);

// The sense data of an overlapped command's Sense IU (`transferred` bytes
// arrived): 18 bytes as its length field says, ABORTED COMMAND, 4Eh.
KX_EXPORT RETURN_CODE CheckOverlapSenseData(checkkit::CheckLog& log, std::span<const uint8_t> senseIu,
                                            uint32_t transferred);

}  // namespace uas
