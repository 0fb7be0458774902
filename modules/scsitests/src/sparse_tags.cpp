// The sparse tag exchanges and their walks over the tags.
#include "scsitests/sparse_tags.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"
#include "transfer_exchange.h"

namespace uas {

namespace {

// Runs three exchanges per tag (a WRITE(10), an INQUIRY and an ABORT TASK SET) and checks the IUs
// that come back. Each exchange checks its pipes, resets its slots, starts transfers through an
// Exchange, waits, reads the completions and only then judges the content. At high speed a command
// and its ready IU form a first phase before data and status; at SuperSpeed all transfers are
// started together. SparseTagsHS and SparseTagsSS walk the tags and stop at the first failure.
constexpr uint32_t kSuperSpeed = 3;
constexpr uint32_t kStartPauseMs = 1;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kAbortTaskSet = 0x02;
constexpr uint32_t kInquiryLength = 224;
constexpr uint32_t kSenseOnlyLength = 16;
// Counts the first try too: one pass and at most six repeats.
constexpr uint32_t kFirstPhasePasses = 7;
constexpr uint16_t kHighSpeedLastTag = 64;
// Positive as a signed value, so a test for result < 0 does not take it for a failure.
constexpr RETURN_CODE kAbortBit = 0x10000000;
constexpr uint8_t kWriteData = 0x11;

// Both bytes must match, since byte 6 is a status only in a Sense IU. The buffer must hold at
// least 7 bytes.
bool CheckCondition(const uint8_t* iu) { return iu[0] == kSenseIuId && iu[6] == kStatusCheckCondition; }

PipePresence PresenceOf(const TagPipes& p) {
  // Filled by position, so the order has to follow the fields of PipePresence.
  return {p.command != nullptr, p.dataIn != nullptr, p.dataOut != nullptr, p.status != nullptr};
}

// The ABORT TASK SET unit of the tag (no task named, LUN 0), its reserved
// bytes 1 and 5 set.
TaskManagementIu AbortTaskSetIu(uint16_t tag) {
  TaskManagementIu iu{};
  (void)BuildTaskManagementIU(iu, kAbortTaskSet, tag, 0);
  // Set after the build, so that filling in the unit cannot overwrite them.
  iu[1] = 0xFF;
  iu[5] = 0xFF;
  return iu;
}

// A Command IU of the tag with the reserved fields set.
CommandIu CommandOf(uint8_t operationCode, uint16_t tag) {
  CommandIu iu{};
  (void)BuildCommandIU(iu, operationCode, tag);
  SetReservedFields(iu);
  return iu;
}

// The high-speed wait for what is listed: the time-out line and result.
bool WaitHS(checkkit::CheckLog& log, Exchange& x, const char* line) {
  // Unlike WaitSS, a time-out here replaces the result gathered so far instead of adding to it.
  // The return value lets a caller tell a time-out from other failures.
  log.Info("%s", line);
  if (x.WaitListed()) return true;
  log.Error("Timed out waiting for all transfers to complete\n");
  x.result = kSparseWaitTimeout;
  return false;
}

// The SuperSpeed wait for what is listed: its time-out logs the line and the rows.
void WaitSS(checkkit::CheckLog& log, Exchange& x, std::initializer_list<uint32_t> rows) {
  if (x.WaitListed()) return;
  log.Error("Timed out waiting for all transfers to complete\n");
  // An empty list asserts no row and leaves just the error line and the failed result.
  for (uint32_t row : rows) log.AssertUsb2(row);
  x.result |= kFailed;
}

}  // namespace

// ---------------------------------------------------------------- high speed

RETURN_CODE SparseWriteExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag,
                                  uint32_t blockSize) {
  // Takes first the WRIU and later the SIU. The ready IU must therefore be checked before the
  // status read is started, as that read overwrites it.
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> iuBuffer{};
  std::vector<uint8_t> data(blockSize, kWriteData);
  CommandIu iu{};
  // The buffers outlive the exchange: its end cancels and awaits what is still in flight on them.
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckWritePipes(log, kHighSpeed, PresenceOf(p));
  // Nothing has been started yet. A negative code from either the refresh or the pipe check
  // survives the OR and ends the exchange here.
  if (x.result < 0) return x.result;
  iu = CommandOf(kWrite10, tag);
  log.Info("tag = %d\n", tag);
  x.Reset({kCommandSlot, kExtraSlot, kDataSlot, kStatusSlot});
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n", "Sending CIU\n"};
  const Start ready{kExtraSlot, p.status, iuBuffer.data(), UAS_STATUS_BUFFER_SIZE, "WRIU transfer failed\n",
                    "Receiving WRIU\n"};
  // Repeats command and ready read while the device answers CHECK CONDITION. With that answer on
  // passes 1 to 6 both are sent again; on pass 7 the loop ends with the Sense IU still in the
  // buffer, and the ready check gets to see it.
  for (uint32_t pass = 1;; ++pass) {
    if (!x.StartAll(std::array<Start, 2>{command, ready}, kStartPauseMs)) return x.result;
    const bool inTime = WaitHS(log, x, "Waiting for CIU and WRIU completion...\n");
    // The second call is skipped when the command failed, so in that case no WRIU completion is
    // read.
    const bool passed = x.Completed(kCommandSlot, "CIU %s") && x.Completed(kExtraSlot, "WRIU %s");
    // A pass that timed out keeps its transfers listed: nothing is started again on them.
    if (!inTime || !passed || !CheckCondition(iuBuffer.data()) || pass == kFirstPhasePasses) break;
    log.Info("Received CHECK_CONDITION\n");
    // Only the two slots about to be reused; data and status have not been started yet.
    x.Reset({kCommandSlot, kExtraSlot});
  }
  // A first phase that failed skips the data and status postings, not the
  // wait for what is still listed nor the completion lines.
  if (x.result >= 0) {
    (void)CheckWriteReadyIU(log, iu, iuBuffer, pipes.transferred(kExtraSlot));
    // Gives the device a short pause between the ready IU and the second phase.
    pipes.sleep(kStartPauseMs);
    const Start out{kDataSlot, p.dataOut, data.data(), blockSize, "Data transfer failed\n", "Sending data\n"};
    const Start status{kStatusSlot, p.status, iuBuffer.data(), UAS_STATUS_BUFFER_SIZE, "SIU transfer failed\n",
                       "Receiving SIU\n"};
    if (!x.StartAll(std::array<Start, 2>{out, status}, kStartPauseMs)) return x.result;
  }
  // A time-out keeps the transfers listed; their completions are read all
  // the same.
  (void)WaitHS(log, x, "Waiting for Data and SIU completion...\n");
  // The return values are dropped so that both completions are read, even if the first one failed.
  x.Completed(kStatusSlot, "SIU %s");
  x.Completed(kDataSlot, "Data %s");
  // Runs only on a clean result: after a failure or a time-out the buffer may still hold the WRIU
  // or be only partly written.
  if (x.result >= 0) x.result |= CheckSenseIU(log, iu, iuBuffer, kHighSpeed, CommandKind::DataOut);
  return x.result;
}

