// The data transfer exchanges and the version-descriptor check.
#include "scsitests/data_transfer.h"

#include <algorithm>
#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "transfer_exchange.h"

namespace uas {

namespace {

// Runs commands with their transfers started in different orders and checks the IUs that come
// back: a command without data, a write and a read at SuperSpeed, and a write and a read at high
// speed. The SuperSpeed functions loop over the orderings themselves; a high-speed call runs the
// one ordering it is given in two phases, the Ready IU being collected before data and status are
// started. They describe transfers as `Start` records, pass them to an `Exchange` and gather
// failures in its `result`, where a negative value stops the work. Reads also compare the INQUIRY
// version descriptors with the device type.
constexpr uint32_t kSuperSpeed = 3;
constexpr uint32_t kSsStartPauseMs = 100;
constexpr uint32_t kHsStartPauseMs = 1;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint32_t kInquiryLength = 224;
constexpr uint32_t kSenseOnlyLength = 16;
// Counts the first attempt too: the retry loop in `WriteExchangeHS` runs for passes 1 to 6, so the
// command is sent at most seven times.
constexpr uint32_t kWriteRetryPasses = 7;
constexpr uint32_t kNonDataCheckConditions = 6;
constexpr uint8_t kInvalidInformationUnit = 0x02;

// ---- version descriptors ----

// A command-set family of version descriptors and the peripheral device
// types it serves. Code ranges from the version descriptor table of the SCSI
// Primary Commands standard (SPC-4): each standard and revision holds a
// block of 32 codes.
struct Family {
  // Both ends belong to the range: 0x0140 to 0x015F are 32 codes.
  uint16_t first;
  uint16_t last;
  // An initializer list only refers to its elements, and copying it does not copy them. The
  // elements live as long as the static table below, so a `Family` belongs there and should not be
  // put together from a temporary list.
  std::initializer_list<uint8_t> types;
};

constexpr uint8_t kDirectAccess = 0x00, kSequential = 0x01, kWriteOnce = 0x04, kCdDvd = 0x05, kOptical = 0x07,
                  kChanger = 0x08, kArray = 0x0C, kEnclosure = 0x0D, kSimplified = 0x0E, kOpticalCard = 0x0F,
                  kObject = 0x11, kAutomation = 0x12, kZoned = 0x14;

// The ranges must not overlap, because the first one that holds a code decides. A device type
// served by several families has to be named in each of them; type 0x14, for example, stands in
// the SBC rows as well as in the ZBC rows.
const Family kFamilies[] = {
    {0x0140, 0x015F, {kCdDvd}},                                                 // MMC
    {0x0160, 0x017F, {kArray}},                                                 // SCC
    {0x0180, 0x019F, {kDirectAccess, kWriteOnce, kOptical, kZoned}},            // SBC
    {0x01A0, 0x01BF, {kChanger}},                                               // SMC
    {0x01C0, 0x01DF, {kEnclosure}},                                             // SES
    {0x01E0, 0x01FF, {kArray}},                                                 // SCC-2
    {0x0200, 0x021F, {kSequential}},                                            // SSC
    {0x0220, 0x023F, {kSimplified}},                                            // RBC
    {0x0240, 0x025F, {kCdDvd}},                                                 // MMC-2
    {0x0280, 0x029F, {kOpticalCard}},                                           // OCRW
    {0x02A0, 0x02BF, {kCdDvd}},                                                 // MMC-3
    {0x02E0, 0x02FF, {kChanger}},                                               // SMC-2
    {0x0320, 0x033F, {kDirectAccess, kWriteOnce, kOptical, kZoned}},            // SBC-2
    {0x0340, 0x035F, {kObject}},                                                // OSD
    {0x0360, 0x037F, {kSequential}},                                            // SSC-2
    {0x03A0, 0x03BF, {kCdDvd}},                                                 // MMC-4
    {0x03C0, 0x03DF, {kAutomation}},                                            // ADC
    {0x03E0, 0x03FF, {kEnclosure}},                                             // SES-2
    {0x0400, 0x041F, {kSequential}},                                            // SSC-3
    {0x0420, 0x043F, {kCdDvd}},                                                 // MMC-5
    {0x0440, 0x045F, {kObject}},                                                // OSD-2
    {0x0480, 0x049F, {kChanger}},                                               // SMC-3
    {0x04A0, 0x04BF, {kAutomation}},                                            // ADC-2
    {0x04C0, 0x04DF, {kDirectAccess, kWriteOnce, kOptical, kZoned}},            // SBC-3
    {0x04E0, 0x04FF, {kCdDvd}},                                                 // MMC-6
    {0x0500, 0x051F, {kAutomation}},                                            // ADC-3
    {0x0520, 0x053F, {kSequential}},                                            // SSC-4
    {0x0560, 0x057F, {kObject}},                                                // OSD-3
    {0x0580, 0x059F, {kEnclosure}},                                             // SES-3
    {0x05A0, 0x05BF, {kSequential}},                                            // SSC-5
    {0x0600, 0x061F, {kDirectAccess, kWriteOnce, kOptical, kZoned}},            // SBC-4
    {0x0620, 0x063F, {kZoned, kDirectAccess}},                                  // ZBC
    {0x0640, 0x065F, {kAutomation}},                                            // ADC-4
    {0x0660, 0x067F, {kZoned, kDirectAccess}},                                  // ZBC-2
    {0x0680, 0x069F, {kEnclosure}},                                             // SES-4
};

// Whether one descriptor fits the type; codes outside the command-set
// families (architecture, primary commands, transports) fit every type.
bool DescriptorFits(uint16_t code, uint8_t type) {
  // Code 0x04C0 lies in the range 0x04C0 to 0x04DF, so it fits type 0x00 but not type 0x05. Code
  // 0x0460 lies in the gap between 0x045F and 0x0480, so the loop ends without a hit and the code
  // fits.
  for (const Family& f : kFamilies) {
    if (code < f.first || code > f.last) continue;
    return std::find(f.types.begin(), f.types.end(), type) != f.types.end();
  }
  return true;
}

}  // namespace

// Bytes 1, 5 and 7 are overwritten whole. Bytes 4 and 6 also carry fields in use, so only the top
// bit of one and the low two bits of the other are set, and the rest is kept. Call it after
// `BuildCommandIU`; a second call changes nothing, which is why the loops can repeat it for each
// ordering.
void SetReservedFields(CommandIu& iu) {
  iu[1] = 0xFF;
  iu[4] |= 0x80;
  iu[5] = 0xFF;
  iu[6] |= 0x03;
  iu[7] = 0xFF;
}

bool VersionDescriptorsMatch(std::span<const uint8_t> inquiry) {
  // Without data there is no device type to compare with, so this counts as a match.
  if (inquiry.empty()) return true;
  // The low five bits are the device type, the upper three the peripheral qualifier: 0x25 gives
  // type 0x05.
  const uint8_t type = inquiry[0] & 0x1F;
  // Eight big-endian codes stand in bytes 58 to 73. The test of `at + 1` keeps the second byte
  // inside short data: with 61 bytes the code at 58 is read and the loop stops at 60.
  for (size_t at = 58; at + 1 < inquiry.size() && at < 74; at += 2) {
    const auto code = static_cast<uint16_t>(inquiry[at] << 8 | inquiry[at + 1]);
    // Zero marks an unused entry and is passed over, so a device that lists no descriptors
    // matches.
    if (code != 0 && !DescriptorFits(code, type)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- SuperSpeed

RETURN_CODE NonDataExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag) {
  // These buffers are declared before `x` because locals are destroyed in reverse order, and the
  // end of `x` cancels transfers that may still use them.
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> status{};
  std::array<uint8_t, kResponseIuLength> response{};
  CommandIu iu{};
  (void)BuildCommandIU(iu, kTestUnitReady, tag);
  log.Info("\ntag = %d\n", tag);
  Exchange x(log, pipes);
  // Neither data pipe is used by a command without data, so both are passed as present.
  x.result = Refreshed(pipes) | CheckCommandPipes(log, kSuperSpeed, {p.command != nullptr, true, true, p.status != nullptr});
  if (x.result < 0) return x.result;
  static const char* const kLines[] = {"1) CIU -> SIU\n", "2) SIU -> CIU\n", "3) CIU -> RIU\n", "4) RIU -> CIU\n"};
  uint32_t checkConditions = 0;
  // The header has no increment: `ordering` moves on only at the end of the body, so the
  // `continue` after a CHECK CONDITION runs the first ordering again. The count of such answers
  // bounds the repeats.
  for (uint32_t ordering = 1; ordering <= 4 && x.result >= 0 && checkConditions < kNonDataCheckConditions;) {
    if (x.Aborted()) break;
    // The same IU is patched in place on each pass. The ID byte cleared for orderings 3 and 4 is
    // never put back, which works because the orderings only go up.
    SetIUTag(iu, tag);
    SetReservedFields(iu);
    if (ordering >= 3) iu[0] = 0x00;  // an invalid IU ID: a Response IU must answer it
    x.Reset({kCommandSlot, kStatusSlot, kExtraSlot});
    log.Info("%s", kLines[ordering - 1]);
    const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n"};
    // Both kinds of answer come from the status pipe, but each has its own buffer and slot; the
    // completion read further down has to choose the slot by the same test on `ordering`.
    const Start answer = ordering <= 2
                             ? Start{kStatusSlot, p.status, status.data(), UAS_STATUS_BUFFER_SIZE, "SIU transfer failed\n"}
                             : Start{kExtraSlot, p.status, response.data(), kResponseIuLength, "RIU transfer failed\n"};
    // Odd orderings send the command first, even ones post the read for the answer first.
    const bool commandFirst = ordering == 1 || ordering == 3;
    const std::array<Start, 2> order = commandFirst ? std::array<Start, 2>{command, answer}
                                                    : std::array<Start, 2>{answer, command};
    if (!x.StartAll(order, kSsStartPauseMs)) break;
    log.Info("Waiting for transfer completions\n");
    // A time-out fails the exchange with the transfers still listed; their
    // completions are read all the same.
    const bool inTime = x.WaitListed();
    if (inTime) {
      log.Info("VS_02: Verified ERDY as response\n");
    } else {
      log.Error("Timed out waiting for all transfers to complete\n");
      log.AssertUsb2(1236);
      x.result |= kFailed;
    }
    x.Completed(kCommandSlot, "CIU %s");
    x.Completed(ordering <= 2 ? kStatusSlot : kExtraSlot, ordering <= 2 ? "SIU %s" : "RIU %s");
    // Without both transfers complete there is no whole answer to judge, so the exchange stops
    // once the completions have been logged.
    if (!inTime) break;
    // A CHECK CONDITION on the first ordering is not a failure yet: the command is sent again with
    // the same tag, and the Sense IU is judged only when another status arrives.
    if (ordering == 1 && status[0] == kSenseIuId && status[6] == kStatusCheckCondition) {
      ++checkConditions;
      log.Info("Recieved CHECK_CONDITION\n");
      log.Info("Resubmitting CIU\n");
      continue;
    }
    if (x.result < 0) break;
    if (ordering <= 2) {
      x.result |= CheckSenseIU(log, iu, status, kSuperSpeed, CommandKind::NonData);
    } else {
      // The four checks on the Response IU are independent, so one wrong field does not hide the
      // others from the log.
      if (response[0] == kResponseIuId) {
        log.Info("VA_03: RIU is received\n");
      } else {
        log.AssertUsb2(1208);
        x.result = kFailed;
      }
      // The answer has to carry the tag in bytes 2 and 3 even though the ID of the Command IU was
      // invalid.
      if (response[2] == iu[2] && response[3] == iu[3]) {
        log.Info("VS_09:Tags of RIU and CIU match.");
      } else {
        log.AssertUsb2(1227);
        x.result = kFailed;
      }
      if (response[1] == 0) {
        log.Info("VA_03: The device set the reserved fields in the RIU to zero\n");
      } else {
        log.AssertUsb2(1243);
        x.result = kFailed;
      }
      if (response[7] != kInvalidInformationUnit) {
        log.Error("Response Code is no set to INVALID INFORMATION UNIT\n");
        log.AssertUsb2(1245);
        x.result = kFailed;
      }
    }
    ++ordering;
  }
  return x.result;
}

namespace {

// The orders of the three transfers of the write and read exchanges: the
// index of the command (0), data (1) and status (2) start in each place.
constexpr std::array<std::array<int, 3>, 6> kDataOrderings = {{{0, 1, 2}, {2, 1, 0}, {2, 0, 1}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}}};

struct DataExchangeShape {
  bool write;
  const char* const* lines;
};

RETURN_CODE DataExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag,
                           bool write, RETURN_CODE blockRead, uint32_t blockSize) {
  static const char* const kWriteLines[] = {"1) CIU -> Data-out -> SIU\n", "2) SIU -> Data-out -> CIU\n",
                                            "3) SIU -> CIU -> Data-out\n", "4) CIU -> SIU -> Data-out\n",
                                            "5) Data-out -> SIU -> CIU\n", "6) Data-out -> CIU -> SIU\n"};
  static const char* const kReadLines[] = {"1) CIU -> Data-in -> SIU\n", "2) SIU -> Data-in -> CIU\n",
                                           "3) SIU -> CIU -> Data-in\n", "4) CIU -> SIU -> Data-in\n",
                                           "5) Data-in -> SIU -> CIU\n", "6) Data-in -> CIU -> SIU\n"};
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> status{};
  CommandIu iu{};
  std::vector<uint8_t> buffer;
  // The buffers outlive the exchange: its end cancels and awaits what is still in flight on them.
  Exchange x(log, pipes);
  const PipeRef data = write ? p.dataOut : p.dataIn;
  // The check is given all four pipes, though only one of the two data pipes carries the transfer;
  // `write` picks the check that fits.
  const PipePresence presence{p.command != nullptr, p.dataIn != nullptr, p.dataOut != nullptr, p.status != nullptr};
  x.result = Refreshed(pipes) |
             (write ? CheckWritePipes(log, kSuperSpeed, presence) : CheckReadPipes(log, kSuperSpeed, presence));
  if (x.result < 0) return x.result;
  (void)BuildCommandIU(iu, write ? kWrite10 : kInquiry, tag);
  if (write) {
    // `blockRead` is the outcome of the caller's block size query. It is returned unchanged, so
    // the caller sees the cause, and nothing has been started yet.
    if (Failed(blockRead)) {
      log.Error("Can't run test without correct block size\n");
      return blockRead;
    }
    log.Info("Running test with block size %u\n\n", blockSize);
    // `transfer` below takes the address and the size of this buffer, so it has to get its final
    // length here and must not be resized afterwards.
    buffer.assign(blockSize, 0x11);
    log.Info("Using Write10 CIU for this test.\n");
  } else {
    buffer.assign(kInquiryLength, 0);
    log.Info("Using Inquiry CIU for this test.\n");
  }
  // A read asks for 16 bytes only, a Sense IU without sense data; a write asks for the full
  // buffer. The same length later limits what `CheckSenseIU` may look at.
  const uint32_t statusLength = write ? UAS_STATUS_BUFFER_SIZE : kSenseOnlyLength;
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n"};
  const Start transfer{kDataSlot, data, buffer.data(), static_cast<uint32_t>(buffer.size()), "Data transfer failed\n"};
  const Start statusRead{kStatusSlot, p.status, status.data(), statusLength, "SIU transfer failed\n"};
  // The positions here are the indices in `kDataOrderings`, so the two must change together.
  const std::array<Start, 3> kinds{command, transfer, statusRead};
  for (uint32_t ordering = 1; ordering <= kDataOrderings.size() && x.result >= 0; ++ordering) {
    if (x.Aborted()) break;
    SetReservedFields(iu);
    x.Reset({kCommandSlot, kDataSlot, kStatusSlot});
    log.Info("%s", (write ? kWriteLines : kReadLines)[ordering - 1]);
    std::array<Start, 3> order{};
    // Ordering 3 has the row {2, 0, 1}: status, command, data, as its log line "SIU -> CIU ->
    // Data" says. The rows and both tables of lines have to keep the same sequence.
    for (size_t i = 0; i < 3; ++i) order[i] = kinds[kDataOrderings[ordering - 1][i]];
    if (!x.StartAll(order, kSsStartPauseMs)) break;
    // Only the first write ordering goes through the retry, before the common wait. It is handed
    // the command and status starts but not the data start, which is already under way.
    if (write && ordering == 1) RetryCheckCondition(log, pipes, x, command, statusRead, status.data());
    if (x.result < 0) break;
    log.Info("Waiting for transfer completions\n");
    // A time-out keeps the transfers listed; their completions are read all
    // the same.
    if (!x.WaitListed()) {
      log.Error("Timed out waiting for all transfers to complete\n");
      log.AssertUsb2(1236);
      log.AssertUsb2(write ? 1238 : 1237);
      x.result |= kFailed;
    }
    x.Completed(kCommandSlot, "CIU %s");
    x.Completed(kDataSlot, "Data %s");
    x.Completed(kStatusSlot, "SIU %s");
    // A time-out leaves here as well, after its completions have been logged; the status bytes are
    // judged only when all three transfers went well.
    if (x.result < 0) break;
    // Ready IUs belong to the high-speed protocol; at SuperSpeed the streams do that work, so one
    // that arrives in place of the Sense IU is a failure.
    if (write && status[0] == kWriteReadyIuId) {
      log.Error("VS_06: WRIU was received\n");
      log.AssertUsb2(1240);
      x.result |= kFailed;
    }
    if (!write && status[0] == kReadReadyIuId) {
      log.Info("VS_04: RRIU was received for Data-in command\n");
      log.AssertUsb2(1239);
      x.result |= kFailed;
    }
    x.result |= CheckSenseIU(log, iu, std::span<const uint8_t>(status.data(), statusLength), kSuperSpeed,
                             write ? CommandKind::DataOut : CommandKind::DataIn);
    // Runs even if the sense check has just failed, so one ordering can report both. The loop
    // condition then ends the exchange.
    if (!write && !VersionDescriptorsMatch(buffer)) {
      log.Info("VA_12: Inquiry data's peripheral device type and version descriptor must match.");
      log.AssertUsb2(1256);
      x.result |= kFailed;
    }
  }
  return x.result;
}

}  // namespace

RETURN_CODE WriteExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag,
                            RETURN_CODE blockRead, uint32_t blockSize) {
  return DataExchangeSS(log, pipes, p, tag, true, blockRead, blockSize);
}

