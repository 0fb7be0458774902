// Queue full and task set full: more commands than the device can hold.
#include "scsitests/task_set_full.h"

#include <array>
#include <cstdio>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

constexpr uint32_t kSuperSpeed = 3;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kTaskSetFull = 0x28;
// Largest number of slots WaitForAllInGroups hands to one waitAll call.
constexpr size_t kWaitGroup = 32;
// Upper limit on passes, the first one included, so a device that keeps answering CHECK CONDITION
// cannot hold the test in its retry loop.
constexpr uint32_t kPasses = 7;
// One more than the recommended depth of 32, so a device with exactly that depth is asked for one
// command too many.
constexpr uint32_t kHighSpeedCommands = 33;
constexpr uint32_t kMinimumQueueDepth = 16;
constexpr uint32_t kRecommendedQueueDepth = 32;
constexpr uint32_t kCommandWaitMs = 2000;
// The sign bit is clear, so a caller testing for a negative code does not take this for a failure.
constexpr RETURN_CODE kAbortBit = 0x10000000;

// The slots of command i (from 1): its Command IU and its status read.
uint32_t CommandSlot(uint32_t i) { return 2 * (i - 1); }
// Command and status slots alternate: command 1 has 0 and 1, command 2 has 2 and 3, and n commands
// fill 0 to 2n - 1. The number must be at least 1, since 0 would wrap around.
uint32_t StatusSlot(uint32_t i) { return 2 * (i - 1) + 1; }

// Byte 6 is read as a status only when byte 0 says that the buffer holds a sense IU.
bool IsCheckCondition(const uint8_t* iu) { return iu[0] == kSenseIuId && iu[6] == kStatusCheckCondition; }
// The tag is stored high byte first: bytes 0x01 and 0x02 give 258.
uint16_t TagOf(const uint8_t* iu) { return static_cast<uint16_t>(iu[2] << 8 | iu[3]); }

// The transfers started and not yet waited for; the end cancels and awaits
// them, so none outlives the buffers declared before it.
class Pending {
 public:
  Pending(const PipeServices& pipes, bool grouped) : pipes_(pipes), grouped_(grouped) {}
  ~Pending() {
    // With nothing listed there is no cancel, so a normal end does not touch the pipes.
    if (slots_.empty()) return;
    pipes_.cancelAll();
    (void)Wait(kForever);
  }
  // A copy would cancel and wait for the same slots a second time.
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool Empty() const { return slots_.empty(); }
  size_t Size() const { return slots_.size(); }
  // Starts a transfer and lists it; false when it cannot start.
  bool Post(PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot) {
    // A transfer that did not start stays off the list, so neither Wait nor the destructor waits
    // for it.
    if (Failed(pipes_.post(pipe, buffer, length, slot))) return false;
    slots_.push_back(slot);
    return true;
  }
  // False after a time-out (the transfers stay listed); else the list empties.
  bool Wait(uint32_t ms) {
    // Only a time-out counts as not ended. Any other code, even a failing one, empties the list;
    // the outcome of each transfer is then read by slot through pipes.status.
    const RETURN_CODE rc = grouped_ ? WaitForAllInGroups(pipes_, slots_, ms) : pipes_.waitAll(slots_, ms);
    if (rc == kWaitTimeout) return false;
    slots_.clear();
    return true;
  }

 private:
  // Held by reference, so the services must outlive this object, whose destructor still calls
  // them.
  const PipeServices& pipes_;
  bool grouped_;
  std::vector<uint32_t> slots_;
};

// What both bodies keep: the Command IUs and status buffers of N commands.
struct Commands {
  // Both vectors get their full size here and are not resized later, because posted transfers hold
  // pointers into them. Command i carries tag i and sits at index i - 1; its status buffer starts
  // out zeroed.
  explicit Commands(uint32_t n) : iu(n), status(n) {
    for (uint32_t i = 1; i <= n; ++i) (void)BuildCommandIU(iu[i - 1], kTestUnitReady, static_cast<uint16_t>(i));
  }
  std::vector<CommandIu> iu;
  std::vector<std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>> status;
};