RETURN_CODE SparseReadExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                 uint16_t tag) {
  std::array<uint8_t, kInquiryLength> data{};
  // Ready IU and status have separate buffers here, so the SIU does not overwrite the RRIU as it
  // does in the write exchange.
  std::array<uint8_t, kReadyIuLength> readyIu{};
  std::array<uint8_t, kSenseOnlyLength> status{};
  CommandIu iu{};
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckReadPipes(log, kHighSpeed, PresenceOf(p));
  if (x.result < 0) return x.result;
  iu = CommandOf(kInquiry, tag);
  log.Info("tag = %d\n", tag);
  x.Reset({kCommandSlot, kExtraSlot, kDataSlot, kStatusSlot});
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n", "Sending CIU\n"};
  const Start ready{kExtraSlot, p.status, readyIu.data(), static_cast<uint32_t>(kReadyIuLength),
                    "RRIU transfer failed\n", "Receiving RRIU\n"};
  if (!x.StartAll(std::array<Start, 2>{command, ready}, kStartPauseMs)) return kFailed;
  // A time-out here is logged only: the exchange goes on.
  log.Info("Waiting for CIU and RRIU completion...\n");
  if (!x.WaitListed()) log.Error("Timed out waiting for all transfers to complete\n");
  // A time-out was only logged, so these completions decide whether the first phase passed.
  // Returning early leaves transfers still in flight to the end of the Exchange.
  if (!x.Completed(kCommandSlot, "CIU %s") || !x.Completed(kExtraSlot, "RRIU %s")) return kFailed;
  (void)CheckReadReadyIU(log, iu, readyIu, pipes.transferred(kExtraSlot));
  pipes.sleep(kStartPauseMs);
  const Start in{kDataSlot, p.dataIn, data.data(), kInquiryLength, "Data transfer failed\n", "Receiving data\n"};
  const Start statusRead{kStatusSlot, p.status, status.data(), kSenseOnlyLength, "SIU transfer failed\n",
                         "Receiving SIU\n"};
  if (!x.StartAll(std::array<Start, 2>{in, statusRead}, kStartPauseMs)) return kFailed;
  (void)WaitHS(log, x, "Waiting for Data and SIU completion...\n");
  x.Completed(kDataSlot, "Data %s");
  x.Completed(kStatusSlot, "SIU %s");
  if (x.result >= 0) x.result |= CheckSenseIU(log, iu, status, kHighSpeed, CommandKind::DataIn);
  // Looked at only if the sense check passed. The SuperSpeed exchange compares the descriptors
  // even after a bad sense.
  if (x.result >= 0 && !VersionDescriptorsMatch(data)) {
    log.Info("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n\n");
    log.AssertUsb2(1256);
    x.result = kFailed;
  }
  return x.result;
}

