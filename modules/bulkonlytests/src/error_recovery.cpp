// The phases of one invalid-CBW check, each the device's reaction the test
// watches, then reset recovery and the verifying command.
#include "bulkonlytests/error_recovery.h"

#include <array>

namespace bot {

namespace {

// Sends a deliberately invalid CBW and checks that the device refuses further traffic until reset
// recovery, then that it works again. Run chains the phases through Next: each phase lets the next
// one start, jumps to recovery or ends the check. All phases share last_, the latest transfer or
// request code, and result_, the verdict to return; End re-enumerates the device if either is a
// failure. A flag shared by all checks remembers that reset recovery has failed, and later checks
// then skip the reset.
constexpr uint32_t kFlagOption = 0x40;

// Go starts the next phase, Recovery skips the remaining phases but still runs Recover, and End
// skips recovery too.
enum class Next : uint8_t { Go, Recovery, End };

// Holds the state of one check and is meant for a single Run, as result_ and last_ are not reset.
// It keeps references to the log and services, which must outlive it.
class InvalidCbwCheck {
 public:
  InvalidCbwCheck(BotLog& log, const TransportServices& s, InvalidCbwKind kind, const CommandBlockWrapper& cbw,
                  uint32_t cbwLength)
      : log_(log), s_(s), kind_(kind), cbw_(cbw.Encode()), cbwLength_(cbwLength) {}

  RETURN_CODE Run() {
    if (!s_.PipesPresent()) {
      log_.AbortLine("Bad bulk-out or bulk-in endpoint pointer!\n");
      result_ = kAbort;
      return End();
    }
    Next next = SendInvalid();
    // The order follows the pipe state. The bulk-in halt is shown and cleared, and the CSW must
    // then stall again, because clearing a halt alone may not recover the device. The CBW phases
    // repeat this pattern on bulk-out.
    if (next == Next::Go) next = CswMustStall();
    if (next == Next::Go) next = PipeHalted(Pipe::In);
    if (next == Next::Go) next = CswStillStalls();
    if (next == Next::Go) next = CbwTwice("Issuing CBW %d times, CBW should either stall or return success\n", true);
    if (next == Next::Go) next = CbwTwice("Issuing CBW %d times, CBW should stall in every case\n", false);
    if (next == Next::Go) next = PipeHalted(Pipe::Out);
    if (next == Next::Go) next = CbwTwice("Issuing CBW %d times, CBW should STALL\n", false);
    if (next != Next::End) {
      bool validationFailed = false;
      Recover(validationFailed);
      // Returns without End: after a failed validation the device is not re-enumerated here, and
      // the result is kAbort whatever result_ holds.
      if (validationFailed) return kAbort;
    }
    return End();
  }

 private:
  RETURN_CODE Bulk(Pipe pipe) {
    if (pipe == Pipe::Out) {
      // The service takes a writable pointer and length, so each transfer gets fresh copies and
      // cbw_ stays intact for the next send. cbwLength_ may be at most 32, the size of the array.
      std::array<uint8_t, 32> bytes = cbw_;
      uint32_t length = cbwLength_;
      last_ = s_.bulk(Pipe::Out, bytes.data(), length, kFlagOption);
    } else {
      std::array<uint8_t, 13> csw{};
      uint32_t length = kCswLength;
      last_ = s_.bulk(Pipe::In, csw.data(), length, kFlagOption);
    }
    return last_;
  }
  Next Abort() {
    result_ = kAbort;
    return Next::End;
  }
  // Logs a waiver and goes to recovery without touching result_, so a waived reaction does not
  // fail the check. Both length kinds, short and long, share the second waiver.
  Next Waive() {
    const bool signature = kind_ == InvalidCbwKind::WrongSignature;
    AutoWaiver(log_, s_, signature ? "5.2.1" : "5.2.2", signature ? 503 : 504);
    return Next::Recovery;
  }

  // Phase 1.
  Next SendInvalid() {
    log_.Info("Issuing invalid CBW\n");
    const RETURN_CODE rc = Bulk(Pipe::Out);
    if (!Failed(rc)) {
      log_.Info("CBW successful\n");
      return Next::Go;
    }
    // Taking the CBW and stalling it are both allowed at this point; the phases that follow show
    // whether the device really treats it as invalid.
    if (rc == kStall || rc == kBabble) {
      log_.Info("CBW stalled\n");
      return Next::Go;
    }
    if (rc == kAbort || rc == kTransferError) return Abort();
    if (rc == kTimeout) log_.Info("Bulk CBW Request timed out!\n");
    log_.Error("Invalid response, CBW should be success or STALL\n");
    return Waive();
  }

