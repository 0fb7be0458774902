// The device identification tests over the pipe seam.
#include "scsitests/device_id_tests.h"

#include <algorithm>
#include <span>
#include <vector>

#include "scsitests/data_transfer.h"
#include "scsitests/frame.h"
#include "scsitests/interface.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReportLuns = 0xA0;
constexpr uint8_t kDeviceIdentificationPage = 0x83;
// The allocation length sent to the device equals the size of the record's page buffer, so the
// request does not ask for more than fits.
constexpr uint16_t kPageAllocation = LunVpdRecord::kPageSize;
constexpr uint32_t kPageHeader = 4;
// REPORT LUNS data starts with a 4-byte list length and 4 reserved bytes; the 8-byte LUN entries
// follow.
constexpr uint32_t kReportLunsHeader = 8;
constexpr uint32_t kLunEntry = 8;
constexpr uint8_t kNaaType = 3;
constexpr uint32_t kPostingPauseMs = 1;
// The Read Ready IU of the reading before and after the power cycle comes
// within 5 s of its read, or the transfer ends.
constexpr uint32_t kReadReadyTimeoutMs = 5000;
constexpr uint32_t kMinimumData = 8;
// _USB_DEVICE_SPEED of the streamed exchanges (the checks take any but 2 so).
constexpr uint32_t kSuperSpeed = 3;

// Indexed from 0. Even entries send the CIU before reading the RRIU, and the first two take data
// before the SIU. HsPhases derives its order from the same two facts, so titles and code must
// change together.
const char* const kHsTitles[] = {"\n1) CIU -> RRIU -> Data -> SIU\n", "\n2) RRIU -> CIU -> Data -> SIU\n",
                                 "\n3) CIU -> RRIU -> SIU -> Data\n", "\n4) RRIU -> CIU -> SIU -> Data\n"};

enum class Unit : uint8_t { Command, Data, Sense };
struct SsOrdering {
  const char* title;
  Unit order[3];
};
// Holds the six possible orders of three transfers. Callers number the orderings from 1, so entry
// 0 is ordering 1. The order array drives the postings, while the title is just logged.
const SsOrdering kSsOrderings[] = {
    {"1) CIU -> Data -> SIU\n", {Unit::Command, Unit::Data, Unit::Sense}},
    {"2) SIU -> Data -> CIU\n", {Unit::Sense, Unit::Data, Unit::Command}},
    {"3) SIU -> CIU -> Data\n", {Unit::Sense, Unit::Command, Unit::Data}},
    {"4) CIU -> SIU -> Data\n", {Unit::Command, Unit::Sense, Unit::Data}},
    {"5) Data -> SIU -> CIU\n", {Unit::Data, Unit::Sense, Unit::Command}},
    {"6) Data -> CIU -> SIU\n", {Unit::Data, Unit::Command, Unit::Sense}},
};

// The bytes are widened before shifting, since a top byte of 0x80 or more would not fit a signed
// int after a shift by 24. The bytes 00 00 00 10 give 16.
uint32_t BigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// A status read that takes any status IU whole, a Sense IU with its sense
// data included.
constexpr uint32_t kStatusIuReadLength = UAS_STATUS_BUFFER_SIZE;
using StatusIu = std::array<uint8_t, kStatusIuReadLength>;

// One transfer to start: where, into what, and its lines.
struct Posting {
  // The buffer is lent to the transfer and must stay in place until the slot has completed or been
  // cancelled. `announce` is logged before the attempt, `failure` when the posting itself fails.
  PipeRef pipe;
  uint8_t* buffer;
  uint32_t length;
  uint32_t slot;
  const char* announce;
  const char* failure;
};

// The transfers of one command: posted with a pause between them, awaited
// by phase, and whatever is still outstanding at the end cancelled and
// awaited without limit before the buffers go.
class Transfers {
 public:
  // Both references are kept, so the log and the services must outlive this object.
  Transfers(checkkit::CheckLog& log, const PipeServices& pipes) : log_(log), pipes_(pipes) {}
  // Runs on each way out of the scope, so an early return after a failed posting or a timeout
  // still ends the transfers already started.
  ~Transfers() { CancelOutstanding(pipes_, outstanding_); }
  // A copy would hold the same slots and cancel them a second time.
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Started (true), or its failure line logged.
  bool Post(const Posting& p) {
    // The pause falls between postings, not before the first. The count runs on across phases, so
    // the first posting of a second phase is also delayed.
    if (posted_ > 0) pipes_.sleep(kPostingPauseMs);
    ++posted_;
    log_.Info("%s", p.announce);
    if (Failed(pipes_.post(p.pipe, p.buffer, p.length, p.slot))) {
      log_.Error("%s", p.failure);
      return false;
    }
    // Recorded after a successful start, so the cancel does not touch a slot whose transfer was
    // refused.
    outstanding_.push_back(p.slot);
    return true;
  }
  // 0, or kWaitTimeout after logging `timeoutLine` (the transfers stay outstanding).
  RETURN_CODE Wait(std::span<const uint32_t> slots, const char* timeoutLine) {
    // This tells just whether the transfers ended in time. How each one ended is for Completed to
    // say.
    if (pipes_.waitAll(slots, kTransferTimeoutMs) == kWaitTimeout) {
      log_.Error("%s", timeoutLine);
      return kWaitTimeout;
    }
    // Slots that were waited for leave the list, so the destructor deals solely with transfers not
    // yet awaited.
    std::erase_if(outstanding_, [&](uint32_t s) { return std::find(slots.begin(), slots.end(), s) != slots.end(); });
    return 0;
  }
  // Whether the slot's transfer completed; its line ("CIU %s") when it failed.
  bool Completed(uint32_t slot, const char* format) {
    // Meaningful once the slot has ended. The format needs exactly one %s, which gets an empty
    // text when no codeText service is set.
    const RETURN_CODE code = pipes_.status(slot);
    if (!Failed(code)) return true;
    log_.Error(format, pipes_.codeText ? pipes_.codeText(code) : "");
    return false;
  }
  void Cancel() { CancelOutstanding(pipes_, outstanding_); }

