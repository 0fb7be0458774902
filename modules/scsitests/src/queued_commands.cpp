// Multiple command execution: many WRITE(10) commands queued at once.
#include "scsitests/queued_commands.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"
#include "transfer_exchange.h"

namespace uas {

namespace {

// Queues many WRITE(10) commands, each with its own tag, and checks that every one ends with a
// matching Sense IU. The SuperSpeed body sends all commands first, then posts data and status
// transfers on each tag's streams and resends commands answered with CHECK CONDITION. The
// high-speed body has a single status pipe, so it takes the commands one at a time up to their
// Write Ready IU, sets aside Sense IUs that arrive early and reads the rest at the end. Both keep
// their transfers and running result in an Exchange, and number their slots by command.
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kWriteData = 0x11;
constexpr uint8_t kTaskSetFull = 0x28;
constexpr uint32_t kFirstSenseWaitMs = 20000;
constexpr uint32_t kLaterSenseWaitMs = 4000;
// Upper limit on rounds of scanning and resending, so a device that keeps answering CHECK
// CONDITION cannot hold the test forever.
constexpr uint32_t kScanPasses = 6;
constexpr uint32_t kHighSpeedCommands = 32;
// Upper limit on status reads per command while waiting for its Write Ready IU; early Sense IUs
// and refused commands use up tries alike.
constexpr uint32_t kWriteReadyTries = 7;
// Enough for the checks made later, which read the ID in byte 0, the tag in bytes 2 and 3 and the
// status in byte 6.
constexpr uint32_t kSavedSenseLength = 16;
constexpr uint32_t kPauseMs = 1;

bool IsCheckCondition(const uint8_t* iu) { return iu[0] == kSenseIuId && iu[6] == kStatusCheckCondition; }
// Compares the two tag bytes as they stand in the IUs, so no byte order conversion is needed.
bool SameTag(const uint8_t* a, const uint8_t* b) { return a[2] == b[2] && a[3] == b[3]; }

// A slot's completion; when it failed, its line with the number and the
// code's text at error.
bool CompletedOk(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t slot, const char* format,
                 uint32_t number) {
  // The format needs a number placeholder followed by %s, in that order. The text service is
  // optional and is replaced by an empty text.
  const RETURN_CODE code = pipes.status(slot);
  if (!Failed(code)) return true;
  log.Error(format, number, pipes.codeText ? pipes.codeText(code) : "");
  return false;
}

CommandIu WriteCommand(uint16_t tag) {
  CommandIu iu{};
  (void)BuildCommandIU(iu, kWrite10, tag);
  return iu;
}

// ---- SuperSpeed ----

// The slots of tag t (from 1): its command, data and status transfers.
uint32_t CommandSlot(uint32_t t) { return 3 * (t - 1); }
// Tag 1 has slots 0, 1 and 2 and tag 4 has 9, 10 and 11. The three formulas must keep the same
// stride, or transfers of neighbouring tags would share an event.
uint32_t DataSlot(uint32_t t) { return 3 * (t - 1) + 1; }
uint32_t StatusSlot(uint32_t t) { return 3 * (t - 1) + 2; }

class MultipleSS {
 public:
  // All vectors get their final size here and are not resized later, so the addresses handed to
  // posted transfers stay valid. The single data buffer serves every tag, which works because the
  // data transfers only send from it.
  MultipleSS(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s, uint32_t n,
             uint32_t blockSize)
      : log_(log), pipes_(pipes), s_(s), n_(n), commands_(n), status_(n), data_(blockSize, kWriteData),
        x_(log, pipes) {
    for (auto& buffer : status_) buffer.fill(0);
  }

