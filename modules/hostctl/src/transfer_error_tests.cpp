// TD 5.09 (primitive mode), TD 5.10, TD 5.11 and TD 5.12: each body owns
// the controller through the primitive-mode frame, enumerates the
// operator's device by hand and judges the Transfer Event and the Endpoint
// Context the controller writes back when a transfer ends short, on a
// STALL, without an answer or in babble.
#include "hostctl/transfer_error_tests.h"

#include "transfer_trbs.h"

#include "hostctl/attached_device.h"
#include "hostctl/commands.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/firmware_download.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

// The stack form of TD 5.09's descriptor read check (its header's transfer
// type names clash with the control transfer header's, so only it is named).
KX_EXPORT RETURN_CODE CheckShortDescriptorRead(CXHCITestSuite* suite, RETURN_CODE result, const uint8_t* buffer,
                                               uint16_t totalLength);

namespace hostctl {

namespace {

using namespace primitive;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

using completion_code::kShortPacket;
using completion_code::kStallError;
using completion_code::kSuccess;
// Numbers fixed by the xHCI specification: 3 and 4 are completion codes read from a Transfer
// Event, while 17 is the TRB type that ResetDevice puts into its command.
constexpr uint32_t kBabbleDetected = 3;
constexpr uint32_t kTransactionError = 4;
constexpr uint32_t kTrbResetDeviceCommand = 17;

// Assertion numbers passed to FailUnlessAssert next to the condition. TD 5.11 and TD 5.12 share
// the one for an endpoint that didn't halt; TD 5.10 and TD 5.11 share the one for a missing event.
constexpr uint32_t kAssertHaltedOnError = 177;
constexpr uint32_t kAssertEventOnError = 213;
constexpr uint32_t kAssertStallError = 228;
constexpr uint32_t kAssertUsb2Timeout = 237;
constexpr uint32_t kAssertInvalidPid = 238;
constexpr uint32_t kAssertBabble = 244;

// A TEST_STATUS is a set of bits, so these values overlap: 0x90000000 is kFailed with kBit28, and
// 0xC0000000 is kFailed with kAborted. Test them with a mask unless one exact combination is
// meant; a nonzero result for kCannotGoOn means that at least one of its two bits is set.
constexpr TEST_STATUS kOperatorAborted = 0x90000000u;
constexpr TEST_STATUS kFailed = 0x80000000u;
constexpr TEST_STATUS kAborted = 0x40000000u;
constexpr TEST_STATUS kCannotGoOn = 0xC0000000u;
constexpr TEST_STATUS kBit28 = 0x10000000u;

// ---------------------------------------------------------------- TD 5.09 primitive

constexpr uint32_t kShortReadIterations = 1000;

// Address Device in two steps with the ring rewound between them: the
// controller starts the addressed device's default endpoint where the ring
// was before the descriptor read.
void AddressWithRewind(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  CXHCITransferRing& control = TakeControlRing(device);
  ThrowUnless(control.cursor != nullptr);
  // A copy, not a reference: the transfers below move the ring's cursor, and this has to keep the
  // position from before them.
  const RingCursor mark = *control.cursor;
  // The argument 1 is the Block Set Address Request bit. The controller sends no SET_ADDRESS, so
  // the device still answers at address 0, but its default endpoint is already usable for the
  // descriptor read.
  AddressDevice(state, device, 1, "Address Device Command failed.");
  // The same ring object: the rewind below puts back a position of this ring.
  CXHCITransferRing& taken = TakeControlRing(device);
  ThrowUnless(&taken == &control);
  uint8_t prefix[8] = {};
  // Eight bytes reach exactly as far as bMaxPacketSize0 at offset 7, and they fit into one packet
  // even at the smallest control packet size, which is 8. The read therefore works before the real
  // packet size is known.
  const CONTROL_TRANSFER_RESULT read = ControlTransfer(taken, 0x80, 6, 0x0100, 0, sizeof prefix, prefix);
  FailUnless(read.data.CompletionCode() == kSuccess && read.status.CompletionCode() == kSuccess,
             "GET_DESCRIPTOR request failed");
  MatchControlPacketSize(state, device, prefix[7]);
  // The rewind: the segment emptied and the enqueue position put back.
  CXHCIRingSegment& first = taken.Segment(0);
  // A TRB takes 16 bytes, so a segment of 256 TRBs clears 4096. This must come before the second
  // Address Device: a finished TRB left behind the rewound position could carry a matching Cycle
  // bit and be run again.
  CXHCITestSuite::ZeroBuffer(first.buffer, first.trbCount * 16);
  *taken.cursor = mark;
  AddressDevice(state, device, 0, "Address Device Command failed.");
}

// One read of the configuration descriptor into twice its length: 0x80000000
// when the controller wrote behind the data it reported, else 0.
TEST_STATUS ShortConfigurationRead(CXHCITransferRing& control, uint16_t totalLength) {
  // The doubling is done in 32 bits because wLength holds only 16. A totalLength of 32767 gives
  // 65534 and passes; 32768 gives 65536 and is refused instead of wrapping to 0. A 44-byte
  // configuration is asked for with 88 bytes, which leaves 44 zeroed bytes behind the data for the
  // check to look at.
  const uint32_t twice = uint32_t{totalLength} * 2;
  ThrowUnless(twice <= 0xFFFF);
  std::vector<uint8_t> buffer(twice, 0);
  const CONTROL_TRANSFER_RESULT read =
      ControlTransfer(control, 0x80, 6, 0x0200, 0, static_cast<uint16_t>(twice), buffer);
  const uint32_t statusCode = read.status.CompletionCode();
  // Less data than requested is the expected outcome here, so Short Packet is as good as Success
  // for the status stage.
  FailUnless(statusCode == kSuccess || statusCode == kShortPacket, "Short Packet GetConfigDescriptor failed");
  ThrowUnless(read.data.Type() == kTrbTransferEvent && read.status.Type() == kTrbTransferEvent);
  // The length comes from the Data Stage event, not the Status Stage one, and is handed over as a
  // RETURN_CODE because that is how the check takes its count.
  const auto count = static_cast<RETURN_CODE>(TransferLengthOf(read.data));
  return ReturnCodeFailed(CheckShortDescriptorRead(CurrentSuite(), count, buffer.data(), totalLength)) ? kFailed : 0;
}

}  // namespace

// Enumerates the device through AddressWithRewind, learns the configuration's total length from
// its header and then repeats the oversized read on the same control ring. The result starts as
// the connect status and is replaced by kFailed once a read fails its check.
TEST_STATUS ShortPacketControlPrimitiveCallback(void* record) {
  const SPEED_TYPE speedType = SpeedTypeOf(record);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  PrimitiveDevice device = BringUpDevice(state, speedType, TtFields::LowAndFullSpeed);
  TEST_STATUS result = device.connectStatus;
  AddressWithRewind(state, device);
  CXHCITransferRing& control = *device.control;
  uint8_t prefix[8] = {};
  ControlTransfer(control, 0x80, 6, 0x0100, 0, sizeof prefix, prefix);

  uint8_t header[9] = {};
  const CONTROL_TRANSFER_RESULT read = ControlTransfer(control, 0x80, 6, 0x0200, 0, sizeof header, header);
  FailUnless(read.status.CompletionCode() == kSuccess, "8-byte GetConfigDescriptor failed");
  // wTotalLength lies little-endian in bytes 2 and 3 of the configuration descriptor: 0x2C and
  // 0x00 make 44, and 0x10 and 0x01 make 272.
  const auto totalLength = static_cast<uint16_t>(header[2] | (header[3] << 8));
  for (uint32_t i = 0; i < kShortReadIterations; ++i) {
    LogSuiteFormatted(kLevelInfo, "Iteration %d\n", static_cast<int>(i));
    // A read that fails the buffer check is remembered without leaving the loop, so the remaining
    // iterations still run and a later good read can't undo the failure.
    if (ShortConfigurationRead(control, totalLength) != 0) result = kFailed;
  }
  return result;
}

namespace {

// ---------------------------------------------------------------- TD 5.10

const char* EndpointTypeName(uint32_t type) {
  // Indexed by the USB transfer type as endpoint descriptors number it, 0 for control to 3 for
  // interrupt. The order of the names is therefore fixed, and larger values get the fallback text.
  static constexpr const char* kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return type < std::size(kNames) ? kNames[type] : "<Unknown EP Type>";
}

// Pause between the operator's OK and the question about the trace. No transfer is queued during
// it, so the analyzer records what the halted endpoint does on its own.
constexpr uint32_t kTraceSettleMs = 300;

// The slot Context Entries reaching the endpoint, then only the endpoint's
// Add flag (the Drop flags stay as they are).
void AddStallEndpoint(PrimitiveDevice& device, uint32_t dci, uint32_t transferType,
                      uint16_t maxPacket) {
  XHCI_CONTEXT_BUFFER& input = *device.input;
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // Context Entries names the last valid context by its Device Context Index. For an OUT endpoint
  // that index is twice the endpoint number, so endpoint 2 OUT gives 4.
  slot->Set(sc::kContextEntries, dci);
  SlotContextWrite(*slot);
  InputContextClearAddFlags(input);
  EndpointSetup setup;
  setup.dci = dci;
  if (transferType == kBulk) {
    setup.epType = kEpTypeBulkOut;
  } else {
    ThrowUnless(transferType == kInterrupt);
    setup.epType = kEpTypeInterruptOut;
    // The controller reads the interval as a power of two in units of 125 microseconds: 3 means 8
    // x 125, or 1 ms, which is one full-speed or low-speed frame and the smallest interval valid
    // at those speeds. Other speeds keep the default of EndpointSetup.
    if (device.portSpeed == kSpeedFull || device.portSpeed == kSpeedLow) setup.interval = 3;
  }
  setup.maxPacket = maxPacket;
  setup.averageTrbLength = maxPacket;
  setup.maxEsitPayload = maxPacket;
  // CErr 3 allows three failed tries of a transaction before the endpoint halts. A STALL is not
  // retried, so it halts the endpoint at once whatever this count says.
  setup.cerr = 3;
  AddEndpoint(input, setup);
}

// The device's endpoint told to answer every transaction with STALL.
void MakeEndpointStall(CXHCITransferRing& control, const PrimitiveDevice& device, const TestEndpoint& endpoint,
                       uint32_t transferType, uint16_t maxPacket) {
  switch (device.portSpeed) {
    case kSpeedFull:
    case kSpeedLow:
    case kSpeedHigh:
      VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kAlwaysStall), endpoint.index);
      break;
    case kSpeedSuper:
      // SuperSpeed needs two requests: the endpoint is first set up with normal answers, then a
      // stall rate of 1 makes it stall. The slower speeds put the stalling behaviour straight into
      // the change request.
      VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kAnswerNormally), endpoint.index);
      VenSetStallRate(control, endpoint.index, 1);
      break;
    default: ThrowUnless(false);
  }
}