// The two zeros stand for the block size result and the block size, which are looked at only for a
// write.
RETURN_CODE ReadExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag) {
  return DataExchangeSS(log, pipes, p, tag, false, 0, 0);
}

// ---------------------------------------------------------------- high speed

namespace {

// The first phase of a high-speed exchange: the Command IU and the Ready IU
// read in the ordering's order, then the wait for both. False after a time-out.
bool FirstPhase(checkkit::CheckLog& log, Exchange& x, uint32_t ordering, const Start& command, const Start& ready,
                const char* waitLine) {
  // Reset on each call, because the write exchange repeats this phase with the same slots.
  x.Reset({kCommandSlot, kExtraSlot});
  const bool commandFirst = ordering == 1 || ordering == 3;
  const std::array<Start, 2> order = commandFirst ? std::array<Start, 2>{command, ready}
                                                  : std::array<Start, 2>{ready, command};
  // Returns true although nothing was awaited: false is kept for a time-out. Callers therefore
  // have to look at `x.result` to tell a failed start from a finished phase.
  if (!x.StartAll(order, kHsStartPauseMs)) return true;
  log.Info("%s", waitLine);
  if (x.WaitListed()) return true;
  log.Error("Timed out waiting for all transfers to complete\n");
  return false;
}

// The second phase: the data and the status read in the ordering's order.
bool SecondPhase(const PipeServices& pipes, Exchange& x, uint32_t ordering, const Start& data, const Start& status) {
  pipes.sleep(kHsStartPauseMs);
  // Orderings 1 and 2 start the data first, 3 and 4 the status. Together with the odd and even
  // split in `FirstPhase` this gives the four sequences in the log lines.
  const bool dataFirst = ordering <= 2;
  const std::array<Start, 2> order = dataFirst ? std::array<Start, 2>{data, status} : std::array<Start, 2>{status, data};
  return x.StartAll(order, kHsStartPauseMs);
}

// The wait for the second phase and its completions (read also after a
// time-out, which keeps the transfers listed).
void SecondWait(checkkit::CheckLog& log, Exchange& x) {
  log.Info("Waiting for Data and SIU completion...\n");
  if (!x.WaitListed()) {
    log.Error("Timed out waiting for all transfers to complete\n");
    x.result |= kFailed;
  }
  x.Completed(kDataSlot, "Data %s");
  x.Completed(kStatusSlot, "SIU %s");
}

}  // namespace