  // A submission that fails, or a Sense IU scan that must give up, ends the
  // body at once; a phase that stops at a missing stream or data transfer
  // still reads the completions of every tag.
  RETURN_CODE Run() {
    // Control depends on two things: a false return ends the body at once, whereas a failed
    // x_.result just skips the later phases and still lets the completions below be reported.
    if (!SendCommands()) return Result();
    WaitAll();
    for (uint32_t t = 1; t <= n_; ++t)
      if (!CompletedOk(log_, pipes_, CommandSlot(t), "CIU%d %s", t)) x_.result |= kFailed;
    if (!Failed(x_.result) && !StartDataAndStatus()) return Result();
    if (!Failed(x_.result) && !ScanPasses()) return Result();
    if (!Failed(x_.result)) WaitAll();
    for (uint32_t t = 1; t <= n_; ++t) {
      if (!CompletedOk(log_, pipes_, DataSlot(t), "Data%d %s", t)) x_.result |= kFailed;
      if (!CompletedOk(log_, pipes_, StatusSlot(t), "SIU%d %s", t)) x_.result |= kFailed;
    }
    // The Sense IU bytes are looked at only when all transfers completed, since otherwise a status
    // buffer may not have been filled.
    if (!Failed(x_.result)) CheckSenseIUs();
    return Result();
  }

 private:
  RETURN_CODE Result() const { return x_.result; }

  bool Post(uint32_t slot, PipeRef pipe, uint8_t* buffer, uint32_t length, const char* failLine) {
    return x_.StartOne(Start{slot, pipe, buffer, length, failLine});
  }
  bool PostCommand(uint32_t t) {
    return Post(CommandSlot(t), s_.command, commands_[t - 1].data(), kCommandIuLength, "CIU transfer failed\n");
  }
  bool PostStatus(uint32_t t, PipeRef pipe) {
    return Post(StatusSlot(t), pipe, status_[t - 1].data(), UAS_STATUS_BUFFER_SIZE, "SIU transfer failed\n");
  }

  bool SendCommands() {
    for (uint32_t t = 1; t <= n_; ++t) {
      // The IU is stored in its final place before the post, because the transfer reads it from
      // there and Resubmit sends the same bytes again.
      commands_[t - 1] = WriteCommand(static_cast<uint16_t>(t));
      pipes_.reset(CommandSlot(t));
      log_.Info("Sending CIU tag %d\n", t);
      (void)Refreshed(pipes_);
      if (!PostCommand(t)) {
        x_.result = kFailed;
        return false;
      }
    }
    return true;
  }

  // The wait for every pending transfer in one wait.
  void WaitAll() {
    log_.Info("Waiting for transfer completions\n");
    // A time-out is recorded but does not end the body; callers test x_.result afterwards.
    if (x_.WaitListed()) return;
    log_.Error("Timed out waiting for all transfers to complete\n");
    log_.AssertUsb2(1236);
    log_.AssertUsb2(1238);
    x_.result |= kFailed;
  }

  // False when a status read could not start (the body ends).
  bool StartDataAndStatus() {
    for (uint32_t t = 1; t <= n_; ++t) {
      const auto tag = static_cast<uint16_t>(t);
      // Both streams are looked up before anything is posted for the tag, so a missing stream
      // leaves no half-started pair behind.
      const PipeRef status = s_.status ? s_.status(tag) : nullptr;
      if (status == nullptr) {
        log_.Error("Failed to get Status Stream (%d)\n", t);
        x_.result |= kFailed;
        return true;
      }
      const PipeRef dataOut = s_.dataOut ? s_.dataOut(tag) : nullptr;
      if (dataOut == nullptr) {
        log_.Error("Failed to get Data Stream (%d)\n", t);
        x_.result |= kFailed;
        return true;
      }
      pipes_.reset(DataSlot(t));
      pipes_.reset(StatusSlot(t));
      log_.Info("Sending Data(%d)\n", t);
      if (!Post(DataSlot(t), dataOut, data_.data(), static_cast<uint32_t>(data_.size()), "Data transfer failed\n"))
        return true;
      log_.Info("Receiving SIU(%d)\n", t);
      if (!PostStatus(t, status)) {
        x_.result = kFailed;
        return false;
      }
    }
    return true;
  }

