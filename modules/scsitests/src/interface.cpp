// The UAS interface: opening it from its descriptors, the stream
// negotiation, Get Max LUN and the READ CAPACITY exchange at both speeds.
#include "scsitests/interface.h"

#include <algorithm>
#include <array>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Opens the pipes of one UAS interface and learns the device's block size through them.
// OpenInterface selects the setting, hands each endpoint it finds to the speed-specific OpenPipe,
// then asks for the highest LUN. ReadBlockSize needs those pipes: it repeats CapacityAttempt until
// status GOOD, a stopping failure or the last attempt, and TakeCapacity stores the size that
// GetBlockSize hands out. At high speed a Read Ready unit announces the data; at SuperSpeed data
// and status are posted at once on the stream that matches the command's tag.
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint32_t kCapacityAttempts = 6;
constexpr uint32_t kCapacityRetryPauseMs = 100;
constexpr uint32_t kCapacityLength = 8;
// 2 << 15 is 65536, which would become 0 in 16 bits, so this exponent gets a count of its own.
constexpr uint16_t kStreamsAtMaxPsa15 = 65533;
// Serves both as the tag in the command and as the number of the data and status streams, which
// must agree.
constexpr uint16_t kCapacityStreamTag = 2;

bool HasWarning(RETURN_CODE rc) { return (static_cast<uint32_t>(rc) & 0x40000000u) != 0; }

// An interface that could not be opened whole is a failure, even when an
// earlier step only warned: its warning bit would let the test go on.
RETURN_CODE AsFailure(RETURN_CODE rc) {
  // A plain 0 becomes 0x80000000, and so does a lone warning 0x40000000; the other bits are kept.
  return static_cast<RETURN_CODE>((static_cast<uint32_t>(rc) | 0x80000000u) & ~0x40000000u);
}

// The interface's own descriptors: its settings up to the first interface
// descriptor of another interface number. Pipes of a later function (a
// device may carry two UAS functions) are not this interface's pipes.
Block OwnDescriptors(Block block, size_t at) {
  const uint8_t number = uas::Field(block, at, 2);
  for (std::optional<size_t> next = NextOfType(block, at, kInterfaceType); next;
       next = NextOfType(block, *next, kInterfaceType)) {
    // Cutting off the end keeps offsets into the block valid. Another alternate setting has the
    // same number and does not end the range.
    if (uas::Field(block, *next, 2) != number) return block.first(*next);
  }
  return block;
}

}  // namespace

RETURN_CODE JudgeGetMaxLun(RETURN_CODE request, uint8_t& maxLun) {
  // A device with a single LUN may stall this request, so a stall counts as LUN 0 and not as an
  // error.
  if (request == kStall) {
    maxLun = 0;
    return 0;
  }
  if (Failed(request)) return request;
  const auto bits = static_cast<uint32_t>(request);
  // The low 24 bits hold the byte count: 0x00000001 is the one byte expected, 0x00000002 is
  // refused. Success thus returns 1 here but 0 after a stall, so callers must test for failure and
  // not for zero.
  if ((bits >> 24) == 0 && (bits & 0x00FFFFFFu) == 1) return request;
  return kUnexpectedData;
}

CUASPInterface::CUASPInterface(checkkit::CheckLog& log, const InterfaceRig& rig, const PipeServices& pipes)
    : log_(log), rig_(rig), pipes_(pipes) {}

CUASPInterface::~CUASPInterface() {
  // No transfer may outlive the endpoint it runs on.
  if (rig_.cancelAll) rig_.cancelAll();
  ReleasePipes();
}

// Streams go before the parent endpoint they run on. Each pointer is nulled after its release, so
// a second call has nothing left to release.
void CUASPInterface::ReleasePipes() {
  const auto drop = [this](PipeRef& pipe) {
    if (pipe != nullptr && rig_.release) rig_.release(pipe);
    pipe = nullptr;
  };
  const auto dropAll = [&](std::vector<PipeRef>& list, PipeRef& parent) {
    for (PipeRef& stream : list) drop(stream);
    list.clear();
    drop(parent);
  };
  drop(command_);
  dropAll(dataInStreams_, dataIn_);
  dropAll(dataOutStreams_, dataOut_);
  dropAll(statusStreams_, status_);
}

