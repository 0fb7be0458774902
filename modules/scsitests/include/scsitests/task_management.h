// The task management exchanges: one Task Management IU sent on the command
// pipe and its Response IU read (at SuperSpeed on the status stream of the
// unit's tag), in either order with a pause between the two starts, waited
// for, and the answer judged.
//
// Order 1 sends the unit first and then starts the read; order 2 starts the
// read first. No exchange returns while one of its transfers is outstanding.
#pragma once

#include <cstdint>
#include <functional>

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

// The walks of the tests over one interface. Each folds the exchanges'
// results (or-ed) and stops where the test says.

// The last tag of TD 6.7 on an interface: GetNumStreams - 2; 0 (no tag)
// with fewer than three streams or after an open that warned.
KX_EXPORT uint16_t AbortTaskSetLastTag(RETURN_CODE opened, uint32_t streams);
// Tags first..last in ascending order, each in order 1 and then 2; a failed
// exchange ends the walk.
KX_EXPORT RETURN_CODE EachTagBothOrders(uint16_t first, uint16_t last,
                                        const std::function<RETURN_CODE(uint16_t tag, uint32_t order)>& exchange);
// The nine functions, each in order 1 and then 2, each exchange on the next
// tag of 1..lastTag (wrapping; lastTag 0: every tag is 1). A failed exchange
// skips that function's second order only.
KX_EXPORT RETURN_CODE EachFunctionBothOrders(
    uint16_t lastTag, const std::function<RETURN_CODE(size_t function, uint16_t tag, uint32_t order)>& exchange);
// Order 1 and then 2; a failed first skips the second.
KX_EXPORT RETURN_CODE BothOrders(const std::function<RETURN_CODE(uint32_t order)>& exchange);

}  // namespace uas