void ResetDevice(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  CXHCICommandTrb trb(kTrbResetDeviceCommand);
  // The slot ID belongs in bits 31 to 24 of the last word: slot 5 adds 0x05000000. It is ORed in
  // because the same word already carries the TRB type.
  trb.words[3] |= uint32_t{slotId} << 24;
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, trb, kCommandTimeoutMs);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Endpoint Command failed.");
}

// The stall judged from its Transfer Event and the halted Endpoint Context.
void JudgeStall(HOST_CONTROLLER_STATE& state, const CXHCIEventTrb& event, uint8_t slotId, uint32_t dci) {
  // Checked before the completion code, so that a controller which posted no event is reported
  // under its own assertion and not as one with a wrong code.
  FailUnlessAssert(!event.IsEmpty(), kAssertEventOnError);
  FailUnlessAssert(event.CompletionCode() == kStallError, kAssertStallError);
  FailUnless(OutputEpState(state, slotId, dci) == kEpStateHalted, "EP State in Endpoint 0 isn't Halted.");
}

}  // namespace

// Gives the packet size for the stalled endpoint and the index GetDeviceSpeedName takes. The same
// size serves the bulk and the interrupt case, for instance 512 at high speed. An unknown speed
// yields size 0 and index 255.
StallSpeed StallSpeedOf(SPEED_TYPE speedType) {
  switch (speedType) {
    case kSpeedTypeFull: return {64, 1};
    case kSpeedTypeLow: return {8, 0};
    case kSpeedTypeHigh: return {512, 2};
    case kSpeedTypeSuper: return {1024, 3};
    default: return {0, 255};
  }
}

