// The tests that queue many commands at once. Multiple command execution:
// at SuperSpeed one WRITE(10) per usable stream queued on the command pipe
// before any data moves, then the data and the Sense IU of every tag on its
// streams (commands answered CHECK CONDITION resubmitted); at high speed 32
// WRITE(10)s one after another, each announced by its Write Ready IU, the
// Sense IUs that come early set aside and all 32 examined in command order.
// Queue full and task set full: one command more than the device can hold,
// each Sense IU GOOD, or for the command beyond the device's streams TASK
// SET FULL, and the command pipe never blocked.
//
// The bodies run on one opened interface through the pipe services, one
// completion slot per transfer, and never return while a transfer of theirs
// is outstanding.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "scsitests/exchange.h"

namespace uas {

// What a SuperSpeed body needs of its opened interface.
struct QueuedStreams {
  PipeRef command = nullptr;
  std::function<PipeRef(uint16_t tag)> dataOut;
  std::function<PipeRef(uint16_t tag)> status;
  uint32_t deviceStreams = 0;  // GetDeviceMaxStreams
  uint32_t openedStreams = 0;  // GetNumStreams
  uint16_t maxTag = 0;         // GetMaxTag
  std::function<RETURN_CODE(uint32_t& size)> blockSize;
};

// The number of WRITE(10) commands TD 4.7 queues: one per device stream but
// stream 0, fewer when the host opened fewer streams (its line logged).
KX_EXPORT uint32_t MultipleCommandCount(checkkit::CheckLog& log, uint32_t deviceStreams, uint32_t openedStreams);

// TD 4.7's body.
KX_EXPORT RETURN_CODE MultipleCommandsSS(checkkit::CheckLog& log, const PipeServices& pipes,
                                         const QueuedStreams& streams);

// VH_10's body on the interface's bulk pipes; `blockRead` is the READ
// CAPACITY result or-ed with the block size's.
KX_EXPORT RETURN_CODE MultipleCommandsHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef command,
                                         PipeRef dataOut, PipeRef status, RETURN_CODE blockRead, uint32_t blockSize);

}  // namespace uas