  enum class Scan { Done, Resubmit, End };

  // One scan of the status events in tag order: the last tag that answered
  // CHECK CONDITION (0: none), or the body's end.
  Scan ScanOnce(uint32_t& last) {
    last = 0;
    for (uint32_t t = 1; t <= n_; ++t) {
      // Each tag is waited for by itself, in order. The first gets 20 seconds and the later ones 4
      // seconds each.
      const uint32_t slots[] = {StatusSlot(t)};
      const bool timedOut = pipes_.waitAll(slots, t == 1 ? kFirstSenseWaitMs : kLaterSenseWaitMs) == kWaitTimeout;
      if (timedOut && t == 1) {
        log_.Error("Timeout waiting for SIU %d to complete\n", 1);
        x_.result |= kFailed;
        return Scan::End;
      }
      // The loop only gets past a tag that answered CHECK CONDITION, so last is t - 1 here. A
      // time-out on a later tag therefore just ends the scan, and the tags before it are
      // resubmitted.
      if (timedOut && last != 0) break;
      if (!CompletedOk(log_, pipes_, StatusSlot(t), "SIU%d %s", t)) {
        x_.result |= kFailed;
        return Scan::End;
      }
      // The first tag with another status ends the scan. If tags 1 and 2 report CHECK CONDITION
      // and tag 3 does not, last is 2; if tag 1 already does not, last stays 0 and the scan is
      // done, leaving the other tags to the common wait in Run.
      if (!IsCheckCondition(status_[t - 1].data())) break;
      last = t;
      log_.Info("CHECK CONDITION received for SIU %d\n", t);
    }
    return last == 0 ? Scan::Done : Scan::Resubmit;
  }

  // The commands up to `last` sent again with their status reads; their
  // data transfers stay posted.
  bool Resubmit(uint32_t last) {
    for (uint32_t t = 1; t <= last; ++t) {
      // Both events are cleared before the new posts; otherwise the completion of the first round
      // would look like that of the second.
      pipes_.reset(CommandSlot(t));
      pipes_.reset(StatusSlot(t));
      log_.Info("Resubmitting CIU %d\n", t);
      if (!PostCommand(t)) return false;
      log_.Info("Resubmitting SIU %d\n", t);
      // The stream lookup is used without a null check because scanning starts only after
      // StartDataAndStatus found a stream for every tag.
      if (!PostStatus(t, s_.status(static_cast<uint16_t>(t)))) return false;
    }
    return true;
  }

  bool ScanPasses() {
    // After the sixth resubmission the loop ends without another scan. Run then waits for those
    // transfers, and CheckSenseIUs fails any tag that still holds CHECK CONDITION.
    for (uint32_t pass = 0; pass < kScanPasses; ++pass) {
      uint32_t last = 0;
      const Scan scan = ScanOnce(last);
      if (scan == Scan::End) return false;
      if (scan == Scan::Done) return true;
      if (!Resubmit(last)) return false;
    }
    return true;
  }

