// The commands-cleared exchanges over the pipe seam.
#include "scsitests/commands_cleared.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Runs an INQUIRY with its command, data and status transfers started in different orders, and
// accepts as answer GOOD or a unit attention with the commands-cleared sense code. Each order is a
// table of steps; a runner walks it and hands the transfers to a `Pieces` object, which owns the
// buffers and the list of pending slots, then waits, reads the completions and judges the Sense
// IU. At SuperSpeed one `Pieces` and one Command IU serve all orders, while at high speed each
// order gets its own and the Ready IU is checked before data and status are started.
constexpr uint8_t kClearedInquiry = 0x12;
constexpr uint32_t kInquiryLength = 224;
// The sense data starts at byte 16 of the Sense IU, so its byte n is `siu[16 + n]`: the sense key
// at 18, the additional codes at 28 and 29.
constexpr uint32_t kClearedSenseHeader = 16;
constexpr int kClearedFixedSense = 18;
constexpr uint8_t kClearedUnitAttention = 0x06;
constexpr uint8_t kCommandsClearedAsc = 0x2F;
constexpr uint8_t kCommandsClearedAscq = 0x02;
constexpr uint32_t kSuperSpeedSpeed = 3;
constexpr uint32_t kReadyRead = 4;

// `Pause` and `Pair` are not transfers. `Pair` waits for the command and the Ready IU and is
// handled only by `CommandsClearedHS`; in a SuperSpeed order it would reach the default case of
// `Submit` and post a Ready IU read.
enum class Piece : uint8_t { Ciu, Data, Siu, Rriu, Pause, Pair };

struct Step {
  Piece piece;
  uint32_t pauseMs = 0;
  const char* line = nullptr;  // SuperSpeed: info before the submission
};

constexpr Step P(uint32_t ms) { return {Piece::Pause, ms}; }
constexpr Step kCiu{Piece::Ciu};
constexpr Step kData{Piece::Data};
constexpr Step kSiu{Piece::Siu};
constexpr Step kRriu{Piece::Rriu};
constexpr Step kPairCheck{Piece::Pair};

struct Order {
  const char* line;
  std::vector<Step> steps;
};

const std::array<Order, kCommandsClearedOrdersSS>& SuperSpeedOrders() {
  static const std::array<Order, kCommandsClearedOrdersSS> orders = {{
      {"1) CIU -> Data-in -> SIU\n", {kCiu, P(100), kData, P(100), kSiu}},
      {"2) SIU -> Data-in -> CIU\n", {kSiu, P(100), kData, P(100), kCiu}},
      {"3) SIU -> CIU -> Data-in\n", {kSiu, P(100), kCiu, P(100), kData}},
      {"4) CIU -> SIU -> Data-in\n", {kCiu, P(1), {Piece::Siu, 0, "Receiving SIU\n"}, P(100), kData}},
      {"5) Data-in -> SIU -> CIU\n", {kData, P(100), kSiu, P(100), kCiu}},
      {"6) Data-in -> CIU -> SIU\n", {kData, P(100), kCiu, P(100), kSiu}},
  }};
  return orders;
}

const std::array<Order, kCommandsClearedOrdersHS>& HighSpeedOrders() {
  // In each order `kPairCheck` stands after the command and Ready IU steps and before `kSiu`: the
  // Ready IU and the Sense IU are read from the same pipe, so the first has to be collected before
  // the second is asked for.
  static const std::array<Order, kCommandsClearedOrdersHS> orders = {{
      {"\n1) CIU -> RRIU -> Data -> SIU\n", {kCiu, P(1), kRriu, kPairCheck, kData, P(500), kSiu}},
      {"\n2) RRIU -> CIU -> Data -> SIU\n", {kRriu, P(1), kCiu, kPairCheck, kData, P(500), kSiu}},
      {"\n3) CIU -> RRIU -> SIU -> Data\n", {kCiu, P(1), kRriu, kPairCheck, kSiu, P(500), kData}},
      {"\n4) RRIU -> CIU -> SIU -> Data\n", {kRriu, P(1), kCiu, kPairCheck, P(500), kSiu, P(1), kData}},
  }};
  return orders;
}

// The transfers of one body: its units and buffers, what is pending.
class Pieces {
 public:
  // Keeps references to the log and the services, which must outlive the object. No destructor
  // cancels anything, so a caller that has submitted a piece must reach `CancelPending` before the
  // object, and the buffers in it, are gone.
  Pieces(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef command, PipeRef dataIn, PipeRef status)
      : log_(log), pipes_(pipes), command_(command), dataIn_(dataIn), status_(status) {}

