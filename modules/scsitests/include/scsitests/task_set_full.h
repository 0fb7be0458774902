// Queue full and task set full: one command more than the device can hold
// (at SuperSpeed one more than its streams, on a host that opened more; at
// high speed 33 over the bulk pipes, a queue depth of at least 16 required).
// The command pipe must never block; each Sense IU comes back with its own
// tag, GOOD, or TASK SET FULL where the device could not queue the command.
#pragma once

#include <cstdint>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"
#include "scsitests/queued_commands.h"

namespace uas {

// Waits for every slot in groups of at most 32, in order, each group with
// wait-all: kWaitTimeout at the first group that times out, else 0.
KX_EXPORT RETURN_CODE WaitForAllInGroups(const PipeServices& pipes, std::span<const uint32_t> slots, uint32_t ms);

// The host must have opened more streams than the device declares: else
// the warning, the abort bit (0x10000000) and the walk ends.
KX_EXPORT RETURN_CODE TaskSetFullStreams(checkkit::CheckLog& log, uint32_t deviceStreams, uint32_t openedStreams,
                                         bool& endsWalk);

// TD 4.8's body: TEST UNIT READY on tags 1 to the device's streams + 1.
KX_EXPORT RETURN_CODE QueueFullSS(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& streams);

// TE_08's body; `speed` is the device's _USB_DEVICE_SPEED. Below SuperSpeed
// the status IUs come on `statusPipe`, at SuperSpeed on each tag's stream.
KX_EXPORT RETURN_CODE TaskSetFull(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& streams,
                                  PipeRef statusPipe, uint32_t speed);

}  // namespace uas
