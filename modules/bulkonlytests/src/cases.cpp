// Tables 1 to 3 of the host/device cases and their judgement.
#include "bulkonlytests/cases.h"

#include <array>

namespace bot {

namespace {

using R = CaseSpec::Residue;
// One bit for each CSW status 0, 1 and 2, equal to 1 shifted left by the status, so a row can name
// several accepted values in one mask. JudgeCompletedCase builds the same bit from the status
// received, and the two must stay in step.
constexpr uint8_t S0 = 1, S1 = 2, S2 = 4;

// clang-format off
constexpr std::array<CaseSpec, 13> kCases = {{
  {1, "BOT_CaseOneTest", 0x00, Amount::None, CaseCommand::TestUnitReady, Amount::None, false,
   0, 1, S0 | S1, 0, R::L, true, false, 522, "5.6.1", "USB Mass Storage Case One Test",
   "Issuing BOT Case 1 (Hn = Dn)\n", "BOT Case 1 (Hn = Dn) does not apply to CB/CBI devices\n", nullptr},
  {2, "BOT_CaseTwoTest", 0x80, Amount::None, CaseCommand::Read1, Amount::B, true,
   1, 2, S2, S1, R::L, true, true, 523, "5.6.2", "USB Mass Storage Case Two Test",
   "Issuing BOT Case 2 (Hn < Di)\n", "BOT Case 2 (Hn < Di) does not apply to CB/CBI devices\n",
   "Case 2 (Hn < Di) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {3, "BOT_CaseThreeTest", 0x00, Amount::None, CaseCommand::Write1, Amount::B, true,
   1, 2, S2, S1, R::L, true, true, 524, "5.6.3", "USB Mass Storage Case Three Test",
   "Issuing BOT Case 3 (Hn < Do)\n", "BOT Case 3 (Hn < Do) does not apply to CB/CBI devices\n",
   "Case 3 (Hn < Do) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {4, "BOT_CaseFourTest", 0x80, Amount::B, CaseCommand::Read0, Amount::B, true,
   0, 1, S1, S0, R::L, true, true, 525, "5.6.4", "USB Mass Storage Case Four Test",
   "Issuing BOT Case 4 (Hi > Dn)\n", "BOT Case 4 (Hi > Dn) does not apply to CB/CBI devices\n",
   "Case 4 (Hi > Dn) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {5, "BOT_CaseFiveTest", 0x80, Amount::TwoB, CaseCommand::Read1, Amount::TwoB, true,
   0, 1, S1, S0, R::LMinusB, false, false, 526, "5.6.5", "USB Mass Storage Case Five Test",
   "Issuing BOT Case 5 (Hi > Di)\n", "BOT Case 5 (Hi > Di) does not apply to CB/CBI devices\n",
   " Case 5 (Hi > Di) failure, data size mismatch. Reset Recovery succeeded\n"},
  {6, "BOT_CaseSixTest", 0x80, Amount::B, CaseCommand::Read1, Amount::B, false,
   0, 1, 0, S0 | S1, R::Zero, true, false, 527, "5.6.6", "USB Mass Storage Case Six Test",
   "Issuing BOT Case 6 (Hi = Di)\n", "BOT Case 6 (Hi = Di) does not apply to CB/CBI devices\n", nullptr},
  {7, "BOT_CaseSevenTest", 0x80, Amount::B, CaseCommand::Read2, Amount::B, true,
   1, 2, S1 | S2, 0, R::L, true, true, 528, "5.6.7", "USB Mass Storage Case Seven Test",
   "Issuing BOT Case 7 (Hi < Di)\n", "BOT Case 7 (Hi < Di) does not apply to CB/CBI devices\n",
   "Case 7 (Hi < Di) failure, data size mismatch. Reset Recovery succeeded\n"},
  {8, "BOT_CaseEightTest", 0x80, Amount::B, CaseCommand::Write1, Amount::B, true,
   1, 2, S2, S1, R::L, true, true, 529, "5.6.8", "USB Mass Storage Case Eight Test",
   "Issuing BOT Case 8 (Hi <> Do)\n", "BOT Case 8 (Hi <> Do) does not apply to CB/CBI devices\n",
   "Case 8 (Hi <> Do) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {9, "BOT_CaseNineTest", 0x00, Amount::B, CaseCommand::TestUnitReady, Amount::B, true,
   0, 1, S1, S0, R::L, true, true, 530, "5.6.9", "USB Mass Storage Case Nine Test",
   "Issuing BOT Case 9 (Ho > Dn)\n", "BOT Case 9 (Ho > Dn) does not apply to CB/CBI devices\n",
   "Case 9 (Ho > Dn) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {10, "BOT_CaseTenTest", 0x00, Amount::B, CaseCommand::Read1, Amount::B, true,
   1, 2, S2, S1, R::L, true, true, 531, "5.6.10", "USB Mass Storage Case Ten Test",
   "Issuing BOT Case 10 (Ho <> Di)\n", "BOT Case 10 (Ho <> Di) does not apply to CB/CBI devices\n",
   "Case 10 (Ho <> Di) failure, data direction mismatch. Reset Recovery succeeded\n"},
  {11, "BOT_CaseElevenTest", 0x00, Amount::TwoB, CaseCommand::Write1, Amount::TwoB, true,
   0, 1, S1, S0, R::LMinusB, true, false, 532, "5.6.11", "USB Mass Storage Case Eleven Test",
   "Issuing BOT Case 11 (Ho > Do)\n", "BOT Case 11 (Ho > Do) does not apply to CB/CBI devices\n",
   " Case 11 (Ho > Do) failure, data size mismatch. Reset Recovery succeeded\n"},
  {12, "BOT_CaseTwelveTest", 0x00, Amount::TwoB, CaseCommand::Write2, Amount::TwoB, false,
   0, 1, S1, S0, R::Zero, true, false, 533, "5.6.12", "USB Mass Storage Case Twelve Test",
   "Issuing BOT Case 12 (Ho = Do)\n", "BOT Case 12 (Ho = Do) does not apply to CB/CBI devices\n", nullptr},
  {13, "BOT_CaseThirteenTest", 0x00, Amount::B, CaseCommand::Write2, Amount::B, true,
   1, 2, S1 | S2, 0, R::L, true, true, 534, "5.6.13", "USB Mass Storage Case Thirteen Test",
   "Issuing BOT Case 13 (Ho < Do)\n", "BOT Case 13 (Ho < Do) does not apply to CB/CBI devices\n",
   " Case 13 (Ho < Do) failure, data size mismatch. Reset Recovery succeeded\n"},
}};
// clang-format on

constexpr uint32_t kDefaultBuffer = 16384;
// Caps the block size a case will run with. It also keeps the doubling in CaseBufferSize far from
// 32-bit overflow: the largest result is 2 * 65536 = 131072.
constexpr uint32_t kLargestBlock = 64 * 1024;

}  // namespace

// Case numbers start at 1 and index the table directly, so the rows must stay in number order
// without gaps. 0 and 14 give null. The pointer is to static data, so the caller never frees it.
const CaseSpec* FindCase(uint8_t number) {
  if (number == 0 || number > kCases.size()) return nullptr;
  return &kCases[number - 1];
}

// Turns a row's symbolic amount into bytes for the LUN at hand: with 512-byte blocks, B is 512 and
// TwoB is 1024. It serves both the length announced in the CBW and the length of the data stage,
// which a row may set differently.
uint32_t CaseAmount(Amount amount, uint32_t blockSize) {
  switch (amount) {
    case Amount::None: return 0;
    case Amount::B: return blockSize;
    case Amount::TwoB: return 2 * blockSize;
  }
  return 0;
}

// The CBW announces the host's length and direction, while the command block asks the device for
// its own number of blocks; the disagreement between them is what most cases test. In case 7 with
// 512-byte blocks the CBW announces 512 bytes, but Read2 asks for two blocks, 1024 bytes.
CommandBlockWrapper CaseCbw(const CaseSpec& spec, uint8_t lun, uint32_t blockSize) {
  const uint32_t length = CaseAmount(spec.hostLength, blockSize);
  switch (spec.command) {
    case CaseCommand::TestUnitReady: return MakeCbw(lun, spec.flags, length, {0, 0, 0, 0, 0, 0});
    // In this 10-byte READ (28h) the block address is 0 and bytes 7 and 8 hold the block count,
    // high byte first. Only the count differs between the three reads.
    case CaseCommand::Read0: return MakeCbw(lun, spec.flags, length, {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    case CaseCommand::Read1: return MakeCbw(lun, spec.flags, length, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    case CaseCommand::Read2: return MakeCbw(lun, spec.flags, length, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0});
    // WRITE(10) at block address 0: a device that carries it out overwrites the start of the
    // medium.
    case CaseCommand::Write1: return MakeCbw(lun, spec.flags, length, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    case CaseCommand::Write2: return MakeCbw(lun, spec.flags, length, {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0});
  }
  return MakeCbw(lun, spec.flags, length, {});
}

// Room for the two blocks that are the most a row moves, but at least 16384 bytes: 512-byte blocks
// give 16384, 16384-byte blocks give 32768. Blocks above 64 KiB give 0, which a caller must check
// before using the size.
uint32_t CaseBufferSize(uint32_t blockSize) {
  if (blockSize > kLargestBlock) return 0;
  return std::max(kDefaultBuffer, 2 * blockSize);
}

// Judges an exchange that ran to its CSW. The pass mask is tried first and ignores the residue,
// then the residue mask, and a status in neither is a finding. Bits are only ever added to
// `status`, so earlier results survive.
void JudgeCompletedCase(BotLog& log, const TransportServices& services, const CaseSpec& spec, uint8_t cswStatus,
                        uint32_t residue, uint32_t blockSize, TEST_STATUS& status) {
  // A status of 8 or more gets no bit, since it would not fit the 8-bit mask. It then matches
  // neither mask and ends as a wrong status.
  const uint8_t bit = cswStatus < 8 ? static_cast<uint8_t>(1u << cswStatus) : 0;
  if ((spec.passMask & bit) != 0) return;
  if ((spec.residueMask & bit) != 0) {
    const uint32_t length = CaseAmount(spec.hostLength, blockSize);
    // The residue is measured against the host's length. For LMinusB with 512-byte blocks it is
    // 1024 - 512 = 512; the subtraction would wrap if such a row announced less than one block.
    const uint32_t wanted = spec.residue == CaseSpec::Residue::L         ? length
                            : spec.residue == CaseSpec::Residue::LMinusB ? length - blockSize
                                                                         : 0;
    if (residue == wanted) return;
    // A residue that does not match is a warning, never a failure.
    WarningBanner(log, services, "Value of CSW residue returned does not match expectations\n");
    if (spec.residue == CaseSpec::Residue::Zero)
      log.Info("CSW residue should be 0\n");
    else if (spec.residue == CaseSpec::Residue::L)
      log.Info("CSW residue should be equal to 0x%x\n", wanted);
    else if (spec.residueHex)
      log.Info("CSW residue should be 0x%x\n", wanted);
    else
      log.Info("CSW residue should be %d\n", wanted);
    // `status` is left untouched here, so a wrong residue shows in the log but not in the result.
    return;
  }
  log.Error("CSW status should be 0x%x or 0x%x\n", spec.messageLow, spec.messageHigh);
  // Both branches report the same catalogue row; a waived one is logged at warning and adds only
  // the warning bit.
  if (spec.waived) {
    AutoWaiver(log, services, spec.waiverName, spec.row);
    status |= TEST_STATUS_WARNING;
  } else {
    log.AssertUsb2(spec.row);
    status |= TEST_STATUS_FAIL;
  }
}

// Looks at the CSW status and residue only when the exchange itself did not fail, because after a
// failure they may still hold the caller's starting values.
void JudgeCaseResult(BotLog& log, const TransportServices& services, const CaseSpec& spec, RETURN_CODE rc,
                     uint8_t cswStatus, uint32_t residue, uint32_t blockSize, TEST_STATUS& status) {
  if (!Failed(rc)) {
    JudgeCompletedCase(log, services, spec, cswStatus, residue, blockSize, status);
    return;
  }
  // Bit 28 is what sets kAbort (90000000h) apart from kFailed (80000000h).
  const bool abort = (static_cast<uint32_t>(rc) & 0x10000000u) != 0;
  // A row without a banner expects no transport failure, so here even a time-out fails the case.
  if (spec.banner == nullptr) {
    status |= TEST_STATUS_FAIL | (abort ? TEST_STATUS_ABORT : 0);
    return;
  }
  if (abort) {
    status |= TEST_STATUS_FAIL | TEST_STATUS_ABORT;
  } else if (rc == kTimeout) {
    // The failure the expect-error flag announced; reset recovery brought the device back.
    WarningBanner(log, services, spec.banner);
    // `status` stays as it was: the expected time-out counts neither as a failure nor as a warning
    // in the result.
    log.Info("Request failed, but Reset Recovery completed successfully\n");
  } else {
    status |= TEST_STATUS_FAIL;
  }
}

// `data` must hold at least the row's data length, up to two blocks; CaseBufferSize gives a
// sufficient size.
void RunCaseOnLun(BotLog& log, const TransportServices& services, const CaseSpec& spec, uint8_t lun,
                  uint32_t blockSize, uint8_t* data, TEST_STATUS& status) {
  const CommandBlockWrapper cbw = CaseCbw(spec, lun, blockSize);
  // Kept apart from the length in the CBW: in cases 2 and 3 the CBW announces 0 bytes, yet a
  // one-block data stage is still offered to the device.
  uint32_t dataLength = CaseAmount(spec.dataLength, blockSize);
  log.Info("%s", spec.issuing);
  uint32_t residue = 0;
  uint8_t cswStatus = 0;
  BOTSenseResult sense;
  const bool withData = spec.dataLength != Amount::None;
  // A single attempt, because IssueCommand repeats a command while the CSW status is not 0, and
  // the case must be judged on the first answer.
  const RETURN_CODE rc = IssueCommand(log, services, cbw, kCbwLength, withData ? data : nullptr,
                                      withData ? &dataLength : nullptr, &residue, &cswStatus, &sense,
                                      spec.expectError, 1);
  JudgeCaseResult(log, services, spec, rc, cswStatus, residue, blockSize, status);
}

// Sends a six-byte TEST UNIT READY whose unused command block bytes carry three different
// fillings. A failure, even an abort, does not stop the loop, and the results add up in `status`.
void RunCbLengthOnLun(BotLog& log, const TransportServices& services, uint8_t lun, TEST_STATUS& status) {
  for (uint8_t pad : {uint8_t{0xFF}, uint8_t{0x55}, uint8_t{0xAA}}) {
    log.Info("Issuing CBLength test w/ pad bytes = 0x%x\n", pad);
    CommandBlockWrapper cbw = MakeCbw(lun, 0, 0, {0, 0, 0, 0, 0, 0});
    // Bytes 0 to 5 are the command itself and stay zero; only bytes 6 to 15 are padded.
    for (size_t i = 6; i < cbw.CBWCB.size(); ++i) cbw.CBWCB[i] = pad;
    uint32_t residue = 0;
    uint8_t cswStatus = 0;
    BOTSenseResult sense;
    const RETURN_CODE rc =
        IssueCommand(log, services, cbw, kCbwLength, nullptr, nullptr, &residue, &cswStatus, &sense, false, 3);
    // Tested before the CSW values, which start at 0 and would otherwise read as a pass after a
    // broken exchange.
    if (Failed(rc)) {
      status |= TEST_STATUS_FAIL | ((static_cast<uint32_t>(rc) & 0x10000000u) != 0 ? TEST_STATUS_ABORT : 0);
    } else if (cswStatus > 1) {
      // Status 1 is accepted, as a LUN may well be not ready; 2 and above fail. An accepted status
      // still has its residue checked next.
      log.Error("CSW status should be 0x%x or 0x%x\n", 0, 1);
      log.AssertUsb2(536);
      status |= TEST_STATUS_FAIL;
    } else if (residue != 0) {
      // The CBW announced 0 bytes, so nothing can be left over.
      log.Error("CSW residue should be 0\n");
      log.AssertUsb2(512);
      status |= TEST_STATUS_FAIL;
    }
  }
}

}  // namespace bot