RETURN_CODE SparseTaskManagementExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                           uint16_t tag) {
  std::array<uint8_t, kResponseIuLength> response{};
  TaskManagementIu tmiu{};
  Exchange x(log, pipes);
  x.result = CommandPipesReady(log, pipes, kHighSpeed, p.command, p.status);
  if (x.result < 0) return x.result;
  tmiu = AbortTaskSetIu(tag);
  log.Info("tag = %d\n", tag);
  // There is no data phase, so two slots are enough.
  x.Reset({kCommandSlot, kStatusSlot});
  const Start sendTmiu{kCommandSlot, p.command, tmiu.data(), kTaskManagementIuLength, "TMIU transfer failed\n",
                       "Sending TMIU\n"};
  const Start readRiu{kStatusSlot, p.status, response.data(), kResponseIuLength, "RIU transfer failed\n",
                      "Receiving RIU\n"};
  if (!x.StartAll(std::array<Start, 2>{sendTmiu, readRiu}, kStartPauseMs)) return kFailed;
  (void)WaitHS(log, x, "Waiting for transfer completions\n");
  x.Completed(kCommandSlot, "TMIU %s");
  x.Completed(kStatusSlot, "RIU %s");
  // The unit that was sent goes along, so that the response can be checked against it.
  if (x.result >= 0) x.result |= CheckResponseIU(log, tmiu, response, kHighSpeed);
  return x.result;
}

// Takes each tag from 1 to 64 through all three exchanges with the same pipes, up to 192 exchanges
// in all. The codes are ORed together, so a non-negative code from an earlier tag is kept; the
// first negative one ends the walk.
RETURN_CODE SparseTagsHS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint32_t blockSize) {
  RETURN_CODE all = 0;
  for (uint16_t tag = 1; tag <= kHighSpeedLastTag; ++tag) {
    log.Info("\n1) CIU -> WRIU -> Data-out -> SIU\n");
    RETURN_CODE rc = SparseWriteExchangeHS(log, pipes, p, tag, blockSize);
    all |= rc;
    if (rc < 0) break;
    log.Info("\n2) CIU -> RRIU -> Data-in -> SIU\n");
    rc = SparseReadExchangeHS(log, pipes, p, tag);
    all |= rc;
    if (rc < 0) break;
    log.Info("\n3) TMIU -> RIU\n");
    rc = SparseTaskManagementExchangeHS(log, pipes, p, tag);
    all |= rc;
    if (rc < 0) break;
  }
  return all;
}

// ---------------------------------------------------------------- SuperSpeed