// A command's completion: it ended, and not in failure. A transfer still
// pending has no completion status to count.
bool Completed(const PipeServices& pipes, uint32_t slot) {
  // A wait of 0 ms only asks whether the transfer has ended. It has to come first, because the
  // status code means nothing for a transfer that is still pending.
  const uint32_t one[] = {slot};
  return pipes.waitAll(one, 0) != kWaitTimeout && !Failed(pipes.status(slot));
}

// A slot's completion: false, with its line at `status`, when it failed.
bool CompletedOk(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t slot, TEST_STATUS status,
                 const char* format, uint32_t number) {
  // The caller chooses the level of the line, but the return value is false for any failed code,
  // so a failure logged as information still counts.
  const RETURN_CODE code = pipes.status(slot);
  if (!Failed(code)) return true;
  log.Line(status, format, number, pipes.codeText ? pipes.codeText(code) : "");
  return false;
}

void LogWaitTimeout(checkkit::CheckLog& log) {
  log.Error("Timed out waiting for all transfers to complete\n");
  log.AssertUsb2(1236);
  log.AssertUsb2(1238);
}

// ---- TD 4.8 ----

class QueueFull {
 public:
  // n is the number of commands, one more than the device's streams. The pending list waits for
  // all its slots in one call here, while TaskSetFullBody waits in groups.
  QueueFull(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s, uint32_t n)
      : log_(log), pipes_(pipes), s_(s), n_(n), c_(n), pending_(pipes, false) {}

  // One pass sends all commands, waits for them, then reads and awaits all status IUs. A CHECK
  // CONDITION on the first command repeats the pass; the last pass is then verified if it did not
  // fail.
  RETURN_CODE Run() {
    bool retry = true;
    for (uint32_t pass = 0; pass < kPasses && retry; ++pass) {
      retry = false;
      // Cleared for each pass, so the returned code describes the last pass alone.
      result_ = 0;
      if (!SendCommands()) break;
      WaitPending();
      for (uint32_t i = 1; i <= n_; ++i)
        if (!CompletedOk(log_, pipes_, CommandSlot(i), TEST_STATUS_ERROR, "CIU%d %s", i)) result_ |= kFailed;
      result_ |= Refreshed(pipes_);
      // A false return means a read could not start, and the loop ends. Reads already started stay
      // listed and are cancelled by the destructor of pending_.
      if (!Failed(result_) && !ReadStatus()) break;
      result_ |= Refreshed(pipes_);
      if (!Failed(result_)) retry = WaitForStatus();
      result_ |= Refreshed(pipes_);
      // Nothing is posted again while an earlier transfer is still pending.
      retry = retry && pending_.Empty();
    }
    // This also runs when the passes are used up with a retry still wanted; the CHECK CONDITION is
    // then judged like any other status.
    if (!Failed(result_)) Verify();
    return result_;
  }

 private:
  bool SendCommands() {
    CTagCounter tags(1, s_.maxTag);
    for (uint32_t i = 1; i <= n_; ++i) {
      // Later passes use the same slots again, so each one is reset before its transfer is posted.
      pipes_.reset(CommandSlot(i));
      log_.Info("Sending CIU tag %d\n", tags.NextTag());
      (void)Refreshed(pipes_);
      if (!pending_.Post(s_.command, c_.iu[i - 1].data(), kCommandIuLength, CommandSlot(i))) {
        log_.Error("CIU transfer failed\n");
        result_ = kFailed;
        return false;
      }
    }
    return true;
  }

  // After a time-out the transfers stay listed and the result is failed, which keeps Run from
  // posting more on top of them.
  void WaitPending() {
    log_.Info("Waiting for transfer completions\n");
    if (pending_.Wait(kTransferTimeoutMs)) return;
    LogWaitTimeout(log_);
    result_ |= kFailed;
  }