 private:
  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  std::vector<uint32_t> outstanding_;
  uint32_t posted_ = 0;
};

// The units of one data-in command over the high-speed pipes.
struct HsUnits {
  // The transfers read and write these buffers directly, so the object has to outlive the
  // Transfers that uses it. `data` points to memory owned by the caller.
  CommandIu iu{};
  std::array<uint8_t, kReadyIuLength> ready{};
  std::array<uint8_t, kSenseIuReadLength> sense{};
  uint8_t* data = nullptr;
  uint32_t dataLength = 0;
};

struct PhaseOutcome {
  // Can hold findings from the Read Ready IU even when `received` is true, so callers merge it
  // with their own results.
  RETURN_CODE result = 0;
  bool received = false;  // data and Sense IU arrived: the checks may run
};

// The four transfers of a high-speed command in `ordering` (0-3): CIU and
// RRIU first and awaited, the Read Ready IU checked (its verdict kept), then
// data and SIU awaited.
PhaseOutcome HsPhases(checkkit::CheckLog& log, const PipeServices& pipes, Transfers& x, const HighSpeedPipes& hs,
                      uint32_t ordering, HsUnits& u, const char* secondTimeoutLine, bool announceSecondWait) {
  PhaseOutcome out;
  const Posting command{hs.command, u.iu.data(), kCommandIuLength, kCommandSlot, "Sending CIU\n",
                        "CIU transfer failed\n"};
  // The status pipe is read twice in one command. The Read Ready IU uses kExtraSlot and the Sense
  // IU kStatusSlot, which keeps the two outcomes apart.
  const Posting ready{hs.status, u.ready.data(), kReadyIuLength, kExtraSlot, "Receiving RRIU\n",
                      "RRIU transfer failed\n"};
  const Posting data{hs.dataIn, u.data, u.dataLength, kDataSlot, "Receiving data\n", "Data transfer failed\n"};
  const Posting sense{hs.status, u.sense.data(), kSenseIuReadLength, kStatusSlot, "Receiving SIU\n",
                      "SIU transfer failed\n"};
  // Ordering 2 is even and not below 2, so it runs CIU, RRIU, SIU, data, as the third title says.
  const bool commandFirst = ordering % 2 == 0;
  const bool dataFirst = ordering < 2;
  const Posting first[] = {commandFirst ? command : ready, commandFirst ? ready : command};
  for (const Posting& p : first)
    if (!x.Post(p)) return {kFailed, false};
  const uint32_t firstSlots[] = {kCommandSlot, kExtraSlot};
  if (x.Wait(firstSlots, "Timed out waiting for all transfers to complete\n") == kWaitTimeout)
    return {kWaitTimeout, false};
  // Both calls are made before either result is tested, so two failed transfers log two lines.
  // Joining them with && would hide the second.
  const bool commandDone = x.Completed(kCommandSlot, "CIU %s");
  const bool readyDone = x.Completed(kExtraSlot, "RRIU %s");
  if (!commandDone || !readyDone) return {kFailed, false};
  // A bad Read Ready IU does not stop the command. The verdict goes into the result and the data
  // phase still runs.
  out.result = CheckReadReadyIU(log, u.iu, u.ready, pipes.transferred(kExtraSlot));
  const Posting second[] = {dataFirst ? data : sense, dataFirst ? sense : data};
  // The second pair is posted after the first has completed and been judged, which is what
  // separates the two phases.
  for (const Posting& p : second)
    if (!x.Post(p)) return {out.result | kFailed, false};
  if (announceSecondWait) log.Info("Waiting for transfer completions\n");
  const uint32_t secondSlots[] = {kDataSlot, kStatusSlot};
  if (x.Wait(secondSlots, secondTimeoutLine) == kWaitTimeout) return {out.result | kWaitTimeout, false};
  const bool dataDone = x.Completed(kDataSlot, "Data %s");
  const bool senseDone = x.Completed(kStatusSlot, "SIU %s");
  if (!dataDone || !senseDone) return {out.result | kFailed, false};
  out.received = true;
  return out;
}

// A pipe counts as present when its handle is not null. These tests only read, so there is no
// handle behind the third flag and it is passed as true.
RETURN_CODE ReadPipesReady(checkkit::CheckLog& log, uint32_t speed, PipeRef command, PipeRef dataIn, PipeRef status) {
  return CheckReadPipes(log, speed, {command != nullptr, dataIn != nullptr, true, status != nullptr});
}

// The CDB starts at byte 16 of the Command IU, so bytes 17 to 20 are CDB bytes 1 to 4. The
// allocation length goes in high byte first: 512 becomes 0x02 0x00. These writes must follow
// BuildCommandIU, which fills in the unit.
void BuildDeviceIdInquiry(CommandIu& iu, uint16_t tag, uint16_t allocation) {
  (void)BuildCommandIU(iu, kInquiry, tag);
  iu[17] |= 0x01;  // EVPD
  iu[18] = kDeviceIdentificationPage;
  iu[19] = static_cast<uint8_t>(allocation >> 8);
  iu[20] = static_cast<uint8_t>(allocation);
}

