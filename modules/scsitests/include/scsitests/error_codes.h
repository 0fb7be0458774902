// The error-code exchanges: a unit that provokes an error condition sent on
// the command pipe and the status unit that reports it read (at SuperSpeed
// on the status stream of the unit's tag), in either order, and the error
// code judged: an invalid IU ID (INVALID INFORMATION UNIT), a task
// management function for a logical unit that does not exist (INCORRECT
// LOGICAL UNIT NUMBER), an unsupported operation code (CHECK CONDITION,
// ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE), and a TEST UNIT READY
// around a power loss state the operator brings about (CHECK CONDITION,
// UNIT ATTENTION, WARNING - POWER LOSS EXPECTED).
//
// No exchange returns while one of its transfers is outstanding.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

// Both orders of the invalid IU ID (the second only after a first that did
// not fail); `riuPipeOf` gives the pipe of an order's Response IU.
KX_EXPORT RETURN_CODE InvalidIUIdExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                          const std::function<PipeRef(uint16_t tag)>& riuPipeOf, bool superSpeed);
// ABORT TASK SET to LUN FFFFFFFFFFFFFFFFh with tag `order`.
KX_EXPORT RETURN_CODE IllegalLunExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                         PipeRef riuPipe, bool superSpeed, uint32_t order);
// A Command IU of operation code FFh with tag `order`.
KX_EXPORT RETURN_CODE InvalidOperationCodeExchange(checkkit::CheckLog& log, const PipeServices& pipes,
                                                   PipeRef commandPipe, PipeRef siuPipe, bool superSpeed,
                                                   uint32_t order);
// TEST UNIT READY with tag index + 1 and the operator's power loss between
// the two starts (`promptPowerLoss`: negative when it failed or was refused).
KX_EXPORT RETURN_CODE PowerLossExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                        PipeRef siuPipe, uint32_t speed, uint32_t index,
                                        const std::function<RETURN_CODE()>& promptPowerLoss);

// The operator's answer to "press Continue Test": the prompt's failure as
// it came, 80000000h for "Stop Test", else the prompt's result.
KX_EXPORT RETURN_CODE JudgePowerLossPrompt(RETURN_CODE asked, bool proceed);

// Both orders of a test that runs its exchanges one at a time: the second
// only while `goOn` holds after the first.
KX_EXPORT RETURN_CODE SecondOrderWhile(const std::function<RETURN_CODE(uint32_t order)>& exchange,
                                       const std::function<bool(RETURN_CODE first)>& goOn);

}  // namespace uas