  // False when a status read could not start.
  bool ReadStatus() {
    CTagCounter tags(1, s_.maxTag);
    for (uint32_t i = 1; i <= n_; ++i) {
      const uint16_t tag = tags.NextTag();
      const PipeRef stream = s_.status ? s_.status(tag) : nullptr;
      if (stream == nullptr) {
        log_.Error("Failed to get Status Stream (%d)\n", tag);
        result_ |= kFailed;
        // Returns true although the result is failed: Run then skips the wait, and retry is still
        // false, so the loop ends without another pass.
        return true;
      }
      pipes_.reset(StatusSlot(i));
      log_.Info("Receiving SIU(%d)\n", tag);
      if (!pending_.Post(stream, c_.status[i - 1].data(), UAS_STATUS_BUFFER_SIZE, StatusSlot(i))) {
        log_.Error("SIU transfer failed\n");
        result_ = kFailed;
        return false;
      }
    }
    return true;
  }

  // The status reads awaited and judged for CHECK CONDITION: true when the
  // first command's asks for another pass.
  bool WaitForStatus() {
    WaitPending();
    bool retry = false;
    for (uint32_t i = 1; i <= n_; ++i) {
      if (!CompletedOk(log_, pipes_, StatusSlot(i), TEST_STATUS_ERROR, "SIU%d %s", i)) result_ |= kFailed;
      // A CHECK CONDITION on command 1 asks for a new pass and silences the warning for later
      // ones. If only command 3 has it, the warning is logged, no pass is added, and Verify
      // rejects it unless 3 is the last command.
      if (!IsCheckCondition(c_.status[i - 1].data())) continue;
      log_.Info("Received CHECK_CONDITION for status #%d\n", i);
      if (i == 1) {
        retry = true;
        log_.Info("Resubmitting CIUs and SIUs\n");
      } else if (!retry) {
        log_.Warning("CHECK_CONDITION received after successful SIU return\n");
      }
    }
    return retry;
  }

  // Judges every status IU without stopping at the first fault, so one bad IU can log its id, tag
  // and status failures in turn. The counter's tag is just for the log lines; the check compares
  // the IU's tag with that of the command sent.
  void Verify() {
    log_.Info("Verifying that SIUs respond with TASK_SET_FULL\n");
    CTagCounter tags(1, s_.maxTag);
    for (uint32_t i = 1; i <= n_; ++i) {
      const uint16_t tag = tags.NextTag();
      const uint8_t* sense = c_.status[i - 1].data();
      if (sense[0] != kSenseIuId) {
        log_.Line(TEST_STATUS_FAIL, "4.3 SIU not received on stream %d \n", tag);
        log_.AssertUsb2(1236);
        result_ = kFailed;
      }
      if (TagOf(sense) != TagOf(c_.iu[i - 1].data())) {
        log_.AssertUsb2(1227);
        result_ = kFailed;
      }
      const uint8_t status = sense[6];
      log_.Info("Status on stream %d is %d\n", tag, status);
      // The last command is the one beyond the device's streams. With 16 streams there are 17
      // commands: the 17th may answer GOOD or TASK SET FULL, while the first 16 must answer GOOD.
      if (i == n_) {
        if (status != kStatusGood && status != kTaskSetFull) {
          log_.Info("4.10: Status on stream %d is %d not TASK SET FULL(%d) or GOOD\n", tag, status, kTaskSetFull);
          log_.AssertUsb2(1224);
          result_ |= kFailed;
        }
      } else if (status != kStatusGood) {
        log_.Error("SIU for tag = %d Status is not STATUS_GOOD\n", tag);
        result_ |= kFailed;
      }
    }
  }

  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  const QueuedStreams& s_;
  uint32_t n_;
  RETURN_CODE result_ = 0;
  Commands c_;
  // After the buffers: it ends (cancels and awaits) before they go.
  Pending pending_;
};

// ---- TE_08 ----

class TaskSetFullBody {
 public:
  // Any speed of 3 or more is handled as super speed. Waits are grouped because the slots can
  // exceed one group: 33 commands already need groups of 32 and 1.
  TaskSetFullBody(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s, PipeRef statusPipe,
                  uint32_t speed, uint32_t n)
      : log_(log), pipes_(pipes), s_(s), statusPipe_(statusPipe), superSpeed_(speed >= kSuperSpeed), n_(n), c_(n),
        pending_(pipes, true) {}

