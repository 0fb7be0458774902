// The task management exchanges: one Task Management IU sent on the command
// pipe and its Response IU read (at SuperSpeed on the status stream of the
// unit's tag), in either order with a pause between the two starts, waited
// for, and the answer judged.
//
// Order 1 sends the unit first and then starts the read; order 2 starts the
// read first. No exchange returns while one of its transfers is outstanding.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

inline constexpr RETURN_CODE kBadResponse = static_cast<RETURN_CODE>(0x8000400Cu);
inline constexpr size_t kTaskManagementFunctionCount = 9;

// The functions of the UAS table, in the order they are tested.
struct TaskManagementFunction {
  uint8_t code;
  const char* line;  // logged before the exchange
};
KX_EXPORT const TaskManagementFunction& TaskManagementFunctionAt(size_t index);

// ABORT TASK SET with both reserved bytes FFh; the answer must be COMPLETE
// or SUCCEEDED. SuperSpeed form: the RIU on the tag's status stream.
KX_EXPORT RETURN_CODE AbortTaskSetExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                             PipeRef riuPipe, uint16_t tag, uint32_t order);
// High-speed form: the RIU on the status pipe.
KX_EXPORT RETURN_CODE AbortTaskSetExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                             PipeRef statusPipe, uint32_t order, uint16_t tag);
// One of the nine functions (`index` into the table) with reserved bytes FFh;
// COMPLETE, FAILED and SUCCEEDED pass, NOT SUPPORTED fails.
KX_EXPORT RETURN_CODE TaskManagementFunctionExchange(checkkit::CheckLog& log, const PipeServices& pipes,
                                                     PipeRef commandPipe, PipeRef riuPipe, bool superSpeed,
                                                     size_t index, uint16_t tag, uint32_t order);
// The undefined function FFh with tag `order`; the answer must be NOT SUPPORTED.
KX_EXPORT RETURN_CODE UnsupportedFunctionExchange(checkkit::CheckLog& log, const PipeServices& pipes,
                                                  PipeRef commandPipe, PipeRef riuPipe, bool superSpeed,
                                                  uint32_t order);

}  // namespace uas