  CommandIu& Ciu() { return ciu_; }
  std::array<uint8_t, kInquiryLength>& DataBuffer() { return data_; }
  const std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>& Siu() const { return siu_; }
  uint32_t SiuLength() const { return pipes_.transferred(kStatusSlot); }
  bool Pending() const { return !pending_.empty(); }

  void ResetEvents() {
    for (uint32_t slot : {kCommandSlot, kDataSlot, kStatusSlot, kExtraSlot}) pipes_.reset(slot);
  }

  // Submits one piece; false (logged) when it does not start.
  bool Submit(Piece piece) {
    const char* failed = nullptr;
    RETURN_CODE rc = 0;
    uint32_t slot = kCommandSlot;
    switch (piece) {
      case Piece::Ciu:
        failed = "CIU transfer failed\n";
        // The assignment in the argument list also records the slot for the `push_back` below, so
        // the slot posted and the slot awaited cannot differ.
        rc = pipes_.post(command_, ciu_.data(), kCommandIuLength, slot = kCommandSlot);
        break;
      case Piece::Data:
        failed = "Data transfer failed\n";
        rc = pipes_.post(dataIn_, data_.data(), kInquiryLength, slot = kDataSlot);
        break;
      case Piece::Siu:
        failed = "SIU transfer failed\n";
        rc = pipes_.post(status_, siu_.data(), UAS_STATUS_BUFFER_SIZE, slot = kStatusSlot);
        break;
      default:
        failed = "RRIU transfer failed\n";
        rc = pipes_.post(status_, rriu_.data(), kReadyRead, slot = kExtraSlot);
        break;
    }
    if (Failed(rc)) {
      log_.Error("%s", failed);
      return false;
    }
    pending_.push_back(slot);
    return true;
  }

  // The line logged before a piece at high speed.
  static const char* LineOf(Piece piece) {
    switch (piece) {
      case Piece::Ciu: return "Sending CIU\n";
      case Piece::Data: return "Receiving data\n";
      case Piece::Siu: return "Receiving SIU\n";
      default: return "Receiving RRIU\n";
    }
  }

  // Waits for what is pending; false (logged) on a time-out, which leaves it pending.
  bool Await() {
    log_.Info("Waiting for transfer completions\n");
    // Only a time-out is told apart here; whether a transfer succeeded is read from its own status
    // by `CompletedWell`.
    if (pipes_.waitAll(pending_, kTransferTimeoutMs) == kWaitTimeout) {
      log_.Error("Timed out waiting for all transfers to complete\n");
      return false;
    }
    pending_.clear();
    return true;
  }

  // A failed completion of a slot logs its line; false then.
  bool CompletedWell(uint32_t slot, const char* format) {
    const RETURN_CODE rc = pipes_.status(slot);
    if (rc >= 0) return true;
    log_.Error(format, pipes_.codeText ? pipes_.codeText(rc) : "");
    return false;
  }

  // The Read Ready IU of the high-speed pair.
  RETURN_CODE CheckReadReady() { return CheckReadReadyIU(log_, ciu_, rriu_, pipes_.transferred(kExtraSlot)); }

  void CancelPending() { CancelOutstanding(pipes_, pending_); }

  void ZeroStatus() { siu_.fill(0); }
  void ZeroData(uint8_t value) { data_.fill(value); }

 private:
  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  PipeRef command_;
  PipeRef dataIn_;
  PipeRef status_;
  CommandIu ciu_{};
  std::array<uint8_t, kInquiryLength> data_{};
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> siu_{};
  std::array<uint8_t, kReadyRead> rriu_{};
  std::vector<uint32_t> pending_;
};

bool SameTag(const uint8_t* a, const uint8_t* b) { return a[2] == b[2] && a[3] == b[3]; }
// Big-endian length in bytes 14 and 15: 0x00 0x12 gives 0 << 8 | 18 = 18.
int LengthField(const std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>& siu) { return siu[14] << 8 | siu[15]; }
bool CommandsClearedSense(const std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>& siu) {
  return siu[28] == kCommandsClearedAsc && siu[29] == kCommandsClearedAscq;
}

