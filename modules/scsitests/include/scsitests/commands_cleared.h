// The commands-cleared exchanges: the pieces of one INQUIRY (its Command
// IU, its data-in transfer, its Sense IU read, and at high speed its Read
// Ready IU read) posted in orders that may ask for status before the
// command is sent. A device may finish each with GOOD, or, when it could not
// deliver status, clear its commands and end one with CHECK CONDITION, UNIT
// ATTENTION, COMMANDS CLEARED BY DEVICE SERVER (6/2F/02); nothing else.
//
// No exchange returns while one of its transfers is outstanding.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

inline constexpr uint32_t kCommandsClearedOrdersSS = 6;
inline constexpr uint32_t kCommandsClearedOrdersHS = 4;

// The six SuperSpeed orders on stream 1 (tag 1); the first failure ends them.
KX_EXPORT RETURN_CODE CommandsClearedSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                        PipeRef dataInStream, PipeRef statusStream);
// One high-speed order (0 to 3), tag order + 1.
KX_EXPORT RETURN_CODE CommandsClearedHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                        PipeRef dataInPipe, PipeRef statusPipe, uint32_t order);
// The four high-speed orders, each after its header line; a failed one
// skips the rest of the interface.
KX_EXPORT RETURN_CODE CommandsClearedOrdersHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                              PipeRef dataInPipe, PipeRef statusPipe);

}  // namespace uas