// The REPORT LUNS data judged: its length against the LUN LIST LENGTH. The
// LUN count when the length fits it; nothing (and the result failed) when not.
std::optional<uint32_t> JudgeReportLuns(checkkit::CheckLog& log, const uint8_t* data, uint32_t length,
                                        RETURN_CODE& result) {
  log.Info("%ld bytes returned for this command\n", static_cast<long>(length));
  // Tested before the list length is read, since fewer than 8 bytes hold no complete header.
  if (length < kReportLunsHeader) {
    log.Line(TEST_STATUS_FAIL, "Invalid data length returned:  %ld\n", static_cast<long>(length));
    log.AssertUsb2(1259);
    result |= kFailed;
    return std::nullopt;
  }
  // The device gives the list length in bytes: 16 means 2 LUNs, and 24 bytes are then expected in
  // all. A remainder is dropped by the division.
  const uint32_t count = BigEndian32(data) / kLunEntry;
  log.Info("Device reported LUN Count: %d\n", static_cast<int>(count));
  log.Info("Expecting device to return 8 + %d * 8 bytes for this command\n", static_cast<int>(count));
  // Computed in 64 bits, because a huge list length from the device could push the sum past 32
  // bits.
  const uint64_t expected = kReportLunsHeader + uint64_t{kLunEntry} * count;
  // An exact match also ties the count to the bytes received, which the callers rely on when they
  // read one entry per LUN.
  if (length != expected) {
    log.Error("Expected %ld bytes of data returned for %d LUNs. \n", static_cast<long>(expected),
              static_cast<int>(count));
    log.Error("Device returned %ld bytes\n", static_cast<long>(length));
    log.AssertUsb2(1259);
    result |= kFailed;
    return std::nullopt;
  }
  return count;
}

// Entry 0 starts at byte 8 and entry 1 at byte 16. The index is not checked here and must be below
// the count JudgeReportLuns returned.
LunVpdRecord RecordOf(const uint8_t* reportLunsData, uint32_t index) {
  LunVpdRecord record;
  std::copy_n(reportLunsData + kReportLunsHeader + kLunEntry * index, record.lun.size(), record.lun.begin());
  return record;
}

// The function captures the services by reference, so it must not be kept longer than they live.
// The outcome of the refresh is ignored.
std::function<void()> RefreshOf(const PipeServices& pipes) {
  return [&pipes] { (void)Refreshed(pipes); };
}

}  // namespace

void LogLUN(checkkit::CheckLog& log, const char* prefix, const std::array<uint8_t, 8>& lun) {
  log.Info("%s %02x%02x %02x%02x %02x%02x %02x%02x\n", prefix != nullptr ? prefix : "LUN:  ", lun[0], lun[1], lun[2],
           lun[3], lun[4], lun[5], lun[6], lun[7]);
}

// Reads one LUN's page 0x83: record.lun selects the LUN, and the device writes straight into
// record.page. The ordering counts from 0 here. If the phases do not finish, record.received keeps
// its old value.
RETURN_CODE InquiryDeviceIdPageHS(checkkit::CheckLog& log, const PipeServices& pipes, uint16_t tag,
                                  const HighSpeedPipes& hs, LunVpdRecord& record, uint32_t ordering) {
  if (const RETURN_CODE ready = ReadPipesReady(log, kHighSpeed, hs.command, hs.dataIn, hs.status); ready < 0)
    return ready;
  HsUnits u;
  BuildDeviceIdInquiry(u.iu, tag, kPageAllocation);
  SetIULun(u.iu, record.lun);
  LogLUN(log, "\nSending Inquiry for LUN ", record.lun);
  u.data = record.page.data();
  u.dataLength = kPageAllocation;
  // Declared after the units, so it is destroyed first and outstanding transfers end while their
  // buffers still exist.
  Transfers x(log, pipes);
  PhaseOutcome got = HsPhases(log, pipes, x, hs, ordering, u, "Timed out waiting for all transfers to complete\n", true);
  if (!got.received) return got.result;
  const uint32_t length = pipes.transferred(kDataSlot);
  // A short answer leaves record.received untouched but does not end the check: the Sense IU below
  // is still judged.
  if (length < kMinimumData) {
    log.Error("%ld data bytes transferred, expected at least %ld\n", static_cast<long>(length),
              static_cast<long>(kMinimumData));
    got.result |= kFailed;
  } else {
    record.received = length;
  }
  return got.result | CheckSenseIU(log, u.iu, u.sense, kHighSpeed, CommandKind::DataIn);
}

// Runs REPORT LUNS in the given ordering, then the page inquiry for each reported LUN in the same
// ordering, and hands the collected pages to CheckDeviceIdPages. The next step depends on the LUN
// count, so a count that does not fit the data ends the run.
RETURN_CODE VerifyDesignatorsInOrderingHS(checkkit::CheckLog& log, const PipeServices& pipes, const HighSpeedPipes& hs,
                                          uint32_t ordering) {
  std::array<uint8_t, kReportLunsLength> data{};
  if (const RETURN_CODE refreshed = Refreshed(pipes); refreshed < 0) return refreshed;
  if (const RETURN_CODE ready = ReadPipesReady(log, kHighSpeed, hs.command, hs.dataIn, hs.status); ready < 0)
    return ready;
  HsUnits u;
  (void)BuildCommandIU(u.iu, kReportLuns, 1);
  u.data = data.data();
  u.dataLength = kReportLunsLength;
  log.Info("%s", kHsTitles[ordering % 4]);
  RETURN_CODE result = 0;
  {
    // The inner block ends this command's transfers before the inquiries below reuse the same
    // slots.
    Transfers x(log, pipes);
    const PhaseOutcome got =
        HsPhases(log, pipes, x, hs, ordering % 4, u, "Did not receive signal for completion of transfers\n", false);
    if (!got.received) return got.result;
    result = got.result | CheckSenseIU(log, u.iu, u.sense, kHighSpeed, CommandKind::DataIn);
  }
  if (result < 0) return result;
  // JudgeReportLuns adds its failure to `result` itself, so the early return below already carries
  // it.
  const std::optional<uint32_t> count = JudgeReportLuns(log, data.data(), pipes.transferred(kDataSlot), result);
  if (!count) return result;
  std::vector<LunVpdRecord> records;
  records.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    records.push_back(RecordOf(data.data(), i));
    // REPORT LUNS used tag 1, so the inquiries take 2, 3, 4 and so on, one per LUN.
    const RETURN_CODE rc =
        InquiryDeviceIdPageHS(log, pipes, static_cast<uint16_t>(2 + i), hs, records.back(), ordering % 4);
    result |= rc;
    // A negative code ends the run without the page checks; other findings are kept while the next
    // LUN is read.
    if (rc < 0) return result;
  }
  return result | CheckDeviceIdPages(log, records, RefreshOf(pipes));
}