  // Phase 2: two CSW reads, both stalled; a first one that is not is only noted.
  Next CswMustStall() {
    log_.Info("Issuing CSW %d times, CSW should stall in every case\n", 2);
    for (int n = 1; n <= 2; ++n) {
      log_.Info("Issuing CSW %d\n", n);
      const RETURN_CODE rc = Bulk(Pipe::In);
      if (rc == kStall) continue;
      if (rc == kAbort || rc == kTransferError) return Abort();
      if (rc == kTimeout) log_.Info("Bulk CSW Request timed out!\n");
      // Only the second read can lead to a waiver. If the first one does not stall, the check goes
      // quietly to recovery, unlike phase 4, where either read is waived.
      if (n == 1) {
        log_.Info("Unexpected response, expected CSW to STALL\n");
        return Next::Recovery;
      }
      log_.Error("Invalid response, CSW should STALL\n");
      return Waive();
    }
    return Next::Go;
  }

  // Phases 3 and 7: the pipe shows its halt, which is then cleared.
  Next PipeHalted(Pipe pipe) {
    const bool in = pipe == Pipe::In;
    const char* name = in ? "CSW" : "CBW";
    log_.Info(in ? "Retrieving status on CSW endpoint\n" : "Retrieving status on CBW endpoint\n");
    uint16_t status = 0;
    const uint8_t address = in ? s_.InAddress() : s_.OutAddress();
    last_ = s_.endpointStatus(address, status);
    if (Failed(last_)) {
      log_.Error("Failed to get endpoint status\n");
      log_.AssertUsb2(514);
      result_ = kFailed;
      return Next::Recovery;
    }
    log_.Info("%s endpoint status = 0x%x\n", name, status);
    // Bit 0 of the endpoint status is the halt feature, so 0x0001 means halted and 0x0000 leads to
    // the waiver.
    if ((status & 1) == 0) {
      log_.Error("%s endpoint status not halted, expected status to be halted\n", name);
      return Waive();
    }
    log_.Info("%s endpoint stalled\n", name);
    log_.Info("Clearing stalled %s endpoint\n", name);
    last_ = s_.clearHalt(address);
    if (Failed(last_)) {
      result_ = kFailed;
      return Next::Recovery;
    }
    // Clearing the halt acts on the device's endpoint; the pipe is then reopened before the next
    // phase uses it.
    s_.reopen(pipe);
    return Next::Go;
  }

  // Phase 4.
  Next CswStillStalls() {
    log_.Info("Issuing CSW %d times, CSW should stall in every case\n", 2);
    for (int n = 1; n <= 2; ++n) {
      log_.Info("Issuing CSW %d\n", n);
      const RETURN_CODE rc = Bulk(Pipe::In);
      if (rc == kStall) continue;
      if (rc == kAbort || rc == kTransferError) return Abort();
      if (rc == kTimeout) log_.Info("Bulk Request timed out!\n");
      log_.Error("Invalid response, CSW should STALL\n");
      return Waive();
    }
    return Next::Go;
  }

  // Phases 5, 6 and 8: the CBW sent twice must stall; in phase 5 the
  // device may also take and drop it (then on to recovery).
  Next CbwTwice(const char* announce, bool mayTake) {
    log_.Info(announce, 2);
    for (int n = 1; n <= 2; ++n) {
      log_.Info("Issuing CBW %d\n", n);
      const RETURN_CODE rc = Bulk(Pipe::Out);
      // With mayTake false, a successful CBW is not caught here and falls through to the error and
      // waiver below.
      if (mayTake && !Failed(rc)) {
        log_.Info("CBW successful\n");
        return Next::Recovery;
      }
      if (rc == kStall) {
        log_.Info("CBW stalled\n");
        continue;
      }
      // Only kAbort ends the check here. kTransferError, which ends phases 1, 2 and 4, is waived
      // like any other wrong reaction.
      if (rc == kAbort) return Abort();
      if (rc == kTimeout) log_.Info("Bulk Request timed out!\n");
      log_.Error(mayTake ? "Invalid response, CBW should be success or STALL\n" : "Invalid response, CBW should STALL\n");
      return Waive();
    }
    return Next::Go;
  }

  // After reset recovery a pipe must be free: false (row 518 or 514) when not.
  bool PipeFree(Pipe pipe) {
    const bool in = pipe == Pipe::In;
    log_.Info(in ? "Retrieving status on CSW endpoint\n" : "Retrieving status on CBW endpoint\n");
    uint16_t status = 0;
    last_ = s_.endpointStatus(in ? s_.InAddress() : s_.OutAddress(), status);
    if (Failed(last_)) {
      log_.Error("Failed to get endpoint status\n");
      log_.AssertUsb2(514);
      Broken();
      return false;
    }
    log_.Info(in ? "CSW endpoint status = 0x%x\n" : "CBW endpoint status = 0x%x\n", status);
    if ((status & 1) != 0) {
      log_.Error(in ? "CSW endpoint status returned STALL after BOT MSC Reset\n"
                    : "CBW endpoint status returned STALL after BOT MSC Reset\n");
      log_.AssertUsb2(518);
      Broken();
      return false;
    }
    return true;
  }
  // Marks recovery as failed for later checks too, not just this one; nothing in this class clears
  // the flag again.
  void Broken() {
    ResetRecoveryFailed() = true;
    result_ = kFailed;
  }

