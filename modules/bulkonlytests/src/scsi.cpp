// INQUIRY, READ CAPACITY(10), TEST UNIT READY, the wait for a ready LUN and
// the preliminary procedure.
#include "bulkonlytests/scsi.h"

#include <array>
#include <cstdio>

namespace bot {

namespace {

constexpr uint8_t kAttempts = 3;
constexpr uint32_t kInquiryLength = 36;
constexpr uint32_t kCapacityLength = 8;
constexpr uint32_t kPromptAfterMs = 3000;
constexpr uint32_t kPollMs = 100;

// A missing validate callback counts as success. `report` is false where the caller words the
// failure itself or wants only the answer.
bool Usable(const TransportServices& s, bool report) {
  const TEST_STATUS status = s.validate ? s.validate() : TEST_STATUS_SUCCESS;
  if (!StatusBroken(status)) return true;
  if (report && s.validateFail) s.validateFail(TEST_STATUS_WARNING, "Invalid parameters passed into function!\n");
  return false;
}

uint32_t BigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

// `*dataLength` is the size of `data` on entry and the bytes received on return. It goes into the
// CBW and, as its low byte, into the allocation length of the command block: 36 becomes 0x24.
RETURN_CODE Inquiry(BotLog& log, const TransportServices& s, uint8_t lun, uint8_t* data, uint32_t* dataLength,
                    uint8_t* cswStatus, BOTSenseResult* sense) {
  if (data == nullptr || dataLength == nullptr || cswStatus == nullptr || !Usable(s, true)) return kAbort;
  log.Info("Issuing INQUIRY\n");
  const CommandBlockWrapper cbw =
      MakeCbw(lun, kDataIn, *dataLength, {0x12, 0, 0, 0, static_cast<uint8_t>(*dataLength & 0xFF), 0});
  // A device may take its time over the first INQUIRY.
  ModuleTimeouts().bulkMs = 30000;
  uint32_t residue = 0;
  const RETURN_CODE rc = IssueCommand(log, s, cbw, kCbwLength, data, dataLength, &residue, cswStatus, sense, false, kAttempts);
  // Put back on success and failure alike. The longer time spans all of IssueCommand, including
  // its retries and any REQUEST SENSE.
  ModuleTimeouts().bulkMs = 10000;
  return rc;
}

RETURN_CODE ReadCapacity(BotLog& log, const TransportServices& s, uint8_t lun, uint8_t* data, uint32_t* dataLength,
                         uint8_t* cswStatus, BOTSenseResult* sense) {
  if (data == nullptr || dataLength == nullptr || cswStatus == nullptr || !Usable(s, true)) return kAbort;
  log.Info("Issuing READ_CAPACITY\n");
  const CommandBlockWrapper cbw = MakeCbw(lun, kDataIn, *dataLength, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  uint32_t residue = 0;
  return IssueCommand(log, s, cbw, kCbwLength, data, dataLength, &residue, cswStatus, sense, false, kAttempts);
}

RETURN_CODE TestUnitReady(BotLog& log, const TransportServices& s, uint8_t lun, uint8_t* cswStatus,
                          BOTSenseResult* sense) {
  if (cswStatus == nullptr || !Usable(s, true)) return kAbort;
  log.Info("Issuing TEST UNIT READY\n");
  const CommandBlockWrapper cbw = MakeCbw(lun, 0, 0, {0, 0, 0, 0, 0, 0});
  return IssueCommand(log, s, cbw, kCbwLength, nullptr, nullptr, nullptr, cswStatus, sense, false, kAttempts);
}

// Polls until the LUN answers with CSW status 0 and returns 1 for that alone; a failed request,
// invalid parameters, a user abort or a status other than 0 and 1 gives 0. The loop has no time
// limit of its own, so a LUN that stays at status 1 is left through `aborted`.
int WaitForDeviceReady(BotLog& log, const TransportServices& s, const ReadyPrompt& prompt, uint8_t lun) {
  if (!Usable(s, false)) {
    if (s.validateFail) s.validateFail(TEST_STATUS_WARNING, nullptr);
    return 0;
  }
  log.Info("Waiting for device to become ready...\n");
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "WARNING: Device LUN %d not ready, please check media.\n", lun);
  // Counts sleep time, not the time the commands take. Thirty polls of 100 ms bring 3000 to 0, so
  // the prompt appears on the 31st not-ready round. The start must stay a multiple of kPollMs, or
  // the unsigned subtraction would wrap past 0.
  uint32_t countdown = kPromptAfterMs;
  bool shown = false;
  int ready = 0;
  for (;;) {
    uint8_t status = 1;
    BOTSenseResult sense;
    const RETURN_CODE rc = TestUnitReady(log, s, lun, &status, &sense);
    if (Failed(rc)) {
      // The assertion is logged only while the parameters still validate, so a device that went
      // away is not charged with a failed command.
      if (Usable(s, false)) {
        log.Error("Failed TEST_UNIT_READY request\n");
        log.AssertUsb2(535);
      }
      break;
    }
    if (!Usable(s, false)) {
      if (s.validateFail) s.validateFail(TEST_STATUS_WARNING, nullptr);
      break;
    }
    if (status == 0) {
      log.Info("Device ready\n");
      ready = 1;
      break;
    }
    if (status != 1) {
      log.Error("TEST_UNIT_READY request failed\n");
      break;
    }
    log.Info("Device not ready, prompt to get device ready\n");
    if (countdown == 0 && !shown) {
      prompt.show(text.data());
      shown = true;
    }
    if (prompt.aborted()) {
      log.Error("User aborted while device not ready.\n");
      break;
    }
    prompt.sleep(kPollMs);
    if (countdown > 0) countdown -= kPollMs;
  }
  // Each way out of the loop is a break, so a prompt that was shown is closed here once.
  if (shown) prompt.close();
  return ready;
}

namespace {

// The steps of the preliminary procedure after its entry checks, up to its
// closing lines.
RETURN_CODE PreliminarySteps(BotLog& log, const TransportServices& s, const ReadyPrompt& prompt, uint8_t lun,
                             BOTDeviceInfo* info) {
  log.Info("Getting Device Type\n");
  std::array<uint8_t, kInquiryLength> inquiry{};
  uint32_t length = kInquiryLength;
  uint8_t status = 0;
  BOTSenseResult sense;
  RETURN_CODE rc = Inquiry(log, s, lun, inquiry.data(), &length, &status, &sense);
  // Tested before `rc`, so lost parameters end in kAbort without an assertion against the device.
  if (!Usable(s, true)) return kAbort;
  if (Failed(rc)) {
    log.Error("Failed INQUIRY request\n");
    log.AssertUsb2(535);
    return rc;
  }
  if (status != 0) {
    log.Error("Failed INQUIRY request, CSW status = 0x%x\n", status);
    log.AssertUsb2(535);
    return kFailed;
  }
  // A short reply would leave zeros in the rest of the array, and the name fields printed below
  // reach up to byte 31.
  if (length != kInquiryLength) {
    log.Error("Failed INQUIRY request, returned %d bytes of data and expected %d\n", length, kInquiryLength);
    log.AssertUsb2(535);
    return kFailed;
  }
  // The low five bits hold the device type; the upper three are another field, so 0x25 still gives
  // type 5.
  info->deviceType = inquiry[0] & 0x1F;
  log.Info("INQUIRY - Devicetype = 0x%x\n", info->deviceType);
  log.Info("**\n");
  // The vendor and product fields are padded, not null-terminated; the precisions 8 and 16 keep
  // the print inside them.
  log.Info("Now testing device '%8.8s : %16.16s', LUN - %d\n", reinterpret_cast<const char*>(&inquiry[8]),
           reinterpret_cast<const char*>(&inquiry[16]), lun);
  log.Info("**\n");
  log.Info("\n\n");
  if (s.refresh) s.refresh();
  // Zero covers each of the wait's failures, not just a user abort, and all of them become kAbort.
  if (WaitForDeviceReady(log, s, prompt, lun) == 0) {
    log.Error("Device not ready and user aborted\n");
    return kAbort;
  }
  if (!Usable(s, true)) return kAbort;
  log.Info("\n\n");
  if (s.refresh) s.refresh();
  // These defaults hold for device types without a capacity, and also remain when the read below
  // fails, where the result is kFailed.
  info->lastLba = 0;
  info->blockSize = 512;
  rc = 0;
  if (HasCapacity(info->deviceType)) {
    log.Info("Getting Device BlockSize\n");
    std::array<uint8_t, kCapacityLength> capacity{};
    length = kCapacityLength;
    const RETURN_CODE read = ReadCapacity(log, s, lun, capacity.data(), &length, &status, &sense);
    if (!Usable(s, true)) return kAbort;
    if (Failed(read) || status != 0) {
      log.Error("Failed READ_CAPACITY request\n");
      log.AssertUsb2(535);
      rc = kFailed;
    } else if (length != kCapacityLength) {
      log.Error("Failed READ_CAPACITY request, returned %d bytes of data and expected %d\n", length, kCapacityLength);
      log.AssertUsb2(535);
      rc = kFailed;
    } else {
      // Both fields are big-endian: bytes 00 00 02 00 at offset 4 give a block size of 512. The
      // first is the address of the last block, so the block count is one higher.
      info->lastLba = BigEndian32(&capacity[0]);
      info->blockSize = BigEndian32(&capacity[4]);
      log.Info("READ_CAPACITY - LBA = 0x%x, BlockSize = 0x%x\n", info->lastLba, info->blockSize);
    }
  } else {
    log.Info("Leaving bytes per block to default of 512 bytes\n");
  }
  return rc;
}

}  // namespace

// `info` is filled step by step, so after a failure it may be partly set: a failed INQUIRY leaves
// it untouched, a failed wait leaves only the device type written.
RETURN_CODE PreliminaryProcedure(BotLog& log, const TransportServices& s, const ReadyPrompt& prompt, uint8_t lun,
                                 BOTDeviceInfo* info) {
  if (info == nullptr || !Usable(s, true)) return kAbort;
  const RETURN_CODE rc = PreliminarySteps(log, s, prompt, lun, info);
  // Every way out ends with the blank lines and a refresh.
  log.Info("\n\n");
  if (s.refresh) s.refresh();
  return rc;
}

}  // namespace bot