namespace {

// The three transfers of one command over the streams of a tag, in the
// ordering's order; false when one could not start (the rest are skipped).
bool PostStreamed(Transfers& x, const SsOrdering& ordering, const Posting& command, const Posting& data,
                  const Posting& sense) {
  for (const Unit unit : ordering.order) {
    // The arguments are named by role, and the ordering alone decides which is posted next.
    const Posting& p = unit == Unit::Command ? command : unit == Unit::Data ? data : sense;
    // Transfers started before the failure stay outstanding and are left to the destructor of `x`.
    if (!x.Post(p)) return false;
  }
  return true;
}

// The wait for the three transfers and their completions.
RETURN_CODE AwaitStreamed(checkkit::CheckLog& log, Transfers& x) {
  log.Info("Waiting for transfer completion...\n");
  const uint32_t slots[] = {kCommandSlot, kDataSlot, kStatusSlot};
  if (x.Wait(slots, "Timed out waiting for all transfers to complete\n") == kWaitTimeout) return kWaitTimeout;
  // The three results are fetched before they are combined, so each failed transfer gets its own
  // line.
  const bool command = x.Completed(kCommandSlot, "CIU %s");
  const bool data = x.Completed(kDataSlot, "Data %s");
  const bool sense = x.Completed(kStatusSlot, "SIU %s");
  return command && data && sense ? 0 : kFailed;
}

// There is no Read Ready buffer here: over streams the three transfers are posted together without
// waiting for a go-ahead.
struct SsUnits {
  CommandIu iu{};
  std::array<uint8_t, kSenseIuReadLength> sense{};
};

Posting CommandPosting(PipeRef pipe, CommandIu& iu) {
  return {pipe, iu.data(), kCommandIuLength, kCommandSlot, "Sending CIU\n", "CIU transfer failed\n"};
}
Posting DataPosting(PipeRef pipe, uint8_t* data, uint32_t length) {
  return {pipe, data, length, kDataSlot, "Receiving data\n", "Data transfer failed\n"};
}
// Taking the array by its exact type ties the buffer size to the length posted.
Posting SensePosting(PipeRef pipe, std::array<uint8_t, kSenseIuReadLength>& sense) {
  return {pipe, sense.data(), kSenseIuReadLength, kStatusSlot, "Receiving SIU\n", "SIU transfer failed\n"};
}

// One ordering of SS_06: REPORT LUNS, each LUN's page, the page checks.
RETURN_CODE VerifyOrderingSS(checkkit::CheckLog& log, const PipeServices& pipes, const StreamSource& streams,
                             CTagCounter& tags, uint32_t ordering) {
  std::array<uint8_t, kReportLunsLength> data{};
  // The slots are shared by successive commands, so they are reset before this one uses them.
  for (const uint32_t slot : {kCommandSlot, kDataSlot, kStatusSlot}) pipes.reset(slot);
  (void)tags.NextTag();
  // Fetched after NextTag has moved the counter on, and used for both the Command IU and the
  // choice of streams.
  const uint16_t tag = tags.GetTag();
  SsUnits u;
  (void)BuildCommandIU(u.iu, kReportLuns, tag);
  // The tag selects the stream, so the status and data pipes are looked up anew for each command.
  // A source without the function gives null, which ReadPipesReady then judges.
  const PipeRef status = streams.status ? streams.status(tag) : nullptr;
  const PipeRef dataIn = streams.dataIn ? streams.dataIn(tag) : nullptr;
  if (const RETURN_CODE ready = ReadPipesReady(log, kSuperSpeed, streams.command, dataIn, status); ready < 0) return ready;
  log.Info("\ntag = %d\n", tag);
  // The ordering must be 1 to 6, as the index is not checked or wrapped here.
  log.Info("%s", kSsOrderings[ordering - 1].title);
  RETURN_CODE result = 0;
  {
    // Everything the transfers point to is declared outside this block, so it is still there when
    // the block's end cancels what is outstanding.
    Transfers x(log, pipes);
    if (!PostStreamed(x, kSsOrderings[ordering - 1], CommandPosting(streams.command, u.iu),
                      DataPosting(dataIn, data.data(), kReportLunsLength), SensePosting(status, u.sense)))
      return kFailed;
    result = AwaitStreamed(log, x);
    if (result < 0) return result;
  }
  // The Sense IU is judged before the data, and a negative verdict ends the ordering without
  // looking at the LUN list.
  result |= CheckSenseIU(log, u.iu, u.sense, kSuperSpeed, CommandKind::DataIn);
  if (result < 0) return result;
  const uint32_t length = pipes.transferred(kDataSlot);
  // Kept apart from `result` because its code is passed on in one case only, that of data shorter
  // than the header.
  RETURN_CODE judged = 0;
  const std::optional<uint32_t> count = JudgeReportLuns(log, data.data(), length, judged);
  // Too short ends the test's orderings; a length that does not fit the
  // count is written (its assertion fails the test) and the next ordering runs.
  if (length < kReportLunsHeader) return result | judged;
  if (!count) return result;
  log.Info("\nSending an Inquiry Command for each LUN reported\n");
  std::vector<LunVpdRecord> records;
  records.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    (void)tags.NextTag();
    // The tag was advanced just before, so each inquiry runs on a tag, and so on streams, of its
    // own.
    records.push_back(RecordOf(data.data(), i));
    const RETURN_CODE rc = InquiryDeviceIdPageSS(log, pipes, tags.GetTag(), streams, records.back(), ordering);
    result |= rc;
    if (rc < 0) return result;
  }
  return result | CheckDeviceIdPages(log, records, RefreshOf(pipes));
}

}  // namespace

