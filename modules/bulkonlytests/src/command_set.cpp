// The command set test's rows, variations and judgements.
#include "bulkonlytests/command_set.h"

#include <cinttypes>
#include <cstring>

namespace bot {

namespace {

// Builds SCSI commands from a table of templates, sends their variations to one logical unit and
// turns the answers into a test status and a bootability verdict. RunCommandSetOnLun drives the
// path: for each row it runs the preliminary procedure, picks the flags for the device type, then
// patches, encodes, issues and judges each variation. The rows are shared and patched in place,
// while results gather in CommandSetState, whose status only gains bits and whose bootable flag is
// only ever cleared here. After the rows, the two READ CAPACITY answers are compared.
// EndCommandSet is the closing step, which turns a status that did not pass into the final
// messages.
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;
constexpr uint8_t kFill = 0x5A;
constexpr uint32_t kDefaultBlockSize = 512;
constexpr RETURN_CODE kExpectedFailure = kTimeout;  // what the transport returns for a failure it was told to expect
constexpr uint32_t kAbortBit = 0x10000000u;

// mutants: not limits
constexpr uint8_t kInquiryLengths[] = {0, 1, 2, 4, 5, 36, 255};
constexpr uint8_t kSenseLengths[] = {0, 1, 2, 18, 255};
constexpr uint32_t kTransferSizes[] = {4096, 8192, 16384, 32768, 65536};

// A template row: the CBW fields as stored, then the four control bytes.
constexpr CommandTemplate Row(uint32_t length, bool in, uint8_t cbLength, std::initializer_list<uint8_t> block,
                              uint8_t directAccess, uint8_t cdDvd, uint8_t other, uint8_t variations) {
  // Value initialisation zeroes the row, so the LUN byte, the unused command bytes and the logical
  // block address are 0 unless the block lists them.
  CommandTemplate row{};
  const uint32_t words[] = {kCbwSignature, kCbwTag, length};
  // CBW words are little-endian: a length of 32 is stored as 20 00 00 00. RowWord reads the same
  // order back.
  for (size_t w = 0; w < 3; ++w)
    for (size_t i = 0; i < 4; ++i) row[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  row[12] = in ? kDataIn : 0;
  row[14] = cbLength;
  size_t at = 15;
  for (uint8_t b : block) row[at++] = b;
  row[kFlagsDirectAccess] = directAccess;
  row[kFlagsCdDvd] = cdDvd;
  row[kFlagsOther] = other;
  row[kVariations] = variations;
  return row;
}

uint32_t RowWord(const CommandTemplate& row, size_t at) {
  return static_cast<uint32_t>(row[at]) | static_cast<uint32_t>(row[at + 1]) << 8 |
         static_cast<uint32_t>(row[at + 2]) << 16 | static_cast<uint32_t>(row[at + 3]) << 24;
}

void PutRowWord(CommandTemplate& row, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) row[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Command answers are big-endian, unlike the CBW words: 00 00 02 00 gives 512.
uint32_t AnswerWord(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// An allocation-length variation: the length, its direction and CB byte 4.
void AllocationVariation(CommandTemplate& row, uint8_t length) {
  // Three places must agree on the length. INQUIRY variation 5 (counting from 0) puts 36 in the
  // CBW length, sets the data-in flag and writes 0x24 to CB byte 4. Length 0 clears the flag that
  // the template set.
  PutRowWord(row, 8, length);
  row[12] = length > 0 ? kDataIn : 0;
  row[15 + 4] = length;
}

// The block count of a transfer size, big-endian at CB byte `at`.
void BlockCount(CommandTemplate& row, size_t at, uint32_t size, uint32_t blockSize) {
  // The block size must not be 0, which BlockSizeForCounts ensures. A size of 65536 with 512-byte
  // blocks gives 128, stored as 00 80. The mask keeps the low 16 bits, as only two count bytes are
  // written.
  const uint32_t blocks = (size / blockSize) & 0xFFFF;
  row[15 + at] = static_cast<uint8_t>(blocks >> 8);
  row[15 + at + 1] = static_cast<uint8_t>(blocks);
}

// Lengths for which a device may refuse the command. The same test tells the transport to expect a
// failure and later forgives that failure or a CSW status of 1 or 2, so both uses must stay in
// step. Of the INQUIRY lengths, 0, 1, 5 and 255 qualify; 2, 4 and 36 do not.
bool ZeroOrOdd(uint32_t length) { return length == 0 || (length & 1) != 0; }

void Banner(BotLog& log, const char* first, const char* second) {
  log.Info("**\n");
  log.Info("%s", first);
  log.Info("%s", second);
  log.Info("**\n");
}

// What a command that came back says of the device (step 4 of a variation);
// false when the CSW status counts as not 0 for bootability.
void JudgeAnswer(BotLog& log, uint8_t flags, const CommandBlockWrapper& cbw, uint8_t& cswStatus,
                 const BOTSenseResult& sense, CommandSetState& state) {
  // The changed status goes back through cswStatus, and JudgeVariation uses it for the bootability
  // decision. The order matters: capacities are recorded from the device's own status, before the
  // forgiveness below can turn a refusal into 0.
  const uint8_t opcode = cbw.CBWCB[0];
  if (opcode == kReadCapacity10 && cswStatus == 0) {
    state.capacity.seen10 = true;
    state.capacity.lastLba10 = AnswerWord(state.buffer);
    state.capacity.blockLength10 = AnswerWord(state.buffer + 4);
  }
  if (opcode == kServiceActionIn16 && cswStatus == 0) {
    state.capacity.seen16 = true;
    // The 16-byte answer holds a 64-bit last LBA in bytes 0 to 7. The high word is widened before
    // the shift, since shifting a 32-bit value by 32 would be undefined.
    state.capacity.lastLba16 = static_cast<uint64_t>(AnswerWord(state.buffer)) << 32 | AnswerWord(state.buffer + 4);
    state.capacity.blockLength16 = AnswerWord(state.buffer + 8);
  }
  // TEST UNIT READY has length 0, so its status 1 becomes 0 here and passes. A status of 3 or more
  // is not forgiven.
  if (ZeroOrOdd(cbw.dCBWDataTransferLength) && (cswStatus == 1 || cswStatus == 2)) {
    log.Info("Allowing Errors on odd-byte transfers\n");
    cswStatus = 0;
  }
  if ((flags & kRequired) != 0) {
    if (cswStatus == 0) return;
    // Sense 5/20/00 is "invalid command operation code": the device does not know the command at
    // all, which a required command may not answer.
    const bool invalidOpcode = sense.key == 0x5 && sense.asc == 0x20 && sense.ascq == 0x00;
    // A required command may fail with status 1 if its sense data is valid and names another
    // cause. The status stays 1, so a row that also carries the bootability flag still clears
    // bootable in JudgeVariation.
    if (cswStatus == 1 && sense.valid != 0 && !invalidOpcode) {
      log.Info("Allowing response for sense code = 0x%x/0x%x/0x%x\n", sense.key, sense.asc, sense.ascq);
      return;
    }
    log.AssertUsb2(535);
    state.status |= TEST_STATUS_FAIL;
    return;
  }
  // For a command that is not required, status 1 is an acceptable refusal, whatever the sense data
  // says; 2 and above fail the test.
  if (cswStatus >= 2) {
    log.Error("CSW status should be 0x%x or 0x%x\n", 0, 1);
    log.AssertUsb2(536);
    state.status |= TEST_STATUS_FAIL;
  }
}

}  // namespace

// The table is a single mutable instance, so the bytes PrepareVariation writes stay until the next
// variation overwrites them. The last number in a row is its variation count: 7 and 5 match the
// sizes of the length lists, so each entry is used once. A row with count 1 goes out as written,
// apart from the LUN.
std::array<CommandTemplate, kTemplateCount>& CommandTemplates() {
  // mutants: not limits
  static std::array<CommandTemplate, kTemplateCount> rows = {
      Row(0, true, 6, {kInquiry}, 0x82, 0x82, 0x82, 7),
      Row(0, true, 6, {kRequestSense}, 0x82, 0x82, 0x82, 5),
      Row(0, false, 6, {0x00}, 0x82, 0x82, 0x82, 1),
      Row(0, true, 10, {kRead10}, 0x82, 0x84, 0x81, 5),
      Row(0, true, 12, {kRead12}, 0x04, 0x02, 0x01, 5),
      Row(8, true, 10, {kReadCapacity10}, 0x82, 0x82, 0x01, 1),
      Row(32, true, 16, {kServiceActionIn16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, 0x04, 0x04, 0x01, 1),
      Row(0, false, 10, {kWrite10}, 0x82, 0x04, 0x01, 5),
      Row(0, false, 12, {kWrite12}, 0x04, 0x04, 0x01, 5),
      Row(0, false, 6, {0x15}, 0x04, 0x04, 0x01, 1),
      Row(0, false, 10, {0x55}, 0x04, 0x04, 0x01, 1),
      Row(4, true, 6, {0x1A, 0x00, 0x3F, 0x00, 0x04, 0x00}, 0x04, 0x04, 0x01, 1),
      Row(8, true, 10, {0x5A, 0x00, 0x3F, 0, 0, 0, 0, 0, 0x08}, 0x84, 0x04, 0x04, 1),
      Row(0, false, 6, {0x1E}, 0x04, 0x04, 0x01, 1),
      Row(0, false, 6, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x04, 0x02, 0x01, 1),
      Row(4, true, 10, {0x43, 0, 0, 0, 0, 0, 0, 0, 0x04}, 0x01, 0x82, 0x01, 1),
      Row(0, false, 10, {kVerify10}, 0x04, 0x04, 0x01, 5),
  };
  return rows;
}

// Peripheral types 0x00, 0x07 and 0x0E share the direct-access flags and 0x05 uses the CD/DVD
// flags. Any other type takes the third set and is reported through otherType, which costs the
// device its bootability.
uint8_t TemplateFlags(const CommandTemplate& row, uint8_t deviceType, bool& otherType) {
  otherType = false;
  if (deviceType == 0x00 || deviceType == 0x07 || deviceType == 0x0E) return row[kFlagsDirectAccess];
  if (deviceType == 0x05) return row[kFlagsCdDvd];
  otherType = true;
  return row[kFlagsOther];
}

// Must run before TemplateCbw, which only copies the row. The modulo keeps the index inside the
// lists even if a row's variation count grows beyond them.
void PrepareVariation(CommandTemplate& row, uint8_t lun, uint32_t i, uint32_t blockSize) {
  row[13] = lun;
  const uint8_t opcode = row[15];
  const uint32_t size = kTransferSizes[i % std::size(kTransferSizes)];
  switch (opcode) {
    case kRequestSense: AllocationVariation(row, kSenseLengths[i % std::size(kSenseLengths)]); break;
    case kInquiry: AllocationVariation(row, kInquiryLengths[i % std::size(kInquiryLengths)]); break;
    case kRead10:
    case kWrite10:
      PutRowWord(row, 8, size);
      // The 10-byte commands hold their 16-bit block count in CB bytes 7 and 8.
      BlockCount(row, 7, size, blockSize);
      break;
    // VERIFY(10) moves no data here: only the block count changes, and the CBW length stays 0.
    case kVerify10: BlockCount(row, 7, size, blockSize); break;
    case kRead12:
    case kWrite12:
      PutRowWord(row, 8, size);
      // The 12-byte commands have a 32-bit count in CB bytes 6 to 9. Only the low half is written;
      // bytes 6 and 7 keep the template's 0.
      BlockCount(row, 8, size, blockSize);
      break;
    default: break;
  }
}

CommandBlockWrapper TemplateCbw(const CommandTemplate& row) {
  CommandBlockWrapper cbw;
  cbw.dCBWSignature = RowWord(row, 0);
  cbw.dCBWTag = RowWord(row, 4);
  cbw.dCBWDataTransferLength = RowWord(row, 8);
  cbw.bmCBWFlags = row[12];
  cbw.bCBWLUN = row[13];
  cbw.bCBWCBLength = row[14];
  std::memcpy(cbw.CBWCB.data(), row.data() + 15, cbw.CBWCB.size());
  return cbw;
}

uint32_t BlockSizeForCounts(BotLog& log, uint32_t blockSize) {
  // A zero block size would make BlockCount divide by zero, so 512 replaces it and the test goes
  // on.
  if (blockSize != 0) return blockSize;
  log.Error("READ CAPACITY reported a block length of 0: the block counts use %u bytes\n", kDefaultBlockSize);
  return kDefaultBlockSize;
}

void CompareReadCapacity(BotLog& log, const CapacitySeen& seen, TEST_STATUS& status) {
  // A capacity command that never succeeded is only logged. Without both answers there is nothing
  // to compare, and the status stays as it was.
  if (!seen.seen10) {
    log.Error("READ CAPACITY(10) not supported.");
    if (!seen.seen16) log.Info("READ CAPACITY(16) not supported.");
    return;
  }
  if (!seen.seen16) {
    log.Info("READ CAPACITY(16) not supported.");
    return;
  }
  // A block size mismatch does not return early, so the last LBAs are compared as well and both
  // errors can be logged.
  if (seen.blockLength10 != seen.blockLength16) {
    log.Error("READ CAPACITY block size mismatch: READ CAPACITY(10): 0x%08X bytes, READ CAPACITY(16): 0x%08X bytes",
              seen.blockLength10, seen.blockLength16);
    log.AssertUsb2(538);
    status |= TEST_STATUS_FAIL;
  } else {
    log.Info("READ CAPACITY returns block size: %d bytes.", static_cast<int>(seen.blockLength10));
  }
  // A last LBA of FFFFFFFFh in the 10-byte answer says "larger": the 16-byte one tells.
  const bool consistent = seen.lastLba10 == 0xFFFFFFFFu ? seen.lastLba16 >= 0xFFFFFFFFu
                                                         : seen.lastLba16 == seen.lastLba10;
  // With 0xFFFFFFFF in the short answer, a long answer of 0x100000000 is consistent and 0x1000 is
  // not. Any other short value must match exactly.
  if (!consistent) {
    log.Error("READ CAPACITY block count mismatch: READ CAPACITY(10): 0x%08X blocks, READ CAPACITY(16): 0x%016" PRIX64
              " blocks",
              seen.lastLba10, seen.lastLba16);
    log.AssertUsb2(538);
    status |= TEST_STATUS_FAIL;
    return;
  }
  log.Info("READ CAPACITY(10): 0x%08X blocks", seen.lastLba10);
  log.Info("READ CAPACITY(16): 0x%016" PRIX64 " blocks", seen.lastLba16);
}

// Decides how the row goes on. EndTest and SkipRow return before the bootability check; only a
// command that came back, or an expected failure, reaches it. cswStatus is a local copy that the
// branches may set to 0.
VariationEnd JudgeVariation(BotLog& log, const CommandSetHooks& hooks, uint8_t flags, const CommandBlockWrapper& cbw,
                            RETURN_CODE rc, uint8_t cswStatus, const BOTSenseResult& sense, CommandSetState& state) {
  if (!Failed(rc)) {
    JudgeAnswer(log, flags, cbw, cswStatus, sense, state);
  } else if ((static_cast<uint32_t>(rc) & kAbortBit) != 0 || hooks.testAborted()) {
    if (!hooks.testAborted()) log.AbortLine("Command Set Test aborted.  Exiting");
    state.status |= TEST_STATUS_ABORT;
    if (hooks.testFailed()) state.status |= TEST_STATUS_FAIL;
    return VariationEnd::EndTest;
  } else if (rc == kExpectedFailure && ZeroOrOdd(cbw.dCBWDataTransferLength)) {
    log.Info("Allowing Errors on odd-byte transfers\n");
    cswStatus = 0;
  } else {
    if (!hooks.testFailed()) log.Line(TEST_STATUS_FAIL, "MSC Command Failed.  Skipping to next command set.");
    state.status |= TEST_STATUS_FAIL;
    return VariationEnd::SkipRow;
  }
  if ((flags & kBootRequired) != 0 && cswStatus != 0) {
    log.Info("**\n");
    log.Info("Command set 0x%x is required for device to be considered compliant with \n", cbw.CBWCB[0]);
    log.Info("the Bootability specification.\n");
    log.Info("**\n");
    state.bootable = false;
  }
  return VariationEnd::Next;
}

LunEnd RunCommandSetOnLun(BotLog& log, const TransportServices& services, const ReadyPrompt& prompt,
                          const CommandSetHooks& hooks, uint8_t lun, CommandSetState& state) {
  for (CommandTemplate& row : CommandTemplates()) {
    hooks.separator();
    BOTDeviceInfo info;
    const RETURN_CODE pre = PreliminaryProcedure(log, services, prompt, lun, &info);
    // Checked right after each call that talks to the device, before the return code or the state
    // is used: with an unusable context the function leaves at once.
    if (!hooks.contextUsable()) return LunEnd::Broken;
    if (Failed(pre)) {
      if (hooks.testAborted()) {
        state.status |= TEST_STATUS_ABORT;
        if (hooks.testFailed()) state.status |= TEST_STATUS_FAIL;
        return LunEnd::EndTest;
      }
      if (!hooks.testFailed()) log.Line(TEST_STATUS_FAIL, "MSC Preliminary Procedure failed.  Skipping to next LUN.");
      state.status |= TEST_STATUS_FAIL;
      state.bootable = false;
      // Leaves the row loop but not the function: the capacity comparison below still runs on
      // whatever was collected, and the result is Done.
      break;
    }
    bool otherType = false;
    const uint8_t flags = TemplateFlags(row, info.deviceType, otherType);
    if (otherType) state.bootable = false;
    if ((flags & kNotApplicable) != 0) {
      log.Info("Command Set Test for Op Code 0x%02X not applicable for PDT = 0x%02d\n", row[15], info.deviceType);
      continue;
    }
    const uint32_t blockSize = BlockSizeForCounts(log, info.blockSize);
    for (uint32_t i = 0; i < row[kVariations]; ++i) {
      // Clears out the previous answer. For the write rows the fill is also the data sent, and
      // their address bytes are 0, so the test overwrites the medium from LBA 0, up to 65536
      // bytes. The buffer must hold at least that largest transfer.
      std::memset(state.buffer, kFill, kCommandSetBuffer);
      PrepareVariation(row, lun, i, blockSize);
      const CommandBlockWrapper cbw = TemplateCbw(row);
      log.Info("Issuing Command Set Test for Op Code 0x%02X, Test Variation #%d\n", cbw.CBWCB[0],
               static_cast<int>(i + 1));
      // IssueCommand gets a pointer to this copy, so cbw keeps the requested length that the
      // judgement relies on.
      uint32_t length = cbw.dCBWDataTransferLength;
      uint8_t cswStatus = 0;
      BOTSenseResult sense;
      const RETURN_CODE rc = IssueCommand(log, services, cbw, kCbwLength, state.buffer, &length, nullptr, &cswStatus,
                                          &sense, ZeroOrOdd(cbw.dCBWDataTransferLength), 1);
      if (!hooks.contextUsable()) return LunEnd::Broken;
      const VariationEnd end = JudgeVariation(log, hooks, flags, cbw, rc, cswStatus, sense, state);
      if (end == VariationEnd::EndTest) return LunEnd::EndTest;
      // A failed transfer drops the remaining variations of this row only; the next row starts
      // with a new preliminary procedure.
      if (end == VariationEnd::SkipRow) break;
    }
  }
  log.Info("%s", "");
  CompareReadCapacity(log, state.capacity, state.status);
  log.Info("%s", "");
  return LunEnd::Done;
}

void EndCommandSet(BotLog& log, const CommandSetHooks& hooks, CommandSetState& state) {
  if (TestStatusPassed(state.status)) return;
  Banner(log, "Command Set tests failed, device not to be considered compliant with \n",
         "the Bootability specification.\n");
  // The closing line is written only if the hooks report neither failure nor abort yet. With both
  // bits set, failure wins over abort.
  if (!hooks.testFailed() && !hooks.testAborted()) {
    if ((state.status & TEST_STATUS_FAIL) != 0)
      log.Line(TEST_STATUS_FAIL, "Command Set tests failed.");
    else if ((state.status & TEST_STATUS_ABORT) != 0)
      log.AbortLine("Command Set tests aborted.");
  }
  state.bootable = false;
}

}  // namespace bot
