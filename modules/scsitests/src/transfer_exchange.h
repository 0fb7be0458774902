// The state one exchange of transfers keeps: the transfers started and not
// yet waited for, and its result. Its end cancels and awaits whatever is
// still listed, so no transfer outlives the buffers declared before it.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "scsitests/exchange.h"
#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

// One transfer to start: its slot, pipe, buffer and failure line.
struct Start {
  uint32_t slot;
  PipeRef pipe;
  uint8_t* buffer;
  uint32_t length;
  const char* failLine;
  const char* line = nullptr;  // logged before the start, if any
};

// The state of one exchange: its result and the transfers started and not
// yet waited for; the end cancels and awaits whatever is still listed.
class Exchange {
 public:
  Exchange(checkkit::CheckLog& log, const PipeServices& pipes) : log_(log), pipes_(pipes) {}
  ~Exchange() { End(); }

  RETURN_CODE result = 0;

  // Starts the transfers in order with a pause between them; false (the
  // result failed) at the first that cannot start.
  bool StartAll(std::span<const Start> starts, uint32_t pauseMs) {
    for (size_t i = 0; i < starts.size(); ++i) {
      if (!StartOne(starts[i])) return false;
      if (i + 1 < starts.size()) pipes_.sleep(pauseMs);
    }
    return true;
  }
  bool StartOne(const Start& s) {
    if (s.line != nullptr) log_.Info("%s", s.line);
    const RETURN_CODE rc = pipes_.post(s.pipe, s.buffer, s.length, s.slot);
    if (Failed(rc)) {
      log_.Error("%s", s.failLine);
      result |= kFailed;
      return false;
    }
    if (std::find(listed_.begin(), listed_.end(), s.slot) == listed_.end()) listed_.push_back(s.slot);
    return true;
  }
  // The wait for every listed transfer: false after a time-out (they stay listed).
  bool WaitListed() {
    if (pipes_.waitAll(listed_, kTransferTimeoutMs) == kWaitTimeout) return false;
    listed_.clear();
    return true;
  }
  // Transfers started and not yet waited for.
  bool Pending() const { return !listed_.empty(); }
  // A slot's completion: its line at error when it failed.
  bool Completed(uint32_t slot, const char* format) {
    const RETURN_CODE code = pipes_.status(slot);
    if (!Failed(code)) return true;
    log_.Error(format, pipes_.codeText ? pipes_.codeText(code) : "");
    result |= kFailed;
    return false;
  }
  void Reset(std::initializer_list<uint32_t> slots) {
    for (uint32_t slot : slots) pipes_.reset(slot);
  }
  // The operator's abort seen between orderings.
  bool Aborted() {
    if (pipes_.refresh && pipes_.refresh() == kUserAbort) {
      result |= kUserAbort;
      return true;
    }
    return false;
  }
  void End() {
    if (listed_.empty()) return;
    pipes_.cancelAll();
    (void)pipes_.waitAll(listed_, kForever);
    listed_.clear();
  }

 private:
  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  std::vector<uint32_t> listed_;
};

// The CHECK CONDITION retry of a SuperSpeed write: while the status read
// brings CHECK CONDITION (within its time), the Command IU and the status
// read go again, at most seven times, 100 ms apart.
inline constexpr uint32_t kCheckConditionRetries = 7;
inline constexpr uint32_t kResubmitPauseMs = 100;
inline void RetryCheckCondition(checkkit::CheckLog& log, const PipeServices& pipes, Exchange& x, const Start& command,
                         const Start& status, const uint8_t* statusIu) {
  for (uint32_t pass = 0; pass < kCheckConditionRetries; ++pass) {
    const std::array<uint32_t, 1> slot{kStatusSlot};
    if (pipes.waitAll(slot, kTransferTimeoutMs) == kWaitTimeout) return;
    if (statusIu[0] != kSenseIuId || statusIu[6] != kStatusCheckCondition) return;
    log.Info("Recieved CHECK_CONDITION\n");
    log.Info("Resubmitting CIU\n");
    x.Reset({kCommandSlot});
    if (!x.StartOne(command)) return;
    pipes.sleep(kResubmitPauseMs);
    log.Info("Resubmitting SIU\n");
    x.Reset({kStatusSlot});
    if (!x.StartOne(status)) return;
  }
}

}  // namespace uas