  void CheckSenseIUs() {
    // All tags are checked even after a failure, so one run reports every bad Sense IU.
    for (uint32_t t = 1; t <= n_; ++t) {
      const uint8_t* sense = status_[t - 1].data();
      if (sense[0] == kSenseIuId) {
        log_.Info("4.3: SIU is received\n");
      } else {
        log_.Line(TEST_STATUS_FAIL, "SIU not received\n");
        log_.AssertUsb2(1236);
        x_.result = kFailed;
      }
      if (SameTag(commands_[t - 1].data(), sense)) {
        log_.Info("4.3: Tags of SIU and CIU match.");
      } else {
        log_.AssertUsb2(1227);
        x_.result = kFailed;
      }
      // TASK SET FULL passes as well as GOOD, as a device may refuse commands beyond its queue
      // depth.
      if (sense[6] == kStatusGood || sense[6] == kTaskSetFull) {
        log_.Info("4.10: Status is GOOD or TASK SET FULL\n");
      } else {
        LogSenseStatus(log_, sense[6], "");
        log_.AssertUsb2(1224);
        x_.result = kFailed;
      }
    }
  }

  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  const QueuedStreams& s_;
  uint32_t n_;
  std::vector<CommandIu> commands_;
  std::vector<std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>> status_;
  std::vector<uint8_t> data_;
  // Declared after the buffers, so ended before they go: its end cancels
  // and awaits what is still in flight on them.
  Exchange x_;
};

}  // namespace

uint32_t MultipleCommandCount(checkkit::CheckLog& log, uint32_t deviceStreams, uint32_t openedStreams) {
  // Stream 0 carries no tag: without streams there is nothing to queue.
  uint32_t n = deviceStreams == 0 ? 0 : deviceStreams - 1;
  if (openedStreams < n) {
    n = openedStreams == 0 ? 0 : openedStreams - 1;
    log.Info("Testing with maximum tag %d because of host stream support limitation.", n);
  }
  return n;
}

RETURN_CODE MultipleCommandsSS(checkkit::CheckLog& log, const PipeServices& pipes, const QueuedStreams& s) {
  uint32_t blockSize = 0;
  // A missing block size callback counts as a failure. The size has to be known before the body is
  // built, because it sets the length of the data buffer.
  RETURN_CODE result = s.blockSize ? s.blockSize(blockSize) : kFailed;
  if (Failed(result)) {
    log.Error("Can't run test without correct block size\n");
    return result;
  }
  log.Info("Running test with block size %u\n", blockSize);
  result |= Refreshed(pipes);
  if (Failed(result)) return result;
  if (s.command == nullptr) {
    log.Error("Failed to get Comamnd Endpoint\n");
    return kFailed;
  }
  const uint32_t n = MultipleCommandCount(log, s.deviceStreams, s.openedStreams);
  MultipleSS body(log, pipes, s, n, blockSize);
  return body.Run();
}

// ---------------------------------------------------------------- high speed

namespace {

// The slots of command i (from 0): its command, saved Sense IU, data and
// Write Ready transfers.
uint32_t HsCommandSlot(uint32_t i) { return 4 * i; }
// Command 0 has slots 0 to 3 and command 31 has 124 to 127, so all 32 commands keep separate
// events.
uint32_t HsSenseSlot(uint32_t i) { return 4 * i + 1; }
uint32_t HsDataSlot(uint32_t i) { return 4 * i + 2; }
uint32_t HsReadySlot(uint32_t i) { return 4 * i + 3; }

using SavedSense = std::array<uint8_t, kSavedSenseLength>;

class MultipleHS {
 public:
  MultipleHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef command, PipeRef dataOut, PipeRef status,
             uint32_t blockSize)
      : log_(log), pipes_(pipes), command_(command), dataOut_(dataOut), status_(status),
        data_(blockSize, kWriteData), x_(log, pipes) {
    // A zero first byte marks a slot as free. SaveSense and ReadSenseIUs both rely on this, and a
    // stored Sense IU has its nonzero ID there.
    for (auto& slot : saved_) slot.fill(0);
    for (auto& buffer : ready_) buffer.fill(0);
  }

  RETURN_CODE Run() {
    // Commands run strictly one after another, and the first failure stops the sequence. What is
    // still in flight at that point is ended by x_.
    for (uint32_t i = 0; i < kHighSpeedCommands && !Failed(x_.result); ++i) OneCommand(i);
    if (!Failed(x_.result)) ReadSenseIUs();
    log_.Info("\nChecking Data and SIU results.\n");
    if (!Failed(x_.result)) CheckResults();
    return x_.result;
  }