RETURN_CODE CUASPInterface::CreateBulkEndPoint(PipeRef& field, Block block, size_t endpoint) {
  // Two endpoints that claim the same pipe id end up here; replacing the first would lose the
  // reference needed to release it.
  if (field != nullptr) {
    log_.AbortLine("Bulk endpoint already allocated\n");
    return kUserAbort;
  }
  // The size is little-endian: bytes 0x00 and 0x02 give 512. The shift binds tighter than the OR.
  const auto maxPacket = static_cast<uint16_t>(uas::Field(block, endpoint, 4) | uas::Field(block, endpoint, 5) << 8);
  PipeRef made = nullptr;
  const RETURN_CODE rc = rig_.createBulk(uas::Field(block, endpoint, 2), maxPacket, made);
  if (Failed(rc) || made == nullptr) {
    log_.AbortLine("Unable to create new Bulk endpoint\n");
    return kUserAbort;
  }
  field = made;
  return 0;
}

RETURN_CODE CUASPInterface::OpenBulkPipe(PipeRef& field, Block block, size_t endpoint) {
  const RETURN_CODE created = CreateBulkEndPoint(field, block, endpoint);
  if (Failed(created)) return created;
  // The codes are merged so that a warning from either step survives. If open fails, field stays
  // set and ReleasePipes gives the endpoint back.
  return created | rig_.open(field);
}

RETURN_CODE CUASPInterface::OpenInterface(Block block, size_t at, uint8_t& lunCount) {
  const uint8_t number = uas::Field(block, at, 2);
  const uint8_t alternate = uas::Field(block, at, 3);
  log_.Info("Setting device interface, interface number = 0x%x and alternate setting = 0x%x\n", number, alternate);
  const RETURN_CODE set = rig_.setInterface(number, alternate);
  if (Failed(set)) {
    const std::optional<size_t> next = NextOfType(block, at, kInterfaceType);
    // USB lets a device stall SetInterface when the interface has just one setting. The failure is
    // therefore passed over for alternate 0, unless the next interface descriptor has the same
    // number and so proves a second setting.
    if (alternate != 0 || (next && uas::Field(block, *next, 2) == number)) {
      log_.Error("SetInterface failed for interface number = 0x%x and alternate setting = 0x%x\n", number, alternate);
      log_.AssertUsb2(47);
      return set;
    }
  }
  // Must come before the endpoint search, which would otherwise run on into another interface.
  block = OwnDescriptors(block, at);
  std::optional<size_t> endpoint = NextOfType(block, at, kEndpointType);
  if (!endpoint) return kFailed;
  RETURN_CODE result = 0;
  while (endpoint && result >= 0) {
    std::optional<size_t> companion;
    size_t searchFrom = *endpoint;
    if (NeedsCompanions()) {
      companion = NextOfType(block, *endpoint, kCompanionType);
      if (!companion) {
        log_.Line(TEST_STATUS_FAIL, "Failed to find EP Companion Descriptor\n");
        return kFailed;
      }
      // The usage descriptor is then looked for behind the companion, so the expected order is
      // endpoint, companion, usage.
      searchFrom = *companion;
    }
    const std::optional<size_t> usage = NextOfType(block, searchFrom, kPipeUsageType);
    if (!usage) break;
    const uint8_t id = uas::Field(block, *usage, 2);
    const RETURN_CODE opened = OpenPipe(id, block, *endpoint, companion);
    // Read before opened is merged in, so it reflects warnings from earlier pipes and not from
    // this one. A tolerated failure with the top bit set still ends the loop and is refused below.
    const bool statusTolerated = id == kStatusPipeId && HasWarning(result);
    result |= opened;
    if (Failed(opened) && !statusTolerated) return AsFailure(result);
    endpoint = NextOfType(block, *usage, kEndpointType);
  }
  if (result < 0 || command_ == nullptr || status_ == nullptr || dataIn_ == nullptr || dataOut_ == nullptr) {
    log_.Error("Device does not have all the correct endpoints for UASP\n");
    // result can still be 0 when a pipe is simply absent; AsFailure makes that 0x80000000.
    return AsFailure(result);
  }
  uint8_t maxLun = 0;
  const RETURN_CODE lun = JudgeGetMaxLun(rig_.getMaxLun(number, maxLun), maxLun);
  if (!Failed(lun)) {
    // The request gives the highest LUN, not a count: 3 means four LUNs, and the 0 set for a stall
    // means one. On failure lunCount is left untouched.
    lunCount = static_cast<uint8_t>(maxLun + 1);
    if (lun >= 0 && !HasWarning(lun)) LogPipeMode();
    return lun;
  }
  if (lun == kTransferTimeout) log_.Info("Control Request timed out!\n");
  log_.Error("Invalid error issuing Get Max LUN request\n");
  log_.AssertUsb2(516);
  return lun;
}