RETURN_CODE SparseWriteExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p, uint16_t tag,
                                  RETURN_CODE blockRead, uint32_t blockSize) {
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> status{};
  // Left empty until the block size is known to be good.
  std::vector<uint8_t> data;
  CommandIu iu{};
  // Declared after the buffers because locals are destroyed in reverse order: the Exchange ends
  // its transfers while status, data and iu still exist.
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckWritePipes(log, kSuperSpeed, PresenceOf(p));
  if (x.result < 0) return x.result;
  // The caller's attempt to read the block size is judged only here, after the pipes, so a missing
  // pipe is reported first. The code is handed back unchanged.
  if (Failed(blockRead)) {
    log.Error("Can't run test without correct block size\n");
    return blockRead;
  }
  log.Info("Running test with block size %u\n\n", blockSize);
  log.Info("Block size is %u\n\n", blockSize);
  // Sized before the Start below takes its pointer; resizing the vector after that could leave the
  // transfer with freed memory.
  data.assign(blockSize, kWriteData);
  (void)Refreshed(pipes);
  log.Info("Creating Write10 CIU\n");
  iu = CommandOf(kWrite10, tag);
  x.Reset({kCommandSlot, kDataSlot, kStatusSlot});
  log.Info("Sending Transfers\n");
  const Start command{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n"};
  const Start out{kDataSlot, p.dataOut, data.data(), blockSize, "Data transfer failed\n"};
  const Start statusRead{kStatusSlot, p.status, status.data(), UAS_STATUS_BUFFER_SIZE, "SIU transfer failed\n"};
  // Data and status are started without waiting for the command, because no ready IU comes between
  // them at this speed.
  for (const Start& s : {command, out, statusRead}) {
    (void)Refreshed(pipes);
    // Transfers already started are left to the end of the Exchange, which cancels them before the
    // buffers go.
    if (!x.StartOne(s)) return kFailed;
  }
  // Has to run before the wait for the whole set. It is given the command and status starts but
  // not the data one.
  RetryCheckCondition(log, pipes, x, command, statusRead, status.data());
  // A time-out asserts both rows, whichever of the transfers is the one missing.
  WaitSS(log, x, {1236, 1238});
  x.Completed(kCommandSlot, "CIU %s");
  x.Completed(kDataSlot, "Data %s");
  x.Completed(kStatusSlot, "SIU %s");
  (void)Refreshed(pipes);
  // A failed or incomplete transfer leaves nothing worth judging in the status buffer.
  if (x.result < 0) return x.result;
  // At SuperSpeed the streams take over the pacing, so a ready IU on the status pipe is an error.
  // The sense check below still runs and may add its own failures.
  if (status[0] == kWriteReadyIuId) {
    log.Error("VS_06:  SIU bIUID is WRITE_READ_IU_ID\n");
    log.AssertUsb2(1240);
    x.result |= kFailed;
  }
  x.result |= CheckSenseIU(log, iu, status, kSuperSpeed, CommandKind::DataOut);
  return x.result;
}

RETURN_CODE SparseReadExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                 uint16_t tag) {
  std::array<uint8_t, kInquiryLength> data{};
  std::array<uint8_t, kSenseOnlyLength> status{};
  CommandIu iu{};
  Exchange x(log, pipes);
  x.result = Refreshed(pipes) | CheckReadPipes(log, kSuperSpeed, PresenceOf(p));
  if (x.result < 0) return x.result;
  log.Info("Creating Inquiry CIU\n");
  iu = CommandOf(kInquiry, tag);
  x.Reset({kCommandSlot, kDataSlot, kStatusSlot});
  log.Info("Sending Transfers\n");
  const std::array<Start, 3> starts{
      Start{kCommandSlot, p.command, iu.data(), kCommandIuLength, "CIU transfer failed\n"},
      Start{kDataSlot, p.dataIn, data.data(), kInquiryLength, "Data transfer failed\n"},
      Start{kStatusSlot, p.status, status.data(), kSenseOnlyLength, "SIU transfer failed\n"}};
  // Started in the order command, data, status; the first one that cannot be started ends the
  // exchange.
  for (const Start& s : starts)
    if (!x.StartOne(s)) return kFailed;
  WaitSS(log, x, {1236, 1237});
  x.Completed(kCommandSlot, "CIU %s");
  x.Completed(kDataSlot, "Data %s");
  x.Completed(kStatusSlot, "SIU %s");
  if (x.result < 0) return x.result;
  if (status[0] == kReadReadyIuId) {
    log.Error("VS_04: IUID is not READ_READ_IU_ID\n");
    log.AssertUsb2(1239);
    // Returns at once, unlike the write exchange: neither the sense nor the inquiry data is
    // checked after a ready IU.
    return x.result | kFailed;
  }
  x.result |= CheckSenseIU(log, iu, status, kSuperSpeed, CommandKind::DataIn);
  // Checked even when the sense check failed, so one run can report both faults.
  if (!VersionDescriptorsMatch(data)) {
    log.Info("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n");
    log.AssertUsb2(1256);
    x.result |= kFailed;
  }
  return x.result;
}