// Posts the command, data and sense transfers of one inquiry together in the given order and waits
// once for them. The page lands directly in the record. Unlike the high-speed version it sets
// record.received in each case where the pipes were ready, also for short data.
RETURN_CODE InquiryDeviceIdPageSS(checkkit::CheckLog& log, const PipeServices& pipes, uint16_t tag,
                                  const StreamSource& streams, LunVpdRecord& record, uint32_t ordering) {
  SsUnits u;
  BuildDeviceIdInquiry(u.iu, tag, kPageAllocation);
  SetIULun(u.iu, record.lun);
  const PipeRef status = streams.status ? streams.status(tag) : nullptr;
  const PipeRef dataIn = streams.dataIn ? streams.dataIn(tag) : nullptr;
  LogLUN(log, "\nSending Inquiry for LUN ", record.lun);
  if (const RETURN_CODE ready = ReadPipesReady(log, kSuperSpeed, streams.command, dataIn, status); ready < 0) return ready;
  log.Info("tag = %d\n", tag);
  for (const uint32_t slot : {kCommandSlot, kDataSlot, kStatusSlot}) pipes.reset(slot);
  Transfers x(log, pipes);
  // A failed posting skips the rest of the postings, the wait and the Sense
  // IU check; the record then holds no byte.
  const bool posted = PostStreamed(x, kSsOrderings[(ordering - 1) % 6], CommandPosting(streams.command, u.iu),
                                   DataPosting(dataIn, record.page.data(), kPageAllocation), SensePosting(status, u.sense));
  RETURN_CODE result = posted ? AwaitStreamed(log, x) : kFailed;
  // The slot's byte count is read just when the data posting is known to have started; otherwise
  // the length is 0 and the minimum check below fails.
  const uint32_t length = posted ? pipes.transferred(kDataSlot) : 0;
  record.received = length;
  if (length < kMinimumData) {
    log.Error("%ld data bytes transferred, expected at least %ld\n", static_cast<long>(length),
              static_cast<long>(kMinimumData));
    result |= kFailed;
  }
  // Without a complete set of postings no Sense IU was awaited, so there is none to judge.
  if (!posted) return result;
  return result | CheckSenseIU(log, u.iu, u.sense, kSuperSpeed, CommandKind::DataIn);
}

RETURN_CODE VerifyDesignatorsInOrderingsSS(checkkit::CheckLog& log, const PipeServices& pipes,
                                           const StreamSource& streams) {
  // One counter serves the six orderings, so tags run on from one ordering to the next instead of
  // starting over.
  CTagCounter tags(1, streams.maxTag);
  RETURN_CODE all = 0;
  // A negative result stops the loop. Other findings are collected and the next ordering still
  // runs.
  for (uint32_t ordering = 1; ordering <= 6 && all >= 0; ++ordering)
    all |= VerifyOrderingSS(log, pipes, streams, tags, ordering);
  return all;
}

namespace {

// The first NAA designator of the logical unit in a page of `received`
// bytes: its DESIGNATOR TYPE, or nothing.
std::optional<uint8_t> NaaDesignatorType(std::span<const uint8_t> page, uint32_t received) {
  // Three limits apply: the buffer size, the bytes received and the page length. With 12 bytes
  // received and a page length of 32, the list searched is the 8 bytes behind the header.
  const uint32_t inBuffer = std::min<uint32_t>(received, static_cast<uint32_t>(page.size()));
  // At 4 bytes or fewer there is no list. The test also keeps the subtraction below from wrapping.
  if (inBuffer <= kPageHeader) return std::nullopt;
  const uint32_t pageLength = static_cast<uint32_t>(page[2] << 8 | page[3]);
  const std::span<const uint8_t> list = page.subspan(kPageHeader, std::min(pageLength, inBuffer - kPageHeader));
  const std::optional<size_t> at = FindDesignator(list, kNaaType, 0);
  if (!at) return std::nullopt;
  return static_cast<uint8_t>(list[*at + 1] & 0x0F);
}

}  // namespace