 private:
  void OneCommand(uint32_t i) {
    // Tags start at 1 while the array index starts at 0, so command 0 uses tag 1.
    const auto tag = static_cast<uint16_t>(i + 1);
    for (uint32_t slot : {HsCommandSlot(i), HsSenseSlot(i), HsDataSlot(i), HsReadySlot(i)}) pipes_.reset(slot);
    log_.Info("\nUsing tag %d\n", tag);
    (void)BuildCommandIU(commands_[i], kWrite10, tag);
    SetIUTag(commands_[i], tag);
    bool sendCommand = true;
    for (uint32_t tries = 0; tries < kWriteReadyTries; ++tries) {
      // Remembers whether this try sent the command, since sendCommand is rewritten further down.
      // A try that only reads again has no command transfer, and its reset event must not be
      // checked.
      const bool sent = sendCommand;
      if (sendCommand) {
        log_.Info("Sending CIU %d\n", i);
        if (!x_.StartOne(Start{HsCommandSlot(i), command_, commands_[i].data(), kCommandIuLength,
                               "CIU transfer failed\n"})) {
          x_.result = kFailed;
          return;
        }
        (void)Refreshed(pipes_);
      }
      pipes_.sleep(kPauseMs);
      log_.Info("Receiving WRIU %d\n", i);
      if (!x_.StartOne(Start{HsReadySlot(i), status_, ready_[i].data(), UAS_STATUS_BUFFER_SIZE,
                             "WRIU transfer failed\n"})) {
        x_.result = kFailed;
        return;
      }
      (void)Refreshed(pipes_);
      log_.Info("Waiting for completion...\n");
      const bool inTime = x_.WaitListed();
      if (!inTime) {
        log_.Error("Timed out waiting for all transfers to complete\n");
        log_.AssertUsb2(1242);
        x_.result = kFailed;
      }
      if (sent && !CompletedOk(log_, pipes_, HsCommandSlot(i), "CIU%d %s", tag)) {
        x_.result = kFailed;
        return;
      }
      if (!CompletedOk(log_, pipes_, HsReadySlot(i), "WRIU %d %s", tag)) {
        x_.result = kFailed;
        return;
      }
      // What timed out stays listed (cancelled and awaited at the end): no
      // further try posts again into the buffer it may still fill.
      if (!inTime) return;
      pipes_.reset(HsCommandSlot(i));
      pipes_.reset(HsReadySlot(i));
      const uint8_t* iu = ready_[i].data();
      // Anything that is not a Sense IU leaves the loop and is judged by CheckWriteReadyIU. If all
      // tries bring Sense IUs, the last of them is what that check gets.
      if (iu[0] != kSenseIuId) break;
      log_.Info("Received SIU instead of WRIU\n");
      // CHECK CONDITION means that a command was refused, so the next try sends it again. Any
      // other status belongs to an earlier command that has finished; it is saved and only the
      // read is repeated, as this command is still queued.
      sendCommand = iu[6] == kStatusCheckCondition;
      if (sendCommand) {
        log_.Info("Received CHECK_CONDITION, retrying\n");
        log_.Info("Sending CIU again\n");
      } else if (!Failed(x_.result)) {
        // The bytes must be copied now, because the next try reads into the same ready_ buffer.
        SaveSense(iu);
      }
    }
    if (Failed(x_.result)) return;
    x_.result |= CheckWriteReadyIU(log_, commands_[i], ready_[i], pipes_.transferred(HsReadySlot(i)));
    if (Failed(x_.result)) return;
    log_.Info("WRIU is received\n");
    (void)Refreshed(pipes_);
    pipes_.sleep(kPauseMs);
    log_.Info("Sending data\n");
    if (!x_.StartOne(Start{HsDataSlot(i), dataOut_, data_.data(), static_cast<uint32_t>(data_.size()),
                           "Data transfer failed\n"}))
      x_.result = kFailed;
    (void)Refreshed(pipes_);
  }