RETURN_CODE CUASPInterface::GetBlockSize(uint32_t& out) const {
  // A block above 64 KiB is refused as an unknown one: no test allocates
  // what a broken READ CAPACITY answer (up to 4 GiB) claims.
  if (!blockSizeKnown_ || blockSize_ == 0 || blockSize_ > kLargestBlockSize) return kFailed;
  out = blockSize_;
  return 0;
}

RETURN_CODE CUASPInterface::TakeCapacity(RETURN_CODE dataStatus, const uint8_t* data) {
  const auto bits = static_cast<uint32_t>(dataStatus);
  // The code must be a plain byte count of 8, with the top byte clear. A short read that carries
  // no error code of its own becomes kInsufficientData.
  if (dataStatus < 0 || (bits >> 24) != 0 || (bits & 0x00FFFFFFu) != kCapacityLength) {
    const char* text = pipes_.codeText ? pipes_.codeText(dataStatus) : "";
    log_.Error("  Failure read data packet:  status of data read = 0x%08x (%s) \n", bits, text);
    return Failed(dataStatus) ? dataStatus : kInsufficientData;
  }
  // Big-endian: 00 00 02 00 gives 512. Bytes 0 to 3 hold the last block address, which is not
  // kept. A size of 0 is stored too and refused later by GetBlockSize.
  blockSize_ = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
               static_cast<uint32_t>(data[6]) << 8 | data[7];
  blockSizeKnown_ = true;
  return 0;
}

RETURN_CODE CUASPInterface::JudgeCapacityStatus(RETURN_CODE result, uint8_t status, bool& good) {
  if (!Failed(result)) {
    LogSenseStatus(log_, status, "Read Capacity");
    good = status == kStatusGood;
  }
  return result;
}

namespace {

// The READ CAPACITY attempts both speeds share: each attempt's result and
// whether it ended with status GOOD; stops early at GOOD or a stopping failure.
template <typename Attempt>
RETURN_CODE RunCapacityAttempts(const PipeServices& pipes, const uint8_t* status, Attempt attempt) {
  RETURN_CODE result = 0;
  for (uint32_t i = 0; i < kCapacityAttempts; ++i) {
    for (uint32_t slot : {kCommandSlot, kDataSlot, kStatusSlot}) pipes.reset(slot);
    bool good = false;
    bool stop = false;
    result = attempt(good, stop);
    pipes.sleep(kCapacityRetryPauseMs);
    if (good || stop) break;
  }
  // Six CHECK CONDITION answers, for example, end the loop without a failure code; that must not
  // pass as success.
  if (!Failed(result) && status[6] != kStatusGood) return kUnexpectedData;
  return result;
}

}  // namespace

// ---------------------------------------------------------------- high speed

