// The seam every UAS exchange goes through: transfers posted on pipes, each
// completing on an event of its own (its slot), waited for together,
// cancelled, and their completion read. The rig binds it to the endpoints
// and completion events of the test stack; the unit tables bind it to a
// scripted fake, so each ordering of an exchange runs without the rig.
//
// Two exchanges live here: aborting a command with an ABORT TASK SET unit,
// and reading one more status unit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace uas {

// A pipe of the interface (an endpoint, or one stream of one); null: none.
using PipeRef = const void*;

inline constexpr uint32_t kTransferTimeoutMs = 20000;
// The completion events of an exchange, one per kind of transfer.
enum : uint32_t { kCommandSlot, kDataSlot, kStatusSlot, kExtraSlot };
inline constexpr uint32_t kForever = 0xFFFFFFFFu;
inline constexpr RETURN_CODE kWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);
// The completion of a read that ended on a short packet: a warning only.
inline constexpr RETURN_CODE kShortPacketWarning = static_cast<RETURN_CODE>(0x4000400Eu);

struct PipeServices {
  // Starts a transfer of `length` bytes on the pipe (its direction decides
  // in or out) completing on `slot`'s event; negative when it cannot start.
  std::function<RETURN_CODE(PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot)> post;
  // The same with a time-out of the transfer's own (`post` gives it
  // kTransferTimeoutMs): past `ms` the stack ends it with a time-out status.
  std::function<RETURN_CODE(PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot, uint32_t ms)>
      postWithin;
  // Waits until every listed slot completed: 0, or kWaitTimeout when `ms`
  // passed first (kForever: no limit).
  std::function<RETURN_CODE(std::span<const uint32_t> slots, uint32_t ms)> waitAll;
  // Cancels every outstanding transfer of the test stack.
  std::function<void()> cancelAll;
  // The completion of a slot's transfer (a short transfer keeps its warning
  // bit), and the bytes it moved.
  std::function<RETURN_CODE(uint32_t slot)> status;
  std::function<uint32_t(uint32_t slot)> transferred;
  std::function<void(uint32_t slot)> reset;
  std::function<void(uint32_t ms)> sleep;
  // The text of a result code, for log lines.
  std::function<const char*(RETURN_CODE code)> codeText;
  // Lets the output refresh; 0x90000000 once the operator aborted.
  std::function<RETURN_CODE()> refresh;
};

// The seam's refresh (0 when it has none): 0x90000000 once the operator aborted.
KX_EXPORT RETURN_CODE Refreshed(const PipeServices& pipes);

// Waits for the started slots; after a time-out logs the line, cancels and
// waits for them without limit (a transfer never outlives its buffer).
KX_EXPORT RETURN_CODE WaitOrCancel(checkkit::CheckLog& log, const PipeServices& pipes,
                                   std::span<const uint32_t> slots);

// What an exchange left outstanding (after a time-out or a start that
// failed) cancelled and waited for without limit, and the list emptied: no
// transfer outlives its buffer.
KX_EXPORT void CancelOutstanding(const PipeServices& pipes, std::vector<uint32_t>& outstanding);

// Before an exchange of units on the command pipe and answers on one status
// pipe: the output refreshed (the operator's abort) and both pipes there, the
// two results or-ed.
KX_EXPORT RETURN_CODE CommandPipesReady(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t speed,
                                        PipeRef command, PipeRef status);

// ABORT TASK SET for the command of `tag` (the unit's own tag is tag + 1),
// and the read of its Response IU; the answer is not examined.
KX_EXPORT RETURN_CODE AbortCommand(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                   PipeRef statusPipe, uint16_t tag);
// One more status unit read and dropped (a CHECK CONDITION is said).
KX_EXPORT RETURN_CODE ReadExtraStatusIU(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef statusPipe);

}  // namespace uas