// One pass for one transfer type: enumerate, configure an OUT endpoint, make it stall, judge the
// event and the endpoint state, then let the operator confirm on an analyzer that the bus stays
// quiet, first after the halt and again after a device reset. It brings the controller up itself,
// so it can be called repeatedly.
TEST_STATUS RunStallErrorCase(CXHCITestSuite* suite, SPEED_TYPE speedType, int32_t speedIndex,
                              uint32_t transferType, uint16_t maxPacket, bool* firmwareLoaded) {
  ThrowUnless(firmwareLoaded != nullptr);
  (void)suite;  // the suite's state is reached through the current host state
  LogSuiteFormatted(kLevelInfo, "Testing %s Speed %s Stall response\n", GetDeviceSpeedName(speedIndex),
                    EndpointTypeName(transferType));
  // Compared with the exact value, not a mask, and done before the controller is touched, so an
  // abort by the operator leaves before any bring-up.
  if (static_cast<TEST_STATUS>(CUIUpdate::DoUpdate(false, false)) == kOperatorAborted) return kOperatorAborted;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 16, 12);
  PrimitiveDevice device = BringUpDevice(state, speedType, TtFields::LowAndFullSpeed);
  AddressDevice(state, device, 1, "Address Device Command failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  // At full speed the default endpoint's packet size may be 8, 16, 32 or 64 and has to be read
  // from the device. The other speeds each fix it: 8 at low, 64 at high and 512 at SuperSpeed.
  if (device.portSpeed == kSpeedFull) {
    const USB_DEVICE_DESCRIPTOR_BYTES prefix = GetDeviceDescriptorPrefix(*device.input);
    MatchControlPacketSize(state, device, prefix.bMaxPacketSize0());
  }
  // The second Address Device starts the default endpoint where the ring
  // stands now, not again at the descriptor read already done.
  InputContextPointControlEndpointAtRing(*device.input, control);
  // Opposite choice to AddressWithRewind: there the ring goes back to the context's old position,
  // here the context is moved forward to the ring's current one. Either way both sides must agree
  // before this command.
  AddressDevice(state, device, 0, "Address Device Command failed.");
  SetConfiguration(control, 1);
  const bool superMutt = IsSuperMuttDevice(control);
  if (!superMutt && device.portSpeed == kSpeedFull && DownloadComplianceDeviceFirmware(control) != 0) {
    *firmwareLoaded = true;
    // A nonzero download result ends the pass with status 0, since no stall has been judged yet.
    // The flag tells StallErrorCallback to run the bulk case again, and that run brings the
    // controller up anew.
    StopAndForget(state);
    return 0;
  }
  const TestEndpoint endpoint = FindOutEndpoint(control, *device.port, transferType);
  AddStallEndpoint(device, endpoint.dci, transferType, maxPacket);
  ConfigureEndpoints(state, device);
  LogInfoText(transferType == kBulk ? "Configure bulk endpoint to always return STALL.\n"
                                    : "Configure interrupt endpoint to always return STALL.\n");
  MakeEndpointStall(control, device, endpoint, transferType, maxPacket);
  PingComplianceDevice(control, superMutt);
  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);

  // A zero-length OUT without the IOC flag: if the device accepted it, no event would be posted
  // and the wait would come back empty, which JudgeStall reports as a missing event.
  QueueTrb(ring, kTrbNormal, 0, 0, 0);
  const CXHCIEventTrb event = WaitTransferEvent(state);
  LogInfoText("Event after transfer OUT:\n");
  // Dumped before it is judged, so the log shows the event even when one of the checks below
  // fails.
  event.Dump(kLevelInfo);
  JudgeStall(state, event, device.slotId, endpoint.dci);

  // An idle low-speed link carries only EOP keep-alives, while faster links show SOFs or ITPs. The
  // operator has to be told which traffic to ignore.
  const bool lowSpeed = speedType == kSpeedTypeLow;
  ShowInstruction("Begin trace and then press OK.");
  kx::platform::SleepMs(kTraceSettleMs);
  if (AskYesNo(lowSpeed ? "Stop the Trace.\n\nDoes the captured trace show any USB activity on the bus other than EOPs?"
                        : "Stop the Trace.\n\nDoes the captured trace show any USB activity on the bus other than SOFs or ITPs?")) {
    LogSuiteText(kLevelFail, "User Reported that USB activity was seen on the bus.\n");
    return kFailed;
  }
  LogInfoText(lowSpeed ? "User Reported that USB activity other than EOPs was not seen on the bus.\n"
                       : "User Reported that USB activity other than SOFs or ITPs was not seen on the bus.\n");

  // Reset Device returns the slot to the Default state and disables its endpoints other than the
  // default one. The TRB queued next on the old ring must therefore produce no OUT transfer, and a
  // yes from the operator is the failure.
  ResetDevice(state, device.slotId);
  ShowInstruction("Begin trace and then press OK.");
  QueueTrb(ring, kTrbNormal, 0, 0, 0);
  if (AskYesNo("Stop the Trace.\n\nDoes the captured trace show an OUT transfer on the bus?")) {
    LogSuiteText(kLevelFail, "User Reported that an OUT transfer was seen on the bus.\n");
    return kFailed;
  }
  LogInfoText("User Reported that an OUT transfer was not seen on the bus.\n");
  StopAndForget(state);
  return 0;
}