// Posts in a fixed order: CIU, at high speed the RRIU, then data and SIU. It tracks outstanding
// slots itself instead of using Transfers, so each early return after a posting has to go through
// a path that cancels or clears them. `naaType` is written only when a designator was found.
RETURN_CODE ReadNAADesignatorType(checkkit::CheckLog& log, const PipeServices& pipes, uint32_t speed,
                                  const HighSpeedPipes& p, uint8_t& naaType) {
  const bool highSpeed = speed == kHighSpeed;
  if (const RETURN_CODE ready = ReadPipesReady(log, speed, p.command, p.dataIn, p.status); ready < 0) return ready;
  CommandIu iu{};
  (void)BuildCommandIU(iu, kInquiry, 1);
  iu[17] |= 0x01;  // EVPD; the allocation length stays the builder's 224
  iu[18] = kDeviceIdentificationPage;
  std::array<uint8_t, LunVpdRecord::kPageSize> page{};
  std::array<uint8_t, kReadyIuLength> ready{};
  std::array<uint8_t, kSenseIuReadLength> sense{};
  for (const uint32_t slot : {kCommandSlot, kExtraSlot, kDataSlot, kStatusSlot}) pipes.reset(slot);
  std::vector<uint32_t> outstanding;
  // On failure this logs the code and cancels whatever was started before, so callers can return
  // at once. The failure text needs one %08X for the code.
  const auto post = [&](PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot, const char* failure,
                        uint32_t timeoutMs = kTransferTimeoutMs) {
    const RETURN_CODE rc = pipes.postWithin(pipe, buffer, length, slot, timeoutMs);
    if (Failed(rc)) {
      log.Error(failure, static_cast<uint32_t>(rc));
      CancelOutstanding(pipes, outstanding);
    } else {
      outstanding.push_back(slot);
    }
    return rc;
  };
  const auto timedOut = [&] {
    log.Error("Timed out waiting for all transfers to complete\n");
    CancelOutstanding(pipes, outstanding);
    return kWaitTimeout;
  };
  const auto codeText = [&](uint32_t slot) { return pipes.codeText ? pipes.codeText(pipes.status(slot)) : ""; };
  log.Info("Sending CIU\n");
  // Nothing else is outstanding at this point, so a refused command has nothing to cancel.
  if (Failed(post(p.command, iu.data(), kCommandIuLength, kCommandSlot, "CIU transfer failed. (Status = 0x%08X)")))
    return kFailed;
  if (highSpeed) {
    pipes.sleep(kPostingPauseMs);
    log.Info("Receiving RRIU\n");
    // This read carries a time limit of its own, while the other transfers use the default.
    if (Failed(post(p.status, ready.data(), kReadyIuLength, kExtraSlot, "RRIU transfer failed. (Status = 0x%08X)",
                    kReadReadyTimeoutMs)))
      return kFailed;
    log.Info("Waiting for CIU and RRIU completion...\n");
    const uint32_t first[] = {kCommandSlot, kExtraSlot};
    if (pipes.waitAll(first, kTransferTimeoutMs) == kWaitTimeout) return timedOut();
    // The two slots have ended. Clearing them keeps the later wait and any later cancel to the
    // data and sense transfers.
    outstanding.clear();
    // The CIU is looked at before the RRIU, and the first failure returns that transfer's own code
    // rather than a general one.
    for (const auto& [slot, format] : {std::pair{kCommandSlot, "CIU %s"}, std::pair{kExtraSlot, "RRIU %s"}}) {
      if (const RETURN_CODE code = pipes.status(slot); Failed(code)) {
        log.Error(format, codeText(slot));
        return code;
      }
    }
    // Its findings are written; the reading goes on whatever they are.
    (void)CheckReadReadyIU(log, iu, ready, pipes.transferred(kExtraSlot));
  }
  pipes.sleep(kPostingPauseMs);
  log.Info("Receiving data\n");
  if (const RETURN_CODE rc = post(p.dataIn, page.data(), LunVpdRecord::kPageSize, kDataSlot,
                                  "Data transfer failed. (Status = 0x%08X)");
      Failed(rc))
    return rc;
  pipes.sleep(kPostingPauseMs);
  log.Info("Receiving SIU\n");
  if (const RETURN_CODE rc = post(p.status, sense.data(), kSenseIuReadLength, kStatusSlot,
                                  "SIU transfer failed. (Status = 0x%08X)");
      Failed(rc))
    return rc;
  log.Info("Waiting for transfer completion...\n");
  // Waits for whatever is still listed: data and sense at high speed, and the command as well at
  // other speeds, where it has not been awaited before.
  if (pipes.waitAll(outstanding, kTransferTimeoutMs) == kWaitTimeout) return timedOut();
  outstanding.clear();
  // The high-speed path has already judged the CIU. These three lines only log; the Sense IU and
  // the page are examined all the same.
  if (!highSpeed && Failed(pipes.status(kCommandSlot))) log.Error("CIU %s", codeText(kCommandSlot));
  if (Failed(pipes.status(kDataSlot))) log.Error("Data %s", codeText(kDataSlot));
  if (Failed(pipes.status(kStatusSlot))) log.Error("SIU %s", codeText(kStatusSlot));
  RETURN_CODE result = CheckSenseIU(log, iu, sense, speed, CommandKind::DataIn);
  const uint32_t length = pipes.transferred(kDataSlot);
  // The page length leaves out the 4 header bytes: bytes 2 and 3 of 0x00 0x24 mean 40 bytes
  // expected.
  const uint32_t expected = static_cast<uint32_t>(page[2] << 8 | page[3]) + kPageHeader;
  if (length != expected) {
    log.Line(TEST_STATUS_FAIL, "%d bytes read from device.  Should have read %d bytes.", static_cast<int>(length),
             static_cast<int>(expected));
    // Replaces the Sense IU verdict rather than adding to it. The search for the designator still
    // goes ahead with the bytes that came.
    result = kPageLengthWrong;
  }
  const std::optional<uint8_t> type = NaaDesignatorType(page, length);
  if (!type) {
    log.Error("Did not find NAA Specific Descriptor (descriptor type 3) in data returned\n");
    log.AssertUsb2(1254);
    // Returned in place of `result`, so a missing designator outranks an earlier length or sense
    // finding.
    return kNoNaaDesignator;
  }
  naaType = *type;
  return result;
}

