// The bulk-only exchange, stage by stage: CBW, data, CSW (try 1 and 2), the
// CSW checks, and recovery.
#include "bulkonlytests/transport.h"

#include <algorithm>

namespace bot {

namespace {

constexpr uint32_t kSenseLength = 18;

// Writes the low byte first whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
// `at` may be at most 28.
void PutLittle32(std::array<uint8_t, 32>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Little32(std::span<const uint8_t, 13> b, size_t at) {
  // Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as an
  // int would reach the sign bit.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// The helper's pointer check: false (after the helper said so) when it fails.
bool PointersValid(const TransportServices& s, const char* text) {
  const TEST_STATUS status = s.validate ? s.validate() : TEST_STATUS_SUCCESS;
  if (!StatusBroken(status)) return true;
  if (s.validateFail) s.validateFail(TEST_STATUS_WARNING, text);
  return false;
}

// One exchange's state from stage to stage.
struct Exchange {
  // The references belong to the caller of TransportCommand, so an Exchange must not outlive that
  // call.
  BotLog& log;
  const TransportServices& s;
  const CommandBlockWrapper& cbw;
  bool expectError;
  uint32_t* dataLength;
  // A failure stored here does not by itself stop the exchange. Some checks set it and let the
  // stages go on, and Recovery acts on it at the end.
  RETURN_CODE result = 0;
  uint8_t status = 0;  // of a CSW that came and passed its checks

  // A stage that failed: with the expect-error flag the line is information
  // and the result says "expected" (0x80004000); otherwise the line is an
  // error with its row.
  void StageFailed(uint32_t row, const char* format, uint32_t a = 0, uint32_t b = 0) {
    if (expectError) {
      log.Info(format, a, b);
      result = kTimeout;
    } else {
      log.Error(format, a, b);
      log.AssertUsb2(row);
      result = kFailed;
    }
    NoData();
  }
  void NoData() {
    if (dataLength != nullptr) *dataLength = 0;
  }
  void Abort() {
    NoData();
    result = kAbort;
  }

  // GET_STATUS on a pipe that stalled: false when the request failed.
  bool StatusAfterStall(uint8_t address, const char* failed, const char* shown, bool lineWhenNotHalted) {
    uint16_t endpointStatus = 0;
    if (Failed(s.endpointStatus(address, endpointStatus))) {
      log.Error("%s", failed);
      log.AssertUsb2(514);
      result = kFailed;
      return false;
    }
    log.Info(shown, endpointStatus);
    // Bit 0 is the halt bit. A pipe that stalled but does not report a halt fails the exchange,
    // yet true is returned, so the halt is still cleared and the CSW still read.
    if ((endpointStatus & 1) == 0) {
      if (lineWhenNotHalted) log.Error("Bulk endpoint status not halted after endpoint STALL\n");
      log.AssertUsb2(514);
      result = kFailed;
    }
    return true;
  }
  void ClearAndReopen(uint8_t address, Pipe pipe) {
    // The pipe is reopened only once the device has cleared its halt. A failed clear is not stored
    // in `result`.
    if (!Failed(s.clearHalt(address))) s.reopen(pipe);
  }

  bool SendCbw(uint32_t cbwLength) {
    std::array<uint8_t, 32> bytes = cbw.Encode();
    // Encode gives 32 bytes, one more than the 31 of a standard CBW, so a caller can send a
    // wrapper that is too short or one byte too long. Larger requests are cut to 32.
    uint32_t length = std::min<uint32_t>(cbwLength, static_cast<uint32_t>(bytes.size()));
    const RETURN_CODE rc = s.bulk(Pipe::Out, bytes.data(), length, 0);
    if (rc == kAbort) {
      Abort();
      return false;
    }
    if (!Failed(rc)) return true;
    if (rc == kTimeout) log.Info("CBW Bulk Request timed out!\n");
    StageFailed(505, "Failed CBW phase, should have been successful!\n");
    return false;
  }

  // The data stage; `shortData` when a data-in stage brought fewer bytes
  // than the CBW announced.
  bool MoveData(uint8_t* data, bool& shortData) {
    const bool in = (cbw.bmCBWFlags & kDataIn) != 0;
    log.Info(in ? "Issuing DATA IN\n" : "Issuing DATA OUT\n");
    // The host asks for the caller's length, not the one in the CBW, so the two may differ on
    // purpose.
    uint32_t length = *dataLength;
    const RETURN_CODE rc = s.bulk(in ? Pipe::In : Pipe::Out, data, length, 0);
    if (!Failed(rc)) {
      *dataLength = length;
      shortData = in && length < cbw.dCBWDataTransferLength;
      return true;
    }
    // A STALL is a legal end of the data stage: once the halt has been dealt with, the exchange
    // goes on to the CSW. `shortData` stays false because the device did signal the early end.
    if (rc == kStall) {
      *dataLength = length;  // the bytes moved before the STALL
      log.Info("DATA phase stalled\n");
      log.Info("Retrieving status on stalled bulk endpoint\n");
      const uint8_t address = in ? s.InAddress() : s.OutAddress();
      if (!StatusAfterStall(address, "Failed to get bulk endpoint status\n", "Bulk endpoint status = 0x%x\n", true))
        return false;
      ClearAndReopen(address, in ? Pipe::In : Pipe::Out);
      return true;
    }
    if (rc == kAbort) {
      Abort();
      return false;
    }
    log.Info(rc == kTimeout ? "DATA Bulk Request timed out!\n" : "DATA Bulk Request failed with bus error!\n");
    StageFailed(505, "Failed DATA phase : should have been success or stall!\n");
    return false;
  }

  // Reads the CSW, once more after a STALL; the try it came on.
  int ReadCsw(std::array<uint8_t, 13>& csw, uint32_t& received) {
    // The second try is reached only through a STALL on the first. A STALL on the second falls
    // through to the failure lines below.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      log.Info("Issuing CSW : try %d\n", attempt);
      csw.fill(0);
      // Set again for each try, since the transfer overwrites it with the count received.
      received = kCswLength;
      const RETURN_CODE rc = s.bulk(Pipe::In, csw.data(), received, 0);
      if (!Failed(rc)) return attempt;
      if (rc == kStall && attempt == 1) {
        log.Info("Retrieving status on stalled CSW endpoint\n");
        if (!StatusAfterStall(s.InAddress(), "Failed to get CSW endpoint status\n", "CSW endpoint status = 0x%x\n",
                              false))
          return 0;
        ClearAndReopen(s.InAddress(), Pipe::In);
        continue;
      }
      if (rc == kAbort) {
        Abort();
        return 0;
      }
      // Babble keeps its own result code and logs row 511 even with the expect-error flag, unlike
      // the failures below.
      if (rc == kBabble) {
        log.Info("CSW Bulk Request transfer babble!\n");
        log.AssertUsb2(511);
        result = kBabble;
        return 0;
      }
      log.Info(rc == kTimeout ? "CSW Bulk Request timed out!\n" : "CSW Bulk Request failed with bus error!\n");
      StageFailed(511, "Failed CSW phase : should have been success or stall\n");
      return 0;
    }
    return 0;
  }

  // A CSW field that is wrong: with the expect-error flag the exchange ends
  // here; otherwise its row is logged and the checks go on.
  bool FieldWrong(uint32_t row, const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    if (expectError) {
      log.Info(format, a, b, c);
      NoData();
      result = kTimeout;
      return true;
    }
    log.Error(format, a, b, c);
    log.AssertUsb2(row);
    result = kFailed;
    return false;
  }

  // The checks of a CSW that came; false when the exchange ends.
  bool CheckCsw(const std::array<uint8_t, 13>& bytes, uint32_t received, uint32_t* residue, uint8_t* cswStatus) {
    // The length comes first: the buffer was zeroed, so the missing end of a short CSW would
    // decode as zeros, and a zero status reads as success.
    if (received != kCswLength) {
      StageFailed(508, "Failed CSW phase : CSW returned was %d bytes, should be %d bytes!\n", received, kCswLength);
      return false;
    }
    const CommandStatusWrapper csw = CommandStatusWrapper::Decode(bytes);
    if (csw.dCSWSignature != kCswSignature &&
        FieldWrong(509, "Failed CSW phase : invalid signature of 0x%x, should be 0x%x!\n", csw.dCSWSignature,
                   kCswSignature))
      return false;
    if (csw.dCSWTag != cbw.dCBWTag &&
        FieldWrong(510, "Failed CSW phase : invalid tag of 0x%x, should be 0x%x!\n", csw.dCSWTag, cbw.dCBWTag))
      return false;
    if (csw.bCSWStatus > 2 && FieldWrong(511, "CSW status should be 0x%x, 0x%x or 0x%x\n", 0, 1, 2)) return false;
    // The residue is judged for status 0 and 1 only, not for a phase error. With 36 bytes
    // announced, a residue of 36 passes and 37 fails.
    if (csw.bCSWStatus <= 1 && csw.dCSWDataResidue > cbw.dCBWDataTransferLength &&
        FieldWrong(512, "CSW residue should not be greater than 0x%x\n", cbw.dCBWDataTransferLength))
      return false;
    log.Info("CSW residue returned = 0x%x\n", csw.dCSWDataResidue);
    log.Info("CSW status returned = 0x%x\n", csw.bCSWStatus);
    // Without the expect-error flag these are written even when a field above was wrong, so a
    // caller must look at the return code before trusting the status.
    if (residue != nullptr) *residue = csw.dCSWDataResidue;
    if (cswStatus != nullptr) *cswStatus = csw.bCSWStatus;
    status = csw.bCSWStatus;
    return true;
  }

  // Reset recovery with the pipes reopened; false (row 518 logged) when it failed.
  bool Recover() {
    // The host's pipes are reopened only after the reset and both halt clears have succeeded, so
    // both ends start again together.
    const RETURN_CODE rc = ResetRecovery(s);
    if (!Failed(rc)) {
      s.reopen(Pipe::Out);
      s.reopen(Pipe::In);
      return true;
    }
    if (rc == kTimeout) log.Info("Control Request timed out!\n");
    log.Error("Failed BOT MSC Reset\n");
    log.AssertUsb2(518);
    return false;
  }

  // Runs last, whichever stage ended the exchange. A clean exchange with status 0 or 1 passes
  // straight through. After a phase error that was recovered, the result stays a success, so the
  // caller learns of it from CSW status 2. A failed exchange, an expected one (kTimeout) included,
  // re-enumerates the device first and then does reset recovery; the stage's own result survives
  // only if both work.
  RETURN_CODE Recovery(bool cswCame) {
    if (!Failed(result)) {
      if (!cswCame || status != 2) return result;
      log.Info("CSW reported a phase error, issuing BOT MSC Reset\n");
      if (Recover()) return result;
      log.Info("Re-enumerating device\n");
      (void)s.resetDevice();
      if (s.reinitialize) s.reinitialize();
      return kFailed;
    }
    log.Info("Re-enumerating device\n");
    if (!s.resetDevice()) {
      log.Info("Device failed to re-enumerate on port!\n");
      return kFailed;
    }
    log.Info("Detected hard error, issuing BOT MSC Reset\n");
    return Recover() ? result : kFailed;
  }
};

}  // namespace

// The three 32-bit fields are little-endian at 0, 4 and 8, single bytes follow at 12 to 14, and
// the 16-byte command block fills 15 to 30. Byte 31 lies past a standard CBW and is sent only when
// a caller asks for 32 bytes.
std::array<uint8_t, 32> CommandBlockWrapper::Encode() const {
  std::array<uint8_t, 32> b{};
  PutLittle32(b, 0, dCBWSignature);
  PutLittle32(b, 4, dCBWTag);
  PutLittle32(b, 8, dCBWDataTransferLength);
  b[12] = bmCBWFlags;
  b[13] = bCBWLUN;
  b[14] = bCBWCBLength;
  std::copy(CBWCB.begin(), CBWCB.end(), b.begin() + 15);
  b[31] = extra;
  return b;
}

// The command block's own size sets bCBWCBLength: the six bytes of INQUIRY give 6, the ten of READ
// CAPACITY give 10. More than 16 bytes are cut to 16. Fields not set here keep the struct's
// defaults.
CommandBlockWrapper MakeCbw(uint8_t lun, uint8_t flags, uint32_t length, std::initializer_list<uint8_t> block) {
  CommandBlockWrapper cbw;
  cbw.dCBWDataTransferLength = length;
  cbw.bmCBWFlags = flags;
  cbw.bCBWLUN = lun;
  cbw.bCBWCBLength = static_cast<uint8_t>(std::min<size_t>(block.size(), 16));
  std::copy_n(block.begin(), cbw.bCBWCBLength, cbw.CBWCB.begin());
  return cbw;
}

// Only unpacks the bytes; CheckCsw decides whether the values are acceptable.
CommandStatusWrapper CommandStatusWrapper::Decode(std::span<const uint8_t, 13> bytes) {
  CommandStatusWrapper csw;
  csw.dCSWSignature = Little32(bytes, 0);
  csw.dCSWTag = Little32(bytes, 4);
  csw.dCSWDataResidue = Little32(bytes, 8);
  csw.bCSWStatus = bytes[12];
  return csw;
}

// One instance serves the whole module, so a change made by Inquiry or ResetRecovery is seen by
// later commands on any device.
Timeouts& ModuleTimeouts() {
  static Timeouts timeouts;
  return timeouts;
}

void ResetModuleTimeoutsForTesting() {
  Timeouts& t = ModuleTimeouts();
  t.bulkMs = 10000;
  t.classRequestMs = 5000;
  t.resetMs = 30000;
}

void LogBanner(BotLog& log, TEST_STATUS status, const char* text) {
  log.Info("*************************");
  log.Line(status, "%s", text);
  log.Info("*************************");
}

void WarningBanner(BotLog& log, const TransportServices& services, const char* text) {
  if (services.notice) {
    std::string notice = std::string("WARNING: ") + text;
    // The text lives only for this call; a callback that needs it longer must copy it.
    services.notice(notice.c_str());
  }
  LogBanner(log, TEST_STATUS_WARNING, text);
}

void AutoWaiver(BotLog& log, const TransportServices& services, const char* name, uint32_t row) {
  if (services.notice) {
    std::string notice = std::string("WARNING: Auto-Waiver initiated for assertion ") + name + ".";
    services.notice(notice.c_str());
  }
  log.Info("*************************");
  log.AssertUsb2At(TEST_STATUS_WARNING, row);
  log.Info("*************************");
}

// Runs one full exchange and ends in Recovery whatever stage failed. `*dataLength` goes in as the
// buffer size and comes out as the bytes moved, or 0 after most failures. `*cswStatus` is written
// only when a CSW got through its checks, so it keeps its old value otherwise. An `attempt` of 0
// only drops the number from the log line.
RETURN_CODE TransportCommand(BotLog& log, const TransportServices& s, const CommandBlockWrapper& cbw, uint32_t cbwLength,
                             uint8_t* data, uint32_t* dataLength, uint32_t* residue, uint8_t* cswStatus,
                             bool expectError, uint8_t attempt) {
  if (!PointersValid(s, nullptr)) return kAbort;
  if (attempt != 0)
    log.Info("Issuing CBW (attempt #%d):\n", attempt);
  else
    log.Info("Issuing CBW:\n");
  log.Info("|----- CBW LUN                  = 0x%x\n", cbw.bCBWLUN);
  log.Info("|----- CBW Flags                = 0x%x\n", cbw.bmCBWFlags);
  log.Info("|----- CBW Data Transfer Length = 0x%x\n", cbw.dCBWDataTransferLength);
  log.Info("|----- CBW CDB Length           = 0x%x\n", cbw.bCBWCBLength);
  // A CBW may announce more than 16 command bytes; the second bound keeps the log inside the
  // array.
  for (uint32_t i = 0; i < cbw.bCBWCBLength && i < cbw.CBWCB.size(); ++i)
    log.Info("|----- CBW CDB-%02d = 0x%x\n", i, cbw.CBWCB[i]);
  if (s.refresh) s.refresh();

  Exchange x{log, s, cbw, expectError, dataLength};
  bool cswCame = false;
  if (x.SendCbw(cbwLength)) {
    bool shortData = false;
    // Without a buffer, a length or an announced size, the CSW is read straight after the CBW.
    const bool dataStage = data != nullptr && dataLength != nullptr && cbw.dCBWDataTransferLength != 0;
    if (!dataStage || x.MoveData(data, shortData)) {
      std::array<uint8_t, 13> bytes{};
      uint32_t received = 0;
      const int attemptCame = x.ReadCsw(bytes, received);
      if (attemptCame != 0) {
        // After short data the device should stall Bulk-In, which shows up as a STALL on the first
        // CSW try. If 36 bytes were announced and 20 came, a CSW on try 1 brings the warning and
        // one on try 2 does not.
        if (shortData && attemptCame == 1) {
          WarningBanner(log, s, "Expecting a STALL after data phase completes with a zero-length or short packet\n");
          log.Info("If the device actually transfers less data than the host indicated, the device shall STALL the "
                   "Bulk-In pipe\n");
        }
        cswCame = x.CheckCsw(bytes, received, residue, cswStatus);
      }
    }
  }
  return x.Recovery(cswCame);
}

// Sends the command up to `attempts` times until a CSW status of 0. A status of 1 fetches sense
// data before the next try. When the tries run out, the last return code can still be a success
// while `*cswStatus` is not 0, so callers must check both. With `attempts` 0 nothing is sent and
// the outputs stay untouched.
RETURN_CODE IssueCommand(BotLog& log, const TransportServices& s, const CommandBlockWrapper& cbw, uint32_t cbwLength,
                         uint8_t* data, uint32_t* dataLength, uint32_t* residue, uint8_t* cswStatus,
                         BOTSenseResult* sense, bool expectError, uint8_t attempts) {
  if (!s.PipesPresent() || cswStatus == nullptr || sense == nullptr) return kAbort;
  if (!PointersValid(s, nullptr)) return kAbort;
  if (attempts == 0) return 0;
  const uint32_t entryLength = dataLength != nullptr ? *dataLength : 0;
  RETURN_CODE last = 0;
  for (uint8_t n = 1; n <= attempts; ++n) {
    // Each exchange overwrites the length. Without this, a first try that brought 20 of 36 bytes
    // would make the second ask for 20.
    if (dataLength != nullptr) *dataLength = entryLength;
    last = TransportCommand(log, s, cbw, cbwLength, data, dataLength, residue, cswStatus, expectError, n);
    // A transport failure is not retried; TransportCommand has already run its recovery.
    if (last < 0) return last;
    if (!PointersValid(s, "Invalid parameters passed into function!\n")) return kAbort;
    if (*cswStatus == 0) return last;
    // A phase error was handled in Recovery, so the command is sent again without asking for sense
    // data.
    if (*cswStatus != 1) continue;
    log.Info("Request failed, issuing Request Sense\n");
    // Cleared first, so that a REQUEST SENSE that fails does not leave older sense data marked as
    // valid.
    sense->valid = 0;
    // The allocation length 0x12 in the command block is kSenseLength, 18, and the two must change
    // together.
    const CommandBlockWrapper request = MakeCbw(cbw.bCBWLUN, kDataIn, kSenseLength, {0x03, 0, 0, 0, 0x12, 0});
    std::array<uint8_t, kSenseLength> senseData{};
    uint32_t senseLength = kSenseLength;
    uint32_t senseResidue = 0;
    uint8_t senseStatus = 0;
    const RETURN_CODE rc = TransportCommand(log, s, request, kCbwLength, senseData.data(), &senseLength,
                                            &senseResidue, &senseStatus, false, 0);
    // A failed REQUEST SENSE only uses up this try. After the last one, the command's own code is
    // returned, not this one.
    if (rc < 0) continue;
    if (!PointersValid(s, "Invalid parameters passed into function!\n")) return kAbort;
    if (senseStatus != 0) {
      log.Error("Failed REQUEST_SENSE request, CSW status = 0x%x\n", senseStatus);
      log.AssertUsb2(535);
      return kFailed;
    }
    if (senseLength != kSenseLength) {
      log.Error("Failed REQUEST_SENSE request, returned %d bytes of data and expected %d\n", senseLength, kSenseLength);
      log.AssertUsb2(535);
      return kFailed;
    }
    log.Info("REQUEST_SENSE - Key = 0x%x, Code = 0x%x, Qualifier  0x%x\n", senseData[2] & 0x0F, senseData[12],
             senseData[13]);
    sense->valid = 1;
    // The sense key is the low four bits of byte 2; the upper bits are separate flags, so 0x26
    // gives key 6.
    sense->key = senseData[2] & 0x0F;
    sense->asc = senseData[12];
    sense->ascq = senseData[13];
  }
  return last;
}

RETURN_CODE GetMaxLun(const TransportServices& s, uint8_t& maxLun) {
  uint8_t value = 0;
  const RETURN_CODE rc = s.classRequest(0xFE, true, &value, 1, ModuleTimeouts().classRequestMs);
  // A device with a single LUN may stall this request, so a STALL counts as success with a highest
  // LUN of 0.
  if (rc == kStall) {
    maxLun = 0;
    return 0;
  }
  if (Failed(rc)) return rc;
  // On success the code carries the byte count in its low 24 bits, and the top byte must be 0.
  // Exactly one byte is accepted: 0x00000001 passes, while 0 and 2 fail and leave `maxLun`
  // unchanged.
  if ((static_cast<uint32_t>(rc) & 0xFFFFFFu) != 1 || (static_cast<uint32_t>(rc) >> 24) != 0) return kFailed;
  maxLun = value;
  return rc;
}

RETURN_CODE MassStorageReset(const TransportServices& s) {
  return s.classRequest(0xFF, false, nullptr, 0, ModuleTimeouts().resetMs);
}

// The bulk-only order is class reset, then clear halt on Bulk-Out, then on Bulk-In. The first
// failure ends the sequence, so a success means all three were done.
RETURN_CODE ResetRecovery(const TransportServices& s) {
  RETURN_CODE rc = MassStorageReset(s);
  if (Failed(rc)) {
    // A device that ignores the reset costs 5 s per reset from now on.
    ModuleTimeouts().resetMs = 5000;
    return rc;
  }
  rc = s.clearHalt(s.OutAddress());
  if (Failed(rc)) return rc;
  return s.clearHalt(s.InAddress());
}

RETURN_CODE WaitForBulkTransfer(const TransferWait& wait, uint32_t timeoutMs, uint32_t& length) {
  const RETURN_CODE started = wait.start();
  if (Failed(started)) {
    length = 0;
    return started;
  }
  // Waits in whole seconds: 2500 ms gives two steps, and anything under 1000 gives none, so the
  // transfer is cancelled right after it starts.
  const uint32_t steps = timeoutMs / 1000;
  bool shown = false;
  for (uint32_t step = 1; step <= steps; ++step) {
    const uint32_t secondsLeft = steps - step + 1;
    // Progress first shows in the third second and then whenever the seconds left divide by 5.
    // With 10000 ms that is step 3 with 8 left and step 6 with 5 left.
    if (step >= 3 && (!shown || secondsLeft % 5 == 0)) {
      wait.showProgress(secondsLeft, shown);
      shown = true;
    }
    if (wait.completed(1000)) {
      if (shown) wait.closeProgress();
      const RETURN_CODE rc = wait.status();
      length = wait.transferred();
      return rc;
    }
  }
  // The transfer is cancelled before returning, so it is not left running after the caller has
  // been told of a timeout. The length is 0 even if some bytes had moved.
  wait.cancel();
  if (shown) wait.closeProgress();
  length = 0;
  return kTimeout;
}

}  // namespace bot