// The SuperSpeed checks of one order's Sense IU; `end` set when the orders stop here.
RETURN_CODE JudgeSuperSpeed(checkkit::CheckLog& log, Pieces& p, bool& end) {
  const auto& siu = p.Siu();
  RETURN_CODE result = 0;
  if (siu[0] != kSenseIuId) {
    log.Error("6.3.5: IUID is not SENSE_IU_ID\n");
    log.AssertUsb2(1236);
    result |= kFailed;
  }
  if (!SameTag(siu.data(), p.Ciu().data())) {
    log.Error("6.3.5: Tags of SIU and CIU do not match\n");
    log.AssertUsb2(1227);
    result |= kFailed;
  }
  // A wrong ID or tag ends the orders, yet the status checks below still run so that their
  // findings are logged too.
  end = result < 0;
  const uint8_t status = siu[6];
  if (status != kStatusGood && status != kStatusCheckCondition) {
    log.Error("4.1: Status is not CHECK CONDITION or GOOD\n");
    log.AssertUsb2(1249);
    end = true;
    return result | kFailed;
  }
  // Signed arithmetic: 34 bytes read give 18, while a short transfer of 10 gives -6, which can
  // never equal the length field and so fails below instead of wrapping to a huge number.
  const int read = static_cast<int>(p.SiuLength()) - static_cast<int>(kClearedSenseHeader);
  log.Info("Checking SIU.  Sense Data length = %d, read %d bytes of data\n", LengthField(siu), read);
  if (read != LengthField(siu)) {
    log.Error("Sense Data length incorrect\n");
    end = true;
    return result | kFailed;
  }
  if (status == kStatusGood) {
    log.Info("SIU Status is GOOD\n");
    return result;
  }
  log.Info("SIU Status is CHECK_CONDITION\n");
  end = true;
  if (read != kClearedFixedSense) {
    log.Error("Status Data must be %d long\n", kClearedFixedSense);
    return result | kFailed;
  }
  if ((siu[18] & 0x0F) != kClearedUnitAttention) {
    log.Info("4.1: Sense key is not set to UNIT ATTENTION\n");
    log.AssertUsb2(1249);
    return result | kFailed;
  }
  if (!CommandsClearedSense(siu)) {
    log.Info("4.1: Additional sense code is not COMMANDS CLEARED BY DEVICE SERVER\n");
    log.AssertUsb2(1249);
    return result | kFailed;
  }
  // The expected unit attention takes back the `end` set above and lets the next order run, unless
  // the ID or the tag was already wrong.
  end = result < 0;
  return result;
}

// The high-speed checks of the order's Sense IU; all of them run.
RETURN_CODE JudgeHighSpeed(checkkit::CheckLog& log, Pieces& p) {
  const auto& siu = p.Siu();
  RETURN_CODE result = 0;
  if (siu[0] != kSenseIuId) {
    log.Info("6.3.5: IUID is not Sense IU ID\n");
    log.AssertUsb2(1211);
    result |= kFailed;
  }
  if (!SameTag(siu.data(), p.Ciu().data())) {
    log.Info("6.3.5: Tags of SIU and CIU do not match\n");
    log.AssertUsb2(1228);
    result = kFailed;
  }
  const uint8_t status = siu[6];
  if (status == kStatusGood) {
    log.Info("4.1: Status is GOOD\n");
    return result;
  }
  if (status == kStatusCheckCondition) {
    log.Info("4.1: Status is CHECK CONDITION\n");
  } else {
    log.Info("4.1: Status is not CHECK CONDITION\n");
    log.AssertUsb2(1249);
    result = kFailed;
  }
  // Reached with any status but GOOD, so an unexpected status is reported together with its sense
  // bytes. The buffer starts zeroed and has a fixed size, so bytes that a short IU did not fill
  // read as 0 and fail the comparisons.
  if ((siu[18] & 0x0F) != kClearedUnitAttention) {
    log.Info("4.1: Sense key is not set to UNIT ATTENTION\n");
    log.AssertUsb2(1249);
    result = kFailed;
  }
  if (!CommandsClearedSense(siu)) {
    log.AssertUsb2(1249);
    log.Info("4.1: Additional sense code is incorrect (\n");
    result = kFailed;
  }
  return result;
}

// One SuperSpeed order: submissions, wait, completions. False when it failed (result set).
bool RunOrderSS(checkkit::CheckLog& log, const PipeServices& pipes, Pieces& p, const Order& order,
                RETURN_CODE& result) {
  // The orders share the same slots; without the reset the wait could be met by events left from
  // the order before.
  p.ResetEvents();
  log.Info("%s", order.line);
  for (const Step& step : order.steps) {
    if (step.piece == Piece::Pause) {
      pipes.sleep(step.pauseMs);
      continue;
    }
    if (step.line != nullptr) log.Info("%s", step.line);
    if (!p.Submit(step.piece)) {
      result = kFailed;
      return false;
    }
  }
  // A time-out fails the order; the completions are read all the same.
  bool good = p.Await();
  // `&=` does not short-circuit, so all three completions are read and logged even when the first
  // is bad.
  good &= p.CompletedWell(kCommandSlot, "CIU %s");
  good &= p.CompletedWell(kDataSlot, "Data %s");
  good &= p.CompletedWell(kStatusSlot, "SIU %s");
  if (!good) result = kFailed;
  return good;
}

}  // namespace