RETURN_CODE PowerCycleDevice(checkkit::CheckLog& log, const PowerCycleServices& services) {
  // Starts as false, so a question that leaves it unset counts as a refusal.
  bool ok = false;
  const RETURN_CODE asked = services.ask(
      "1) Please unplug and power off the device.\n2) Please plug in and power on the device.\n3) Click OK after "
      "the power cycle is complete.\n",
      ok);
  // A failed prompt and a declined one are logged differently, but callers get the same
  // kUserAbort.
  if (Failed(asked)) {
    log.AbortLine("User failed to power cycle the device.");
    return kUserAbort;
  }
  if (!ok) {
    log.AbortLine("User aborted test.\n\n");
    return kUserAbort;
  }
  // Reached only after a confirmed power cycle. The code is returned as it is, whether negative or
  // not, and a negative one is logged first.
  const RETURN_CODE found = services.reEnumerate();
  if (found < 0)
    log.Error("Unable to re-enumerate device after reconnect. (Status = 0x%08X)", static_cast<uint32_t>(found));
  return found;
}

// The order of the four steps is fixed, and a negative code from one of them skips the rest and is
// returned as it is. Non-negative codes of the first three steps are not passed on; the second
// reading's code is.
RETURN_CODE CompareNaaAcrossPowerCycle(checkkit::CheckLog& log, const NaaAcrossPowerCycle& steps) {
  uint8_t before = 0;
  if (const RETURN_CODE rc = steps.readBefore(before); rc < 0) return rc;
  if (const RETURN_CODE rc = steps.powerCycle(); rc < 0) return rc;
  if (const RETURN_CODE rc = steps.reopen(); rc < 0) return rc;
  uint8_t after = 0;
  const RETURN_CODE read = steps.readAfter(after);
  if (read < 0) return read;
  if (before != after) {
    log.Error("Designator Type does not match after power cycle\n");
    log.Error("before = 0x%0x  after = 0x%0x", before, after);
    log.AssertUsb2(1254);
    // Findings of the second reading are kept alongside the mismatch.
    return read | kFailed;
  }
  log.Info("Designator Type = 0x%X matches after power cycle\n", after);
  return read;
}

// Counts orderings from 0 and wraps, so 4 gives the first title again.
const char* HighSpeedOrderingTitle(uint32_t ordering) { return kHsTitles[ordering % 4]; }

namespace {

constexpr uint32_t kStandardInquiryLength = 224;

// The standard INQUIRY data judged after a GOOD exchange: its version
// descriptors against the device type, then the CMDQUE bit (byte 7, bit 1).
RETURN_CODE JudgeCmdQue(checkkit::CheckLog& log, std::span<const uint8_t> inquiry, const char* clearLine) {
  // The data must hold at least 8 bytes, since byte 7 is read without a check; both callers pass
  // the full 224-byte buffer.
  RETURN_CODE result = 0;
  // A mismatch is noted and the CMDQUE bit is still tested, so the result can be a failure even
  // when the bit is set.
  if (!VersionDescriptorsMatch(inquiry)) {
    log.Info("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n");
    log.AssertUsb2(1256);
    result |= kFailed;
  }
  if ((inquiry[7] & 0x02) != 0) {
    log.Info("The CMDQUE bit is set to 1 in the Inquiry Data\n");
    return result;
  }
  log.Info("%s", clearLine);
  log.AssertUsb2(1255);
  return result | kFailed;
}

// A standard INQUIRY for LUN 0 with every reserved field of its unit set.
void BuildReservedInquiry(checkkit::CheckLog& log, CommandIu& iu, uint16_t tag, bool logTag) {
  log.Info("Creating Inquiry CIU\n");
  (void)BuildCommandIU(iu, kInquiry, tag);
  if (logTag) log.Info("tag = %d\n", tag);
  // Applied last, because BuildCommandIU fills in the unit that this call then alters.
  SetReservedFields(iu);
}

}  // namespace