// Runs the bulk case and then the interrupt case, and folds their statuses into one result. Low
// speed goes straight to interrupt because USB has no low-speed bulk endpoints.
TEST_STATUS StallErrorCallback(void* record) {
  const SPEED_TYPE speedType = SpeedTypeOf(record);
  CXHCITestSuite* suite = CurrentSuite();
  const StallSpeed speed = StallSpeedOf(speedType);
  bool firmwareLoaded = false;
  ShowInstruction("Connect an Analyzer to a port and then press OK.");
  if (speedType != kSpeedTypeLow) {
    TEST_STATUS r = RunStallErrorCase(suite, speedType, speed.speedIndex, kBulk, speed.maxPacket, &firmwareLoaded);
    // The device came back with its test firmware: the bulk case once more.
    if (speedType == kSpeedTypeFull && firmwareLoaded)
      r |= RunStallErrorCase(suite, speedType, speed.speedIndex, kBulk, speed.maxPacket, &firmwareLoaded);
    // A plain failure of the bulk case ends the test here, so the interrupt case runs only after a
    // bulk result that passed both of these tests.
    if ((r & kFailed) != 0 && (r & kAborted) == 0) return kFailed;
    if ((r & kBit28) != 0) return kAborted;
  }
  const TEST_STATUS r =
      RunStallErrorCase(suite, speedType, speed.speedIndex, kInterrupt, speed.maxPacket, &firmwareLoaded);
  // The case reports a pass as 0, which becomes TEST_STATUS_SUCCESS here; a bare 0x80000000 stays
  // kFailed.
  return ((r & kFailed) == 0 || (r & kAborted) != 0) ? TEST_STATUS_SUCCESS : kFailed;
}