  // Phase 9.
  void Recover(bool& validationFailed) {
    // Leaves last_ as the phases set it, so End re-enumerates if the last transfer, such as a
    // stalled CBW, counts as failed.
    if (ResetRecoveryFailed()) {
      log_.Info("Previous BOT reset failures following error, skipping to re-enumeration\n");
      return;
    }
    log_.Info("Issuing BOT MSC Reset, reset should always succeed\n");
    last_ = ResetRecovery(s_);
    if (Failed(last_)) {
      if (last_ == kTimeout) log_.Info("Control Request timed out!\n");
      log_.Error("Device failed BOT MSC Reset\n");
      log_.AssertUsb2(518);
      Broken();
      return;
    }
    s_.reopen(Pipe::Out);
    s_.reopen(Pipe::In);
    if (!PipeFree(Pipe::Out) || !PipeFree(Pipe::In)) return;
    log_.Info("Issuing required command (Test Unit Ready) to verify device has recovered\n");
    // Six zero bytes are TEST UNIT READY, which moves no data, so no buffer is passed and the
    // residue must be 0.
    const CommandBlockWrapper verify = MakeCbw(0, 0, 0, {0, 0, 0, 0, 0, 0});
    uint32_t residue = 0;
    uint8_t status = 0;
    BOTSenseResult sense;
    last_ = IssueCommand(log_, s_, verify, kCbwLength, nullptr, nullptr, &residue, &status, &sense, false, 1);
    // Runs before the command's result is judged. Both callbacks are optional, and a missing
    // validate counts as success.
    if (s_.reinitialize) s_.reinitialize();
    const TEST_STATUS valid = s_.validate ? s_.validate() : TEST_STATUS_SUCCESS;
    if (StatusBroken(valid)) {
      if (s_.validateFail) s_.validateFail(TEST_STATUS_WARNING, nullptr);
      validationFailed = true;
      return;
    }
    if (Failed(last_)) {
      log_.Error("Failed to execute required command (Test Unit Ready) after BOT MSC Reset\n");
      log_.AssertUsb2(536);
      ResetRecoveryFailed() = true;
      // Keeps the command's own return code, where Broken would replace it with kFailed.
      result_ = last_;
    } else if (status > 1) {
      log_.Error("CSW status should be 0x%x or 0x%x: was 0x%x\n", 0, 1, status);
      log_.AssertUsb2(536);
      Broken();
    } else if (residue != 0) {
      log_.Error("CSW residue should be zero : was 0x%x\n", residue);
      log_.AssertUsb2(512);
      // A wrong residue fails this check but leaves the shared flag alone, since the reset itself
      // worked.
      result_ = kFailed;
    }
  }

  // Phase 10.
  RETURN_CODE End() {
    // last_ can be a failure while result_ is 0, as after a waived reaction when recovery was
    // skipped. The device is then re-enumerated although the check returns success.
    if (Failed(last_) || Failed(result_)) {
      log_.Info("Re-enumerating device\n");
      (void)s_.resetDevice();
    }
    return result_;
  }

  BotLog& log_;
  const TransportServices& s_;
  InvalidCbwKind kind_;
  std::array<uint8_t, 32> cbw_;
  uint32_t cbwLength_;
  RETURN_CODE result_ = 0;
  RETURN_CODE last_ = 0;
};

}  // namespace

// Only the wrong-signature kind changes the contents. The short and long kinds carry a valid
// signature and become invalid through the number of bytes sent, so use this together with
// InvalidCbwLength.
CommandBlockWrapper InvalidCbw(InvalidCbwKind kind, uint8_t lun) {
  CommandBlockWrapper cbw = MakeCbw(lun, 0, 0, {0, 0, 0, 0, 0, 0});
  if (kind == InvalidCbwKind::WrongSignature) cbw.dCBWSignature = 0xDEADBEEF;
  cbw.extra = 0x00;  // the long CBW's 32nd byte
  return cbw;
}

// A valid CBW is 31 bytes, so 30 and 32 are each off by one, while the wrong-signature kind keeps
// the proper size. The final return covers values outside the enum.
uint32_t InvalidCbwLength(InvalidCbwKind kind) {
  switch (kind) {
    case InvalidCbwKind::WrongSignature: return 31;
    case InvalidCbwKind::Short: return 30;
    case InvalidCbwKind::Long: return 32;
  }
  return 31;
}

// Returns a reference to one process-wide flag, so callers can both read and set it. The atomic
// makes single accesses from several threads well defined.
std::atomic<bool>& ResetRecoveryFailed() {
  static std::atomic<bool> failed{false};
  return failed;
}

RETURN_CODE CheckInvalidCbw(BotLog& log, const TransportServices& services, InvalidCbwKind kind,
                            const CommandBlockWrapper& cbw, uint32_t cbwLength) {
  return InvalidCbwCheck(log, services, kind, cbw, cbwLength).Run();
}

}  // namespace bot