// Same four transfers as HsPhases, but the ordering counts from 1 here, and the status reads are
// larger so that they can take a Sense IU in place of the Read Ready IU.
RETURN_CODE InquiryCmdQueHS(checkkit::CheckLog& log, const PipeServices& pipes, const HighSpeedPipes& hs,
                            uint32_t ordering, uint16_t tag) {
  std::array<uint8_t, kStandardInquiryLength> data{};
  if (const RETURN_CODE refreshed = Refreshed(pipes); refreshed < 0) return refreshed;
  if (const RETURN_CODE ready = ReadPipesReady(log, kHighSpeed, hs.command, hs.dataIn, hs.status); ready < 0)
    return ready;
  HsUnits u;
  BuildReservedInquiry(log, u.iu, tag, true);
  Transfers x(log, pipes);
  // A device that refuses the reserved fields answers with its Sense IU
  // where the Read Ready IU would come: the first read takes any status IU.
  StatusIu announce{};
  const Posting command{hs.command, u.iu.data(), kCommandIuLength, kCommandSlot, "Sending CIU\n",
                        "CIU transfer failed\n"};
  const Posting ready{hs.status, announce.data(), kStatusIuReadLength, kExtraSlot, "Receiving RRIU\n",
                      "RRIU transfer failed\n"};
  // Counting from 1 turns the parity round: odd orderings send the CIU first. Ordering 3 runs CIU,
  // RRIU, SIU, data.
  const bool commandFirst = ordering % 2 == 1;
  for (const Posting& p : {commandFirst ? command : ready, commandFirst ? ready : command})
    if (!x.Post(p)) return kFailed;
  log.Info("Waiting for CIU and RRIU completion...\n");
  const uint32_t first[] = {kCommandSlot, kExtraSlot};
  // A timeout is not returned at once. The completion lines are logged first, and the timeout code
  // stays in `result`.
  RETURN_CODE result = x.Wait(first, "Timed out waiting for all transfers to complete\n");
  const bool commandDone = x.Completed(kCommandSlot, "CIU %s");
  const bool readyDone = x.Completed(kExtraSlot, "RRIU %s");
  if (!commandDone || !readyDone) return result | kFailed;
  // A command that ends without data (refused) has no data phase: its Sense
  // IU is judged as it is.
  if (result >= 0 && announce[0] == kSenseIuId)
    return kFailed | CheckSenseIU(log, u.iu, announce, kHighSpeed, CommandKind::DataIn);
  // Its findings are written; they do not change the exchange's result.
  (void)CheckReadReadyIU(log, u.iu, announce, pipes.transferred(kExtraSlot));
  StatusIu sense{};
  const Posting dataRead{hs.dataIn, data.data(), kStandardInquiryLength, kDataSlot, "Receiving data\n",
                         "Data transfer failed\n"};
  const Posting senseRead{hs.status, sense.data(), kStatusIuReadLength, kStatusSlot, "Receiving SIU\n",
                          "SIU transfer failed\n"};
  const bool dataFirst = ordering <= 2;
  for (const Posting& p : {dataFirst ? dataRead : senseRead, dataFirst ? senseRead : dataRead})
    if (!x.Post(p)) return result | kFailed;
  // After the first wait timed out the reads are posted, then cancelled unchecked.
  if (result < 0) return result;
  log.Info("Waiting for Data and SIU completion...\n");
  const uint32_t second[] = {kDataSlot, kStatusSlot};
  // Here a timeout does return at once, and the destructor of `x` cancels the two reads.
  if (x.Wait(second, "Timed out waiting for all transfers to complete\n") == kWaitTimeout) return kWaitTimeout;
  const bool senseDone = x.Completed(kStatusSlot, "SIU %s");
  const bool dataDone = x.Completed(kDataSlot, "Data %s");
  if (!senseDone || !dataDone) return kFailed;
  // Overwrites `result`, which is known to be non-negative at this point.
  result = CheckSenseIU(log, u.iu, sense, kHighSpeed, CommandKind::DataIn);
  // The inquiry data is judged whatever the Sense IU check found, and both verdicts are merged.
  return result | JudgeCmdQue(log, data, "The CMDQUE bit is not set to 1 in the Inquiry Data\n");
}

// The stream pipes arrive already chosen, and the command uses the fixed tag 1, so the caller has
// to pass the streams that belong to that tag. One ordering is run: CIU, data, SIU.
RETURN_CODE InquiryCmdQueSS(checkkit::CheckLog& log, const PipeServices& pipes, const HighSpeedPipes& streams) {
  std::array<uint8_t, kStandardInquiryLength> data{};
  if (const RETURN_CODE refreshed = Refreshed(pipes); refreshed < 0) return refreshed;
  if (const RETURN_CODE ready = ReadPipesReady(log, kSuperSpeed, streams.command, streams.dataIn, streams.status);
      ready < 0)
    return ready;
  CommandIu iu{};
  BuildReservedInquiry(log, iu, 1, false);
  Transfers x(log, pipes);
  (void)Refreshed(pipes);
  // Room for the sense data of a refused command.
  StatusIu sense{};
  const Posting senseRead{streams.status, sense.data(), kStatusIuReadLength, kStatusSlot, "Receiving SIU\n",
                          "SIU transfer failed\n"};
  if (!PostStreamed(x, kSsOrderings[0], CommandPosting(streams.command, iu),
                    DataPosting(streams.dataIn, data.data(), kStandardInquiryLength), senseRead))
    return kFailed;
  (void)Refreshed(pipes);
  log.Info("Waiting for transfer completions...\n");
  const uint32_t slots[] = {kCommandSlot, kDataSlot, kStatusSlot};
  // After a timeout the code goes on to log how each transfer stands before it returns.
  RETURN_CODE result = x.Wait(slots, "Timed out waiting for all transfers to complete\n");
  if (result == kWaitTimeout) {
    log.AssertUsb2(1236);
    log.AssertUsb2(1237);
  }
  (void)Refreshed(pipes);
  const bool command = x.Completed(kCommandSlot, "CIU %s");
  const bool dataDone = x.Completed(kDataSlot, "Data %s");
  const bool senseDone = x.Completed(kStatusSlot, "SIU %s");
  // Added to a possible timeout code, so the comparison with kWaitTimeout below sees the combined
  // value.
  if (!command || !dataDone || !senseDone) result |= kFailed;
  // A refused command moves no data: its Sense IU still tells why.
  if (result < 0 && result != kWaitTimeout && command && senseDone)
    return result | CheckSenseIU(log, iu, sense, kSuperSpeed, CommandKind::DataIn);
  if (result < 0) return result;
  // Reached when the three transfers completed and `result` is not negative, so the Sense IU
  // verdict can replace it before the CMDQUE verdict is added.
  result = CheckSenseIU(log, iu, sense, kSuperSpeed, CommandKind::DataIn);
  result |= JudgeCmdQue(log, data, "6.4.2: Received data's CMDQUE field is not set to 1\n");
  (void)Refreshed(pipes);
  return result;
}

}  // namespace uas