  // Repeats the pass while CheckSenseIU asks for it and no other error has set quitting_, up to
  // kPasses times. The flags and the result start afresh in each pass.
  RETURN_CODE Run() {
    bool again = true;
    for (uint32_t pass = 0; pass < kPasses && again; ++pass) {
      retry_ = false;
      quitting_ = false;
      result_ = 0;
      OnePass();
      again = retry_ && !quitting_;
    }
    return result_;
  }

 private:
  // At high speed a time-out is not a failure here: commands the device has not taken stay
  // pending, and reading status IUs may let them complete. Hence the commands are counted once
  // before the status reads and again after them.
  void OnePass() {
    SendCommands();
    (void)Refreshed(pipes_);
    if (!Failed(result_)) WaitForCommands();
    // Kept apart from count, which may grow later. The depth warning at the end needs what the
    // device took before any status was read: 20 of 33 completed is reported as a depth of 19.
    const uint32_t firstCount = CountCompleted();
    uint32_t count = firstCount;
    log_.Info("%d CIUs completed\n", count);
    JudgeQueueDepth(count);
    if (!Failed(result_)) ReadStatus();
    (void)Refreshed(pipes_);
    if (!Failed(result_)) {
      WaitForStatus();
      // A full first count cannot grow, so the commands are polled again only when some were
      // missing.
      if (count != n_) {
        count = CountCompleted();
        log_.Info("After processing SIUs, %d CIUs completed\n", count);
      }
      LogFailedCompletions(count);
    }
    // Only the first count status IUs are judged; with no completed command there is nothing to
    // compare.
    if (!Failed(result_) && count != 0) {
      CheckTags(count);
      for (uint32_t k = 1; k <= count; ++k) CheckSenseIU(k);
    }
    if (!superSpeed_ && firstCount < n_)
      log_.Warning("This device only supports a queue depth of %d.  Recommended queue depth is %d\n", firstCount - 1,
                   kRecommendedQueueDepth);
  }

  void SendCommands() {
    for (uint32_t i = 1; i <= n_; ++i) {
      log_.Info("Sending CIU tag %d\n", i);
      pipes_.reset(CommandSlot(i));
      (void)Refreshed(pipes_);
      if (!pending_.Post(s_.command, c_.iu[i - 1].data(), kCommandIuLength, CommandSlot(i))) {
        log_.Error("CIU transfer failed\n");
        result_ = kFailed;
        return;
      }
    }
  }

  void WaitForCommands() {
    log_.Info("Waiting for transfer completions\n");
    if (pending_.Wait(kCommandWaitMs)) return;
    // The commands stay listed, so the later wait for status covers them as well.
    if (!superSpeed_) {
      log_.Info("Warning, timeout waiting for all CIUs to complete\n");
      return;
    }
    LogWaitTimeout(log_);
    result_ |= kFailed;
  }

  // The commands that completed, from the first up to the first that did not.
  uint32_t CountCompleted() const {
    // Counting stops at the first gap: if commands 1, 2 and 4 completed, the count is 2. The
    // checks that follow can therefore treat 1 to count as completed.
    uint32_t count = 0;
    while (count < n_ && Completed(pipes_, CommandSlot(count + 1))) ++count;
    return count;
  }

  void JudgeQueueDepth(uint32_t count) {
    if (!superSpeed_) {
      // More than 16 must have completed, so 16 fails and 17 passes. This matches the depth
      // warning, which reports one less than the count.
      if (count > kMinimumQueueDepth) return;
      log_.Error("Device is required to support a minimum queue depth of %d\n", kMinimumQueueDepth);
      log_.Error("Aborting test\n");
      log_.AssertUsb2(1236);
      log_.AssertUsb2(1238);
      result_ |= kFailed;
    } else if (count != n_) {
      log_.Error("Not all CIUs completed\n");
      result_ = kFailed;
    }
  }

  PipeRef StatusPipeOf(uint32_t i) const {
    // At high speed all status reads share one pipe, so the IUs may arrive in any tag order; at
    // super speed each tag has its own stream.
    if (!superSpeed_) return statusPipe_;
    return s_.status ? s_.status(static_cast<uint16_t>(i)) : nullptr;
  }