  // An early Sense IU into the first free slot (nothing when none is free).
  void SaveSense(const uint8_t* iu) {
    for (uint32_t s = 0; s < kHighSpeedCommands; ++s) {
      if (saved_[s][0] != 0) continue;
      std::copy(iu, iu + kSavedSenseLength, saved_[s].begin());
      log_.Info("Saving SIU[%d]\n", s);
      return;
    }
  }

  // Fills the slots that SaveSense left free. With 3 early Sense IUs, slots 0 to 2 are taken and
  // 29 reads are posted for slots 3 to 31.
  void ReadSenseIUs() {
    log_.Info("Receiving SIUs\n");
    pipes_.sleep(kPauseMs);
    for (uint32_t s = 0; s < kHighSpeedCommands && !Failed(x_.result); ++s) {
      if (saved_[s][0] != 0) continue;
      if (!x_.StartOne(Start{HsSenseSlot(s), status_, saved_[s].data(), kSavedSenseLength, "SIU transfer failed\n"}))
        x_.result = kFailed;
    }
    // Whatever is pending, the last data transfer too when every Sense IU
    // came early, is waited for.
    if (Failed(x_.result) || !x_.Pending()) return;
    if (!x_.WaitListed()) {
      log_.Error("Timed out waiting for all transfers to complete\n");
      x_.result = kFailed;
    }
  }

  void CheckResults() {
    // Data, ID, tag and status are all checked for a command before the loop stops, so its
    // problems are reported together; later commands are not looked at after a failure.
    for (uint32_t i = 0; i < kHighSpeedCommands && !Failed(x_.result); ++i) {
      const uint32_t number = i + 1;
      if (!CompletedOk(log_, pipes_, HsDataSlot(i), "Data%d %s", number)) x_.result = kFailed;
      const uint8_t* sense = saved_[i].data();
      if (sense[0] != kSenseIuId) {
        log_.Error("SIU %d IUID is not Sense IU ID\n", number);
        log_.Error(" IU ID = %d\n", sense[0]);
        log_.AssertUsb2(1209);
        x_.result = kFailed;
      }
      // Entries are paired by index, not searched by tag. Since slots fill in order of arrival,
      // this passes when the Sense IUs come back in the order the commands were sent.
      if (!SameTag(commands_[i].data(), sense)) {
        log_.Error("SIU %d VH_05: Tags of SIU and CIU do not match\n", number);
        log_.AssertUsb2(1228);
        x_.result = kFailed;
      }
      LogSenseStatus(log_, sense[6], "");
      if (sense[6] != kStatusGood && sense[6] != kTaskSetFull) {
        log_.Info("SIU %d Status is not Task Set Full or Good\n", number);
        log_.AssertUsb2(1224);
        x_.result = kFailed;
      }
    }
  }

  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  PipeRef command_;
  PipeRef dataOut_;
  PipeRef status_;
  std::array<CommandIu, kHighSpeedCommands> commands_{};
  std::array<SavedSense, kHighSpeedCommands> saved_{};
  std::array<std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>, kHighSpeedCommands> ready_{};
  std::vector<uint8_t> data_;
  // Declared after the buffers, so ended before they go: its end cancels
  // and awaits what is still in flight on them.
  Exchange x_;
};

}  // namespace

RETURN_CODE MultipleCommandsHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef command, PipeRef dataOut,
                               PipeRef status, RETURN_CODE blockRead, uint32_t blockSize) {
  if (command == nullptr) {
    log.Error("Failed to get Comamnd Endpoint\n");
    return kFailed;
  }
  // The caller has already read the block size and hands over that read's code, which is returned
  // unchanged on failure; blockSize is not used in that case.
  if (Failed(blockRead)) {
    log.Error("Error getting block size\n");
    return blockRead;
  }
  log.Info("Testing with block size %u\n", blockSize);
  MultipleHS body(log, pipes, command, dataOut, status, blockSize);
  return body.Run();
}

}  // namespace uas