RETURN_CODE SparseTaskManagementExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, const TagPipes& p,
                                           uint16_t tag) {
  std::array<uint8_t, kResponseIuLength> response{};
  TaskManagementIu tmiu{};
  Exchange x(log, pipes);
  // The two data pipes are passed as present because this exchange does not use them; only a
  // missing command or status pipe can fail the check.
  x.result = CheckCommandPipes(log, kSuperSpeed, {p.command != nullptr, true, true, p.status != nullptr});
  if (x.result < 0) return x.result;
  log.Info("Creating Abort Task Set TMIU\n");
  tmiu = AbortTaskSetIu(tag);
  x.Reset({kCommandSlot, kStatusSlot});
  log.Info("Sending Transfers\n");
  const std::array<Start, 2> starts{
      Start{kCommandSlot, p.command, tmiu.data(), kTaskManagementIuLength, "TMIU transfer failed\n"},
      Start{kStatusSlot, p.status, response.data(), kResponseIuLength, "RIU transfer failed\n"}};
  for (const Start& s : starts)
    if (!x.StartOne(s)) return kFailed;
  // No rows belong to this wait, so a time-out logs its line and fails without an assertion.
  WaitSS(log, x, {});
  x.Completed(kCommandSlot, "TMIU %s");
  x.Completed(kStatusSlot, "RIU %s");
  if (x.result >= 0) x.result |= CheckResponseIU(log, tmiu, response, kSuperSpeed);
  return x.result;
}

// Turns away high speed alone; any other speed value passes.
bool SparseSpeedAllowed(checkkit::CheckLog& log, uint32_t speed) {
  if (speed != kHighSpeed) return true;
  log.Line(TEST_STATUS_FAIL, "This test is for Super Speed devices only. \n");
  return false;
}

RETURN_CODE SparseTagsSS(checkkit::CheckLog& log, const PipeServices& pipes, const SparseStreams& streams,
                         bool& endsWalk) {
  // Set on each call, so a value left from an earlier call cannot end the caller's walk.
  endsWalk = false;
  // The walk needs at least one tag from deviceStreams up to, but not including, openedStreams.
  // With 16 and 32 it takes tags 16 to 31; with 16 and 16 there is none, and the caller is told to
  // stop through endsWalk.
  if (streams.openedStreams <= streams.deviceStreams) {
    log.Warning("This host does not support enough streams to test Sparse Tag support on this device\n");
    endsWalk = true;
    return kAbortBit;
  }
  RETURN_CODE all = 0;
  // Counted in 32 bits and narrowed afterwards: a 16-bit counter would wrap to 0 and never reach a
  // bound of 65536.
  for (uint32_t t = streams.deviceStreams; t < streams.openedStreams; ++t) {
    const auto tag = static_cast<uint16_t>(t);
    // Asked for anew with each tag, since the pipes depend on it.
    const TagPipes p = streams.pipesOf(tag);
    log.Info("\nTag = %d\n", tag);
    log.Info("1) CIU -> Data-out -> SIU\n");
    uint32_t size = 0;
    // Not tested here. A failed read goes into the write exchange, which returns it, and that ends
    // the walk.
    const RETURN_CODE known = streams.blockSize(size);
    if (Failed(SparseWriteExchangeSS(log, pipes, p, tag, known, size))) return all | kFailed;
    log.Info("\n2) CIU -> Data-in -> SIU\n");
    if (Failed(SparseReadExchangeSS(log, pipes, p, tag))) return all | kFailed;
    log.Info("\n3) TMIU -> RIU\n");
    const RETURN_CODE rc = SparseTaskManagementExchangeSS(log, pipes, p, tag);
    // Only the task management codes are gathered. The write and read exchanges add nothing unless
    // they fail, and then just kFailed.
    all |= rc;
    if (Failed(rc)) break;
  }
  return all;
}

}  // namespace uas