namespace {

// ---------------------------------------------------------------- TD 5.11

// The endpoint the test makes silent: a SuperMUTT's endpoint 5 OUT whatever
// its table names (its other endpoints answer on their own).
constexpr uint8_t kSuperMuttSilentEndpoint = 0x05;

// Takes high speed and SuperSpeed only; another speed is rejected. High speed names the missing
// answer in the change request itself, while SuperSpeed sets normal answers first and then turns
// on timeouts with a second request.
void MakeEndpointSilent(CXHCITransferRing& control, const PrimitiveDevice& device, const TestEndpoint& endpoint,
                        uint32_t transferType, uint16_t maxPacket) {
  switch (device.portSpeed) {
    case kSpeedHigh:
      VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kNeverAnswer), endpoint.index);
      break;
    case kSpeedSuper:
      VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kAnswerNormally), endpoint.index);
      VenSetTimeoutRate(control, endpoint.index);
      break;
    default: ThrowUnless(false);
  }
}

TEST_STATUS RunTransactionErrorCase(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType, uint32_t transferType) {
  PrimitiveDevice device = BringUpDevice(state, speedType, TtFields::None);
  // Addressed in one step, without the descriptor read and packet size match of the other bodies.
  AddressDevice(state, device, 0, "Address Device Command with the BSR bit set to 0 failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  SetConfiguration(control, 1);
  const bool superMutt = IsSuperMuttDevice(control);
  // A SuperMUTT's entry is taken for its index alone: the address is 5.
  const TestEndpoint endpoint =
      superMutt ? TestEndpointAt(FindOutEndpointIndex(control, *device.port, transferType), kSuperMuttSilentEndpoint)
                : FindOutEndpoint(control, *device.port, transferType);
  const uint16_t maxPacket = GetInterruptMaxPacketSize(device.portSpeed);

  PrepareEndpointAdd(*device.input, endpoint.dci);
  EndpointSetup setup;
  setup.dci = endpoint.dci;
  // Only the interrupt branch sets the interval, average TRB length and ESIT payload; for bulk
  // they keep the defaults of EndpointSetup. The interval of 3 means 2^3 x 125 microseconds, or 1
  // ms.
  if (transferType == kBulk) {
    setup.epType = kEpTypeBulkOut;
  } else {
    ThrowUnless(transferType == kInterrupt);
    setup.epType = kEpTypeInterruptOut;
    setup.interval = 3;
    setup.averageTrbLength = maxPacket;
    setup.maxEsitPayload = maxPacket;
  }
  setup.maxPacket = maxPacket;
  // With CErr 3 the controller tries the unanswered transaction three times, then halts the
  // endpoint and posts the error. A count of 0 would mean retrying without limit, and the wait
  // below would find no event.
  setup.cerr = 3;
  AddEndpoint(*device.input, setup);
  ConfigureEndpoints(state, device);
  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);
  MakeEndpointSilent(control, device, endpoint, transferType, maxPacket);
  PingComplianceDevice(control, superMutt);

  // One byte of immediate data (0), no IOC: only an error reports it.
  QueueTrb(ring, kTrbNormal, 0, 1, transfer::kIdt);
  const CXHCIEventTrb event = WaitTransferEvent(state);
  FailUnlessAssert(!event.IsEmpty(), kAssertEventOnError);
  // The same completion code is expected at both speeds; the speed only selects which assertion a
  // wrong code is reported under.
  FailUnlessAssert(event.CompletionCode() == kTransactionError,
                   device.portSpeed == kSpeedHigh ? kAssertUsb2Timeout : kAssertInvalidPid);
  FailUnlessAssert(OutputEpState(state, device.slotId, endpoint.dci) == kEpStateHalted, kAssertHaltedOnError);
  // The controller is brought up once for both transfer types, so the slot and port have to be
  // released here for the next case to enumerate the device again.
  DisableSlotAndResetPort(state, device);
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS RunTransactionErrorTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  // Without a port for this speed there is nothing to test, and the body passes instead of
  // failing.
  if (NoExposedPortFor(state, speedType)) return TEST_STATUS_SUCCESS;
  TEST_STATUS result = RunTransactionErrorCase(state, speedType, kBulk);
  // ORing keeps the failure bits of either case, so a good interrupt case can't hide a bad bulk
  // one.
  result |= RunTransactionErrorCase(state, speedType, kInterrupt);
  return result | TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 5.12

// Both endpoints of the pair with rings of 256 TRBs and CErr 0.
TEST_STATUS RunBabbleErrorTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  if (NoExposedPortFor(state, speedType)) return TEST_STATUS_SUCCESS;
  BulkPairDevice bulk = BringUpBulkPair(state, speedType, kAnswerNormally);
  PrimitiveDevice& device = bulk.device;
  const LoopbackPair& pair = bulk.pair;
  const uint16_t maxPacket = bulk.maxPacket;

  // The driver buffers go on every way out, a failed check's included.
  transfer::ScopedDriverBuffer outBuffer;
  transfer::ScopedDriverBuffer inBuffer;
  CXHCITestSuite::AllocateBuffer(outBuffer.buffer, maxPacket, 1);
  CXHCITestSuite::AllocateBuffer(inBuffer.buffer, maxPacket, 1);
  ThrowUnless(outBuffer.buffer.handle != nullptr && inBuffer.buffer.handle != nullptr);
  ThrowUnless(device.portSpeed == kSpeedHigh || device.portSpeed == kSpeedSuper);
  CXHCITransferRing& outRing = EndpointRing(device, pair.out.dci);
  CXHCITransferRing& inRing = EndpointRing(device, pair.in.dci);
  // A whole packet out, half a packet asked back: the looped packet babbles.
  QueueTrb(outRing, kTrbNormal, GetBufferPhysicalAddress(outBuffer.buffer), maxPacket, 0);
  // The OUT TRB carries no IOC, so a good OUT posts no event and the one waited for belongs to
  // this IN. At a packet size of 512 the device sends 512 bytes back into a TRB of 256, more than
  // the controller was told to accept.
  QueueTrb(inRing, kTrbNormal, GetBufferPhysicalAddress(inBuffer.buffer), maxPacket / 2u, transfer::kIoc);
  const CXHCIEventTrb event = WaitTransferEvent(state, 100);
  FailUnlessAssert(event.CompletionCode() == kBabbleDetected, kAssertBabble);
  // The IN endpoint is the one that must halt, as it received too much; the OUT endpoint's state
  // isn't judged.
  FailUnlessAssert(OutputEpState(state, device.slotId, pair.in.dci) == kEpStateHalted, kAssertHaltedOnError);
  return device.connectStatus;
}

}  // namespace