  void ReadStatus() {
    for (uint32_t i = 1; i <= n_; ++i) {
      const PipeRef pipe = StatusPipeOf(i);
      if (pipe == nullptr) {
        log_.Error("Failed to get Status %s (%d)\n", superSpeed_ ? "Stream" : "Endpoint", i);
        result_ |= kFailed;
        return;
      }
      // Read i always fills buffer i - 1, whichever tag arrives in it; CheckTags sorts out the
      // tags afterwards.
      log_.Info("Receiving SIU(%d)\n", i);
      pipes_.reset(StatusSlot(i));
      if (Failed(result_) || !pending_.Post(pipe, c_.status[i - 1].data(), UAS_STATUS_BUFFER_SIZE, StatusSlot(i))) {
        log_.Error("SIU transfer failed\n");
        result_ = kFailed;
        return;
      }
    }
  }

  void WaitForStatus() {
    log_.Info("Waiting for transfer completions\n");
    // The number includes commands left from a timed-out first wait. That wait keeps its whole
    // list, so 33 commands and 33 status reads make 66 events.
    log_.Info("Waiting for %d events\n", static_cast<int>(pending_.Size()));
    if (pending_.Wait(kTransferTimeoutMs)) return;
    // Not a failure at high speed, but the transfers stay listed, and CheckSenseIU then refuses to
    // start another pass.
    if (!superSpeed_) {
      log_.Info("Warning:  timeout waiting for all transfers to complete\n");
      return;
    }
    LogWaitTimeout(log_);
    result_ |= kFailed;
  }

  void LogFailedCompletions(uint32_t count) {
    for (uint32_t i = 1; i <= count; ++i)
      if (!CompletedOk(log_, pipes_, CommandSlot(i), TEST_STATUS_ERROR, "CIU%d %s", i)) result_ |= kFailed;
    // Status reads are logged as information and commands as errors, yet either kind makes the
    // result failed.
    for (uint32_t i = 1; i <= count; ++i)
      if (!CompletedOk(log_, pipes_, StatusSlot(i), TEST_STATUS_INFO, "SIU%d %s", i)) result_ |= kFailed;
  }

  // Every tag 1 to `count` must be in one of the first `count` status IUs
  // (in any order).
  void CheckTags(uint32_t count) {
    // One entry more than count, so a tag is its own index; entry 0 stays unused.
    std::vector<uint32_t> seen(count + 1, 0);
    for (uint32_t k = 1; k <= count; ++k) {
      const uint16_t tag = TagOf(c_.status[k - 1].data());
      // The tag comes from the device, so one outside 1 to count is dropped here rather than used
      // as an index. The tag it should have been then shows up as missing below.
      if (tag >= 1 && tag <= count) ++seen[tag];
    }
    for (uint32_t t = 1; t <= count; ++t) {
      // A duplicate is logged once per arrival and fails through the tag it displaces: with a
      // count of 3 and tags 1, 1, 3, tag 2 is reported missing.
      for (uint32_t n = 0; n < seen[t]; ++n) log_.Info("Received SIU with tag %d\n", t);
      if (seen[t] != 0) continue;
      log_.Error("Did not receive SIU for tag %d\n", t);
      log_.AssertUsb2(1227);
      result_ = kFailed;
    }
  }