RETURN_CODE CUASPInterface_HS::OpenPipe(uint8_t id, Block block, size_t endpoint, std::optional<size_t>) {
  const uint8_t address = uas::Field(block, endpoint, 2);
  RETURN_CODE rc = 0;
  switch (id) {
    case kCommandPipeId:
      rc = OpenBulkPipe(command_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Command EP\n");
      return rc;
    case kStatusPipeId:
      log_.Info("Opening Status Pipe address 0x%x\n", address);
      rc = OpenBulkPipe(status_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Status EP\n");
      return rc;
    case kDataInPipeId:
      log_.Info("Opening Data IN Pipe address 0x%x\n", address);
      rc = OpenBulkPipe(dataIn_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Data IN EP\n");
      return rc;
    case kDataOutPipeId:
      log_.Info("Opening Data OUT Pipe address 0x%x\n", address);
      rc = OpenBulkPipe(dataOut_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Data OUT EP\n");
      return rc;
    default: return 0;
  }
}

void CUASPInterface_HS::LogPipeMode() { log_.Info("Testing with EPs only\n"); }

RETURN_CODE CUASPInterface_HS::ReadBlockSize() {
  if (command_ == nullptr || dataIn_ == nullptr || status_ == nullptr) return kNullPointer;
  // These buffers outlive the single attempt and are written by transfers in flight, so an attempt
  // must finish or cancel its transfers before it returns.
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> status{};
  std::array<uint8_t, kCapacityLength> data{};
  log_.Info("Sending Read Capacity command to see what the block size is for this device\n");
  CommandIu iu{};
  (void)BuildCommandIU(iu, kReadCapacity, 1);
  return RunCapacityAttempts(pipes_, status.data(), [&](bool& good, bool& stop) {
    return CapacityAttempt(iu.data(), data.data(), status.data(), good, stop);
  });
}

RETURN_CODE CUASPInterface_HS::CapacityAttempt(uint8_t* commandIu, uint8_t* data, uint8_t* status, bool& good,
                                               bool& stop) {
  // Early returns count as final; stop is cleared below once the exchange has run its course.
  stop = true;
  RETURN_CODE rc = pipes_.post(command_, commandIu, kCommandIuLength, kCommandSlot);
  if (Failed(rc)) {
    log_.Error("CIU transfer failed\n");
    return rc;
  }
  rc = pipes_.post(status_, status, UAS_STATUS_BUFFER_SIZE, kStatusSlot);
  if (Failed(rc)) {
    log_.Error("RRIU/SIU transfer failed\n");
    CancelAndWait(std::array<uint32_t, 1>{kCommandSlot});
    return rc;
  }
  if (WaitOrCancel(log_, pipes_, std::array<uint32_t, 2>{kCommandSlot, kStatusSlot}) == kWaitTimeout) return kWaitTimeout;
  if (const RETURN_CODE done = pipes_.status(kCommandSlot); Failed(done)) {
    CodeLine("CIU error status %08x %s\n", done);
    return done;
  }
  if (const RETURN_CODE done = pipes_.status(kStatusSlot); Failed(done)) {
    CodeLine("RRIU/SIU error status %08x %s\n", done);
    return done;
  }
  bool dataPosted = false;
  // Without streams the device says when it is ready to send: the first status read brings a Read
  // Ready unit, and a second one the sense unit. A command refused outright brings the sense unit
  // at once and skips this block.
  if (status[0] == kReadReadyIuId) {
    // The slot completed with the ready unit and is used again for the sense unit; left as it was,
    // it could end the next wait too early.
    pipes_.reset(kStatusSlot);
    if (rc = pipes_.post(dataIn_, data, kCapacityLength, kDataSlot); Failed(rc)) {
      log_.Error("Data transfer failed\n");
      return rc;
    }
    dataPosted = true;
    if (rc = pipes_.post(status_, status, UAS_STATUS_BUFFER_SIZE, kStatusSlot); Failed(rc)) {
      log_.Error("Status transfer failed\n");
      CancelAndWait(std::array<uint32_t, 1>{kDataSlot});
      return rc;
    }
    // A time-out here is not reported by itself: it shows in the data check.
    const std::array<uint32_t, 2> both{kDataSlot, kStatusSlot};
    if (pipes_.waitAll(both, kTransferTimeoutMs) == kWaitTimeout) CancelAndWait(both);
  }
  stop = false;
  RETURN_CODE result = 0;
  // result stays 0 and good stays false, so the loop retries. A device may report a pending
  // condition once, such as after a reset, and then accept the command.
  if (status[0] == kSenseIuId && status[6] == kStatusCheckCondition) {
    log_.Info("Received CHECK_CONDITION while doing ReadCapacity\n");
  } else if (status[6] != kStatusGood) {
    LogSenseStatus(log_, status[6], "Failure getting Read Capacity:");
  } else {
    // No data phase announced: nothing arrived to read the length from.
    result = TakeCapacity(dataPosted ? pipes_.status(kDataSlot) : kInsufficientData, data);
  }
  return JudgeCapacityStatus(result, status[6], good);
}

// ---------------------------------------------------------------- SuperSpeed

CUASPInterface_SS::CUASPInterface_SS(checkkit::CheckLog& log, const InterfaceRig& rig, const PipeServices& pipes,
                                     eUASPStreamPolicy policy)
    : CUASPInterface(log, rig, pipes), policy_(policy) {}

RETURN_CODE CUASPInterface_SS::NegotiateStreams(uint16_t exponent) {
  // A nonzero exponent_ marks the negotiation as done, so the first stream pipe settles the values
  // for the others.
  if (exponent_ != 0) return 0;
  if (exponent == 0) {
    // No streams to share the tags over: the interface cannot be used at SuperSpeed.
    log_.Error("Endpoint companion reports no streams.\n");
    return kFailed;
  }
  exponent_ = exponent;
  uint32_t host = 0;
  (void)rig_.hostMaxPsa(host);
  hostMaxPsa_ = static_cast<uint16_t>(std::min<uint32_t>(host, 15));
  uint32_t driver = 0;
  if (Failed(rig_.driverMaxStreams(driver))) driver = 0;
  // Clamped before the cast, since 0x10000 would otherwise become 0.
  driverLimit_ = static_cast<uint16_t>(std::min<uint32_t>(driver, 0xFFFF));
  uint16_t used = hostMaxPsa_;
  // An exponent e selects 2 << e streams. A device value of 4 means 16 streams; using 4 here gives
  // 32, if the host allows it.
  if (policy_ == kTwiceDevice) used = std::min<uint16_t>(exponent, hostMaxPsa_);
  // The same device value gives 3 and thus 16 streams. The check for 0 above keeps the subtraction
  // from wrapping.
  if (policy_ == kDeviceLimited) used = std::min<uint16_t>(static_cast<uint16_t>(exponent - 1), hostMaxPsa_);
  maxPsaUsed_ = used;
  const uint16_t streams = used == 15 ? kStreamsAtMaxPsa15 : static_cast<uint16_t>(2u << used);
  // With 16 streams wanted and a driver limit of 8, this leaves 8. maxPsaUsed_ is not lowered with
  // it.
  streams_ = std::min(streams, driverLimit_);
  return 0;
}

RETURN_CODE CUASPInterface_SS::OpenStreamPipe(PipeRef& field, std::vector<PipeRef>& list, Block block,
                                              size_t endpoint) {
  RETURN_CODE rc = CreateBulkEndPoint(field, block, endpoint);
  if (Failed(rc)) return rc;
  rc |= rig_.openStreams(field, streams_, maxPsaUsed_);
  // Asked even if openStreams failed, so that streams which did open are collected in list, from
  // where ReleasePipes frees them.
  const uint16_t opened = rig_.openedStreams(field);
  // Stream ids start at 1, as 0 is reserved. They are appended in order, so id n lands at index n
  // - 1 as long as none is missing.
  for (uint16_t id = 1; id <= opened; ++id) {
    RETURN_CODE made = 0;
    const PipeRef stream = rig_.streamPipe(field, id, made);
    if (stream != nullptr) {
      list.push_back(stream);
      continue;
    }
    if (made == kUserAbort) return rc | kUserAbort;
    rc |= kFailed;
  }
  return rc;
}

RETURN_CODE CUASPInterface_SS::OpenPipe(uint8_t id, Block block, size_t endpoint, std::optional<size_t> companion) {
  // The command pipe has no streams, so it can open before anything is negotiated.
  if (id == kCommandPipeId) {
    const RETURN_CODE rc = OpenBulkPipe(command_, block, endpoint);
    if (Failed(rc)) log_.Error("Failed to open Command EP\n");
    return rc;
  }
  // Byte 3 of the companion carries the stream exponent in its low five bits: 0x04 means 16
  // streams.
  const RETURN_CODE negotiated = NegotiateStreams(uas::Field(block, companion.value_or(0), 3) & 0x1F);
  if (Failed(negotiated)) return negotiated;
  RETURN_CODE rc = 0;
  switch (id) {
    case kStatusPipeId:
      rc = OpenStreamPipe(status_, statusStreams_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Status streams\n");
      return rc;
    case kDataInPipeId:
      rc = OpenStreamPipe(dataIn_, dataInStreams_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Data IN streams\n");
      return rc;
    case kDataOutPipeId:
      rc = OpenStreamPipe(dataOut_, dataOutStreams_, block, endpoint);
      if (Failed(rc)) log_.Error("Failed to open Data OUT streams\n");
      return rc;
    default: return 0;
  }
}

void CUASPInterface_SS::LogPipeMode() {
  log_.Info("Host MaxPSA = %d (%u streams)\n", hostMaxPsa_, GetHostMaxStreams());
  log_.Info("Device MaxStreams = %d (%u streams)\n", exponent_, GetDeviceMaxStreams());
  log_.Info("Using MaxPSA = %d (%d streams) for this test.\n\n", maxPsaUsed_, streams_);
}

RETURN_CODE CUASPInterface_SS::ReadBlockSize() {
  PipeRef dataIn = GetDataInStream(kCapacityStreamTag);
  PipeRef status = GetStatusStream(kCapacityStreamTag);
  if (command_ == nullptr || dataIn == nullptr || status == nullptr) return kNullPointer;
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> statusIu{};
  std::array<uint8_t, kCapacityLength> data{};
  log_.Info("Sending Read Capacity command to see what the block size is for this device\n");
  CommandIu iu{};
  (void)BuildCommandIU(iu, kReadCapacity, kCapacityStreamTag);
  return RunCapacityAttempts(pipes_, statusIu.data(), [&](bool& good, bool& stop) {
    return CapacityAttempt(iu.data(), data.data(), statusIu.data(), good, stop);
  });
}

RETURN_CODE CUASPInterface_SS::CapacityAttempt(uint8_t* commandIu, uint8_t* data, uint8_t* status, bool& good,
                                               bool& stop) {
  stop = true;
  // Lists the slots in flight. CancelAndWait has no time limit, so it must not be given a slot on
  // which nothing was posted.
  std::vector<uint32_t> started;
  const auto fail = [&](const char* line, RETURN_CODE rc) {
    log_.Error("%s", line);
    CancelAndWait(started);
    return rc;
  };
  RETURN_CODE rc = pipes_.post(command_, commandIu, kCommandIuLength, kCommandSlot);
  if (Failed(rc)) {
    log_.Error("CIU transfer failed\n");
    return rc;
  }
  started.push_back(kCommandSlot);
  // Data and status are posted without waiting for a ready unit: the stream that carries the tag
  // pairs them with the command.
  if (rc = pipes_.post(GetDataInStream(kCapacityStreamTag), data, kCapacityLength, kDataSlot); Failed(rc))
    return fail("Data transfer failed\n", rc);
  started.push_back(kDataSlot);
  if (rc = pipes_.post(GetStatusStream(kCapacityStreamTag), status, UAS_STATUS_BUFFER_SIZE, kStatusSlot); Failed(rc))
    return fail("Status transfer failed\n", rc);
  started.push_back(kStatusSlot);
  if (pipes_.waitAll(std::array<uint32_t, 1>{kStatusSlot}, kTransferTimeoutMs) == kWaitTimeout)
    return fail("Timed out waiting for all transfers to complete\n", kWaitTimeout);
  if (const RETURN_CODE done = pipes_.status(kStatusSlot); Failed(done)) {
    CodeLine("SIU failed, status = %08x %s\n", done);
    CancelAndWait(started);
    return done;
  }
  stop = false;
  RETURN_CODE result = 0;
  if (status[0] == kSenseIuId && status[6] == kStatusCheckCondition) {
    log_.Info("Received CHECK_CONDITION while doing ReadCapacity\n");
    // The data transfer of a refused command never completes.
    CancelAndWait(started);
  } else {
    if (WaitOrCancel(log_, pipes_, started) == kWaitTimeout) {
      // stop was cleared above; a time-out sets it again to end the attempts.
      stop = true;
      return kWaitTimeout;
    }
    result = TakeCapacity(pipes_.status(kDataSlot), data);
  }
  return JudgeCapacityStatus(result, status[6], good);
}

void CUASPInterface::CodeLine(const char* format, RETURN_CODE code) {
  log_.Error(format, static_cast<uint32_t>(code), pipes_.codeText ? pipes_.codeText(code) : "");
}

// The cancel is not limited to slots; they name what to wait for. The wait is unlimited, because
// returning earlier would let a transfer write into a buffer that is gone.
void CUASPInterface::CancelAndWait(std::span<const uint32_t> slots) {
  if (slots.empty()) return;
  pipes_.cancelAll();
  (void)pipes_.waitAll(slots, kForever);
}

}  // namespace uas