RETURN_CODE WriteExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint32_t ordering,
                            uint16_t tag, uint32_t blockSize) {
  static const char* const kLines[] = {"1) CIU -> WRIU -> Data -> SIU\n", "2) WRIU -> CIU -> Data -> SIU\n",
                                       "3) CIU -> WRIU -> SIU -> Data\n", "4) WRIU -> CIU -> SIU -> Data\n"};
  // Orderings count from 1 and index `kLines` as `ordering - 1`, so 0 would wrap around and 5
  // would run past the end.
  if (ordering < 1 || ordering > 4) return kFailed;
  // Cleared: the checks read its first bytes whatever length arrived.
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> iuBuffer{};
  CommandIu iu{};
  std::vector<uint8_t> data(blockSize, 0x11);
  // The buffers outlive the exchange: its end cancels and awaits what is still in flight on them.
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckPipes(log, kHighSpeed, {p.command != nullptr, p.dataIn != nullptr,
                                                              p.dataOut != nullptr, p.status != nullptr});
  if (x.result < 0) return x.result;
  (void)BuildCommandIU(iu, kWrite10, tag);
  log.Info("\ntag = %d", tag);
  SetReservedFields(iu);
  log.Info("%s", kLines[ordering - 1]);
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n", "Sending CIU\n"};
  // Ordering 1 reads with the full buffer length because the device may answer the command with a
  // Sense IU instead of a Write Ready IU, and the retry below looks for exactly that. The other
  // orderings ask for a Ready IU only.
  const Start ready{kExtraSlot, p.status, iuBuffer.data(), ordering == 1 ? UAS_STATUS_BUFFER_SIZE : static_cast<uint32_t>(kReadyIuLength),
                    "WRIU transfer failed\n", "Receiving WRIU\n"};
  bool inTime = FirstPhase(log, x, ordering, command, ready, "Waiting for CIU and WRIU completion...\n");
  // With ordering 1 a time-out ends the exchange at once, since the retry below decides by the
  // bytes received.
  if (!inTime && ordering == 1) return x.result | kFailed;
  // Repeats the first phase while the device answers with CHECK CONDITION. The IU and its tag stay
  // the same, and `ready` points to the same buffer, so each pass judges the latest answer.
  for (uint32_t pass = 1; ordering == 1 && x.result >= 0 && pass < kWriteRetryPasses && iuBuffer[0] == kSenseIuId &&
                          iuBuffer[6] == kStatusCheckCondition;
       ++pass) {
    log.Info("Received CHECK_CONDITION\n");
    if (!FirstPhase(log, x, ordering, command, ready, "Waiting for CIU and WRIU completion...\n"))
      return x.result | kFailed;
  }
  if (!inTime) x.result |= kFailed;
  if (x.result < 0 && inTime) return x.result;  // a start failed
  // After a time-out (orderings 2 to 4) the completions and the Write Ready
  // IU check still run; the failed result skips the second wait.
  if (!x.Completed(kCommandSlot, "CIU %s")) return x.result;
  // The status is read directly and not through `Completed`, because ordering 1 logs the code in
  // hex beside its text.
  const RETURN_CODE readyCode = pipes.status(kExtraSlot);
  if (Failed(readyCode)) {
    const char* text = pipes.codeText ? pipes.codeText(readyCode) : "";
    if (ordering == 1)
      log.Error("WRIU error 0x%08x %s", static_cast<uint32_t>(readyCode), text);
    else
      log.Error("WRIU %s", text);
    return x.result | kFailed;
  }
  // Has to come before the second phase: the Sense IU is read into the same buffer and overwrites
  // the Write Ready IU.
  x.result |= CheckWriteReadyIU(log, iu, iuBuffer, pipes.transferred(kExtraSlot));
  const Start out{kDataSlot, p.dataOut, data.data(), blockSize, "Data transfer failed\n", "Sending data\n"};
  // Ordering 4 asks for 16 bytes, the others for the whole buffer. The span given to
  // `CheckSenseIU` repeats this choice, so the two must stay equal.
  const Start status{kStatusSlot, p.status, iuBuffer.data(), ordering == 4 ? kSenseOnlyLength : UAS_STATUS_BUFFER_SIZE,
                     "SIU transfer failed\n", "Receiving SIU\n"};
  if (!SecondPhase(pipes, x, ordering, out, status)) return x.result;
  if (x.result >= 0) SecondWait(log, x);
  if (x.result >= 0) {
    const uint32_t length = ordering == 4 ? kSenseOnlyLength : UAS_STATUS_BUFFER_SIZE;
    x.result |= CheckSenseIU(log, iu, std::span<const uint8_t>(iuBuffer.data(), length), kHighSpeed,
                             CommandKind::DataOut);
  }
  return x.result;
}

