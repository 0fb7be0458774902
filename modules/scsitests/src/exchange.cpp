// The small exchanges of the information units.
#include "scsitests/exchange.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

RETURN_CODE Refreshed(const PipeServices& pipes) { return pipes.refresh ? pipes.refresh() : 0; }

RETURN_CODE WaitOrCancel(checkkit::CheckLog& log, const PipeServices& pipes, std::span<const uint32_t> slots) {
  if (slots.empty()) return 0;
  if (pipes.waitAll(slots, kTransferTimeoutMs) != kWaitTimeout) return 0;
  log.Error("Timed out waiting for all transfers to complete\n");
  pipes.cancelAll();
  (void)pipes.waitAll(slots, kForever);
  return kWaitTimeout;
}

void CancelOutstanding(const PipeServices& pipes, std::vector<uint32_t>& outstanding) {
  if (outstanding.empty()) return;
  pipes.cancelAll();
  (void)pipes.waitAll(outstanding, kForever);
  outstanding.clear();
}

RETURN_CODE CommandPipesReady(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t speed, PipeRef command,
                              PipeRef status) {
  const RETURN_CODE refreshed = Refreshed(pipes);
  return refreshed | CheckCommandPipes(log, speed, {command != nullptr, true, true, status != nullptr});
}

RETURN_CODE AbortCommand(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe, PipeRef statusPipe,
                         uint16_t tag) {
  enum : uint32_t { kTmiuSlot, kRiuSlot };
  log.Info("Aborting command with tag %d\n", tag);
  TaskManagementIu tmiu{};
  std::array<uint8_t, 16> riu{};
  RETURN_CODE result = 0;
  std::vector<uint32_t> started;
  // The tag after FFFFh would be 0, which no unit may carry: nothing is sent.
  if (Failed(BuildTaskManagementIU(tmiu, 0x02, static_cast<uint16_t>(tag + 1), tag))) {
    result = kFailed;
  } else if (Failed(pipes.post(commandPipe, tmiu.data(), kTaskManagementIuLength, kTmiuSlot))) {
    log.Error("TMIU transfer failed\n");
    result |= kFailed;
  } else {
    started.push_back(kTmiuSlot);
    if (Failed(pipes.post(statusPipe, riu.data(), static_cast<uint32_t>(riu.size()), kRiuSlot))) {
      log.Error("RIU transfer failed\n");
      result |= kFailed;
    } else {
      started.push_back(kRiuSlot);
    }
  }
  if (WaitOrCancel(log, pipes, started) == kWaitTimeout) result = kWaitTimeout;
  if (Failed(result)) log.Error("Failure trying to abort command\n");
  return result;
}

RETURN_CODE ReadExtraStatusIU(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef statusPipe) {
  constexpr uint32_t kSlot = 0;
  log.Info("Reading extra SIU/RIU to complete the last CIU or TMIU\n");
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> iu{};
  const RETURN_CODE start = pipes.post(statusPipe, iu.data(), UAS_STATUS_BUFFER_SIZE, kSlot);
  if (Failed(start)) {
    log.Error("RIU/SIU transfer failed\n");
    return start | kFailed;
  }
  const uint32_t slots[] = {kSlot};
  if (WaitOrCancel(log, pipes, slots) == kWaitTimeout) return kWaitTimeout | start;
  // The read is sized for the longest status IU: a shorter one (a Response
  // IU, a Sense IU without sense data) ends it with a short packet, which is
  // how a bulk IN read of unknown length ends, not a fault to hand on.
  const RETURN_CODE done = pipes.status(kSlot);
  const RETURN_CODE result = start | (done == kShortPacketWarning ? 0 : done);
  if (Failed(result)) log.Error("Failure trying to read RIU/SIU\n");
  if (iu[0] == kSenseIuId && iu[6] == kStatusCheckCondition) log.Info("Device returned CHECK_CONDITION.  \n");
  return result;
}

}  // namespace uas