  void CheckSenseIU(uint32_t k) {
    const uint8_t* sense = c_.status[k - 1].data();
    const uint16_t tag = TagOf(sense);
    if (sense[0] != kSenseIuId) {
      log_.Line(TEST_STATUS_FAIL, "4.3 SIU not received on stream %d \n", k);
      log_.AssertUsb2(1236);
      result_ = kFailed;
    }
    // Large enough for the longest label: "tag = 65535" takes 11 characters and the terminator.
    std::array<char, 24> label{};
    std::snprintf(label.data(), label.size(), "tag = %d", tag);
    LogSenseStatus(log_, sense[6], label.data());
    if (IsCheckCondition(sense)) {
      log_.Info("Received CHECK_CONDITION\n");
      retry_ = true;
      // A new pass needs a result that is still clean and no pending transfer, since the pass
      // would reuse the slots and buffers. The early return leaves this IU's status unjudged
      // because the next pass replaces it.
      if (!Failed(result_) && pending_.Empty()) {
        log_.Info("Resubmitting CIUs and SIUs\n");
        return;
      }
      log_.Line(TEST_STATUS_FAIL, "Quitting test because there were other errors\n");
      // Overrides retry_ in Run even if another IU asked for a new pass. The code then goes on to
      // judge this status by the rules below.
      quitting_ = true;
    }
    const uint8_t status = sense[6];
    const bool goodOrFull = status == kStatusGood || status == kTaskSetFull;
    // At high speed any command may be answered with TASK SET FULL; at super speed only the last
    // one may, and the others must be GOOD.
    if (!superSpeed_) {
      if (goodOrFull) return;
      result_ |= kFailed;
      log_.Error("SIU for tag = %d Status is %d.  Expecting TASK_SET_FULL or GOOD\n", tag, status);
    } else if (k == n_) {
      if (goodOrFull) return;
      log_.Info("4.10: Status for tag %d is %d.  It should be TASK SET FULL(%d) or GOOD\n", k, status, kTaskSetFull);
      log_.AssertUsb2(1224);
      result_ = kFailed;
    } else if (status != kStatusGood) {
      log_.Error("SIU for tag = %d Status is not STATUS_GOOD\n", k);
      result_ |= kFailed;
    }
  }

  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  const QueuedStreams& s_;
  PipeRef statusPipe_;
  bool superSpeed_;
  uint32_t n_;
  RETURN_CODE result_ = 0;
  bool retry_ = false;
  bool quitting_ = false;
  // Destroyed after pending_, which is declared below it, so the buffers still exist while
  // transfers are being cancelled.
  Commands c_;
  // After the buffers: it ends (cancels and awaits) before they go.
  Pending pending_;
};

}  // namespace

// Each group gets the full time, so 66 slots with 2000 ms can take up to 6 seconds in three calls.
// An empty list returns 0 without waiting.
RETURN_CODE WaitForAllInGroups(const PipeServices& pipes, std::span<const uint32_t> slots, uint32_t ms) {
  RETURN_CODE last = 0;
  for (size_t at = 0; at < slots.size(); at += kWaitGroup) {
    last = pipes.waitAll(slots.subspan(at, std::min(kWaitGroup, slots.size() - at)), ms);
    // The groups after a time-out are not waited for. Without a time-out the code of the last
    // group is returned and those of earlier groups are dropped.
    if (last == kWaitTimeout) return kWaitTimeout;
  }
  return last;
}

RETURN_CODE TaskSetFullStreams(checkkit::CheckLog& log, uint32_t deviceStreams, uint32_t openedStreams,
                               bool& endsWalk) {
  // The test needs at least one stream more than the device has: with 16 on the device, 16 opened
  // streams end the walk and 17 let it go on.
  endsWalk = openedStreams <= deviceStreams;
  if (!endsWalk) return 0;
  log.Warning("This host does not support enough streams to test TASK SET FULL on this device\n");
  return kAbortBit;
}

// Ends before any transfer when the refresh gives a negative code or there is no command pipe. The
// body lives in this call, so its pending transfers are cancelled and awaited before the function
// returns.
RETURN_CODE QueueFullSS(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s) {
  const RETURN_CODE refreshed = Refreshed(pipes);
  if (refreshed < 0) return refreshed;
  if (s.command == nullptr) {
    log.Error("Failed to get Comamnd Endpoint\n");
    return kFailed;
  }
  QueueFull body(log, pipes, s, s.deviceStreams + 1);
  return body.Run();
}

RETURN_CODE TaskSetFull(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s,
                        PipeRef statusPipe, uint32_t speed) {
  const RETURN_CODE refreshed = Refreshed(pipes);
  if (refreshed < 0) return refreshed;
  if (s.command == nullptr) {
    log.Error("Failed to get Comamnd Endpoint\n");
    return kFailed;
  }
  // High speed uses a fixed 33 commands, since it does not go by streams; any other speed uses one
  // more than the device's streams.
  const uint32_t n = speed == kHighSpeed ? kHighSpeedCommands : s.deviceStreams + 1;
  TaskSetFullBody body(log, pipes, s, statusPipe, speed, n);
  return body.Run();
}

}  // namespace uas