RETURN_CODE ReadExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint32_t ordering,
                           uint16_t tag) {
  static const char* const kLines[] = {"1) CIU -> RRIU -> Data -> SIU\n", "2) RRIU -> CIU -> Data -> SIU\n",
                                       "3) CIU -> RRIU -> SIU -> Data\n", "4) RRIU -> CIU -> SIU -> Data\n"};
  if (ordering < 1 || ordering > 4) return kFailed;
  // Unlike the write exchange, the read keeps the Ready IU and the Sense IU in separate buffers,
  // so the second phase cannot overwrite the first answer.
  std::array<uint8_t, kReadyIuLength> readyIu{};
  std::array<uint8_t, kSenseOnlyLength> status{};
  std::array<uint8_t, kInquiryLength> data{};
  CommandIu iu{};
  // The buffers outlive the exchange: its end cancels and awaits what is still in flight on them.
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckReadPipes(log, kHighSpeed, {p.command != nullptr, p.dataIn != nullptr,
                                                                  p.dataOut != nullptr, p.status != nullptr});
  if (x.result < 0) return x.result;
  log.Info("\nCreating Inquiry CIU");
  (void)BuildCommandIU(iu, kInquiry, tag);
  log.Info("tag = %d", tag);
  SetReservedFields(iu);
  log.Info("%s", kLines[ordering - 1]);
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n", "Sending CIU\n"};
  const Start ready{kExtraSlot, p.status, readyIu.data(), static_cast<uint32_t>(kReadyIuLength), "RRIU transfer failed\n", "Receiving RRIU\n"};
  // A time-out here is logged only: the exchange goes on.
  (void)FirstPhase(log, x, ordering, command, ready, "Waiting for CIU and RRIU completion...\n");
  // `FirstPhase` records no failure of its own on a time-out, so what ends the exchange here is a
  // start that failed.
  if (x.result < 0) return x.result;
  if (!x.Completed(kCommandSlot, "CIU %s")) return x.result;
  if (!x.Completed(kExtraSlot, "RRIU %s")) return x.result;
  (void)CheckReadReadyIU(log, iu, readyIu, pipes.transferred(kExtraSlot));
  const Start in{kDataSlot, p.dataIn, data.data(), kInquiryLength, "Data transfer failed\n", "Receiving data\n"};
  const Start statusRead{kStatusSlot, p.status, status.data(), kSenseOnlyLength, "SIU transfer failed\n",
                         "Receiving SIU\n"};
  if (!SecondPhase(pipes, x, ordering, in, statusRead)) return x.result;
  // The wait and the checks after it each need a result without failure, so the first problem
  // decides the code returned.
  if (x.result >= 0) SecondWait(log, x);
  if (x.result >= 0) x.result |= CheckSenseIU(log, iu, status, kHighSpeed, CommandKind::DataIn);
  // Looked at only after the sense check has passed, since the data of a command that failed need
  // not hold valid descriptors. `data` starts zeroed, so descriptors that a short answer left out
  // read as unused entries.
  if (x.result >= 0 && !VersionDescriptorsMatch(data)) {
    log.AssertUsb2(1256);
    log.Info("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n");
    x.result |= kFailed;
  }
  return x.result;
}

}  // namespace uas