TEST_STATUS TransactionErrorCallback(void* record) { return RunTransactionErrorTest(SpeedTypeOf(record)) | 1; }

TEST_STATUS BabbleErrorCallback(void* record) { return RunBabbleErrorTest(SpeedTypeOf(record)) | 1; }

}  // namespace hostctl

using hostctl::primitive::SpeedRecord;

TEST_STATUS TD_5_09_ShortPacketControlTestPrimitive(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  // The record lives on this stack frame and is passed by pointer, so it is valid only until
  // RunXhciTest returns.
  SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.09 Short Packet Control Test (primitive mode)",
                     hostctl::ShortPacketControlPrimitiveCallback, &record);
}

TEST_STATUS TD_5_11_UsbTransactionErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.11 USB Transaction Error Test", hostctl::TransactionErrorCallback, &record);
}

TEST_STATUS TD_5_12_BabbleDetectedErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.12 Babble Detected Error Test", hostctl::BabbleErrorCallback, &record);
}

// The export runs the steps of RunXhciTest itself, so that whatever the body
// did, the test driver is back in normal mode for the tests that follow.
TEST_STATUS TD_5_10_StallErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  using namespace hostctl;
  constexpr const char* kTitle = "TD 5.10 Stall Error Test";
  // Both early returns leave without SetUpNormalMode: here there is no suite to pass to it, and
  // below the suite has failed its own validation.
  if (suite == nullptr) return kAborted | TEST_STATUS_SUCCESS;
  const TEST_STATUS validated = suite->ValidatePointers();
  if (!IsTestStatusSuccess(validated)) return validated;
  TEST_STATUS status = suite->ValidatePointers() | TEST_STATUS_SUCCESS;
  if ((status & kCannotGoOn) == 0) {
    const TEST_STATUS started = suite->StartTest(kTitle);
    status |= started;
    if ((started & kCannotGoOn) != 0) {
      // A start that failed or aborted counts as a failed test. The body and StopTest are skipped,
      // but control still reaches SetUpNormalMode at the end.
      status |= kFailed;
    } else {
      CUserInput* input = suite->UserInput();
      if (input != nullptr) input->SetDialogHeader(kTitle);
      SpeedRecord record{speedType};
      TEST_STATUS body = kFailed;
      try {
        body = RunTestBodyGuarded(suite, StallErrorCallback, &record);
      } catch (const CXHCITestException& e) {
        // Turning the exception into a status lets the dialog be closed and StopTest run after a
        // failed check as well.
        body = StatusOfCaughtFailure(suite, e) | TEST_STATUS_SUCCESS;
      }
      if (input != nullptr) input->TerminateDialog();
      // StopTest gets the statuses of start and body merged, and what it returns replaces them as
      // the test's result.
      status = suite->StopTest(status | body);
    }
  }
  SetUpNormalMode(suite);
  return status;
}