RETURN_CODE CommandsClearedSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                              PipeRef dataInStream, PipeRef statusStream) {
  const RETURN_CODE refreshed = Refreshed(pipes);
  // The exchange has no data-out transfer, so that pipe is passed as present.
  RETURN_CODE result = refreshed | CheckReadPipes(log, kSuperSpeedSpeed,
                                                  {commandPipe != nullptr, dataInStream != nullptr, true,
                                                   statusStream != nullptr});
  if (Failed(result)) return result;
  Pieces p(log, pipes, commandPipe, dataInStream, statusStream);
  (void)BuildCommandIU(p.Ciu(), kClearedInquiry, 1);
  p.ZeroData(0x11);
  // GOOD or the expected sense leads on to the next order. The Command IU is not rebuilt in
  // between, so all orders use tag 1.
  for (const Order& order : SuperSpeedOrders()) {
    if (Failed(result)) break;
    if (pipes.refresh && pipes.refresh() == kUserAbort) {
      result |= kUserAbort;
      break;
    }
    if (!RunOrderSS(log, pipes, p, order, result)) break;
    bool end = false;
    result |= JudgeSuperSpeed(log, p, end);
    if (end) break;
  }
  p.CancelPending();
  return result;
}

RETURN_CODE CommandsClearedHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                              PipeRef dataInPipe, PipeRef statusPipe, uint32_t order) {
  // A new object for each call, so nothing of an earlier order is left in the buffers or in the
  // pending list.
  Pieces p(log, pipes, commandPipe, dataInPipe, statusPipe);
  p.ZeroStatus();
  p.ZeroData(0x00);
  const RETURN_CODE refreshed = Refreshed(pipes);
  RETURN_CODE result = refreshed | CheckReadPipes(log, kHighSpeed,
                                                  {commandPipe != nullptr, dataInPipe != nullptr, true,
                                                   statusPipe != nullptr});
  if (Failed(result)) return result;
  // Checked before the value indexes the table. Orders count from 0 and the tag is order + 1, so
  // order 3 uses tag 4.
  if (order >= kCommandsClearedOrdersHS) {
    log.Error("Invalid switch-case value\n");
    return kFailed;
  }
  (void)BuildCommandIU(p.Ciu(), kClearedInquiry, static_cast<uint16_t>(order + 1));
  p.ResetEvents();
  bool going = true;
  for (const Step& step : HighSpeedOrders()[order].steps) {
    if (step.piece == Piece::Pause) {
      pipes.sleep(step.pauseMs);
    } else if (step.piece == Piece::Pair) {
      // Waits for the command and the Ready IU together and empties the pending list, so the last
      // wait covers only data and status.
      bool good = p.Await();
      good &= p.CompletedWell(kCommandSlot, "CIU %s");
      good &= p.CompletedWell(kExtraSlot, "RRIU %s");
      if (!good) result = kFailed;
      if (good) result |= p.CheckReadReady();
      // A wrong Read Ready IU ends the order before its data and status.
      going = !Failed(result);
    } else {
      log.Info("%s", Pieces::LineOf(step.piece));
      going = p.Submit(step.piece);
      if (!going) result = kFailed;
    }
    if (!going) break;
  }
  if (going) {
    bool good = p.Await();
    good &= p.CompletedWell(kStatusSlot, "SIU %s");
    good &= p.CompletedWell(kDataSlot, "Data %s");
    if (good)
      result |= JudgeHighSpeed(log, p);
    else
      result = kFailed;
  }
  // Serves an order broken off after some submissions as well as a time-out, since both leave
  // slots in the pending list.
  p.CancelPending();
  return result;
}

RETURN_CODE CommandsClearedOrdersHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                    PipeRef dataInPipe, PipeRef statusPipe) {
  RETURN_CODE all = 0;
  for (uint32_t order = 0; order < kCommandsClearedOrdersHS; ++order) {
    log.Info("%s", HighSpeedOrders()[order].line);
    const RETURN_CODE rc = CommandsClearedHS(log, pipes, commandPipe, dataInPipe, statusPipe, order);
    all |= rc;
    // The first failed order stops the series. Codes are or-ed, so one that is not a failure still
    // reaches the caller.
    if (rc < 0) break;
  }
  return all;
}

}  // namespace uas
